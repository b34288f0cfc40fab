#include "SoundFiles.h"

namespace lumetra::test {
namespace {

// WAV numbers are little-endian.
void PutLE(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string MonoWav(std::uint32_t rate, const std::vector<std::int16_t>& samples) {
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string wav = "RIFF";
    PutLE(wav, 36 + dataBytes, 4);
    wav += "WAVEfmt ";
    PutLE(wav, 16, 4);
    PutLE(wav, 1, 2);  // PCM
    PutLE(wav, 1, 2);  // mono
    PutLE(wav, rate, 4);
    PutLE(wav, rate * 2, 4);  // bytes a second
    PutLE(wav, 2, 2);         // bytes a frame
    PutLE(wav, 16, 2);        // bits a sample
    wav += "data";
    PutLE(wav, dataBytes, 4);
    for (const std::int16_t sample : samples) PutLE(wav, static_cast<std::uint16_t>(sample), 2);
    return wav;
}

}  // namespace lumetra::test
