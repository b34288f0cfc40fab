#include "SoundFiles.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

#include "TestSandbox.h"

namespace lumetra::test {
namespace {

constexpr int kSectorBytes = 2352;
constexpr int kSectorsPerSecond = 75;
constexpr int kFramesPerSector = kSectorBytes / 4;  // stereo 16-bit frames

// WAV numbers are little-endian.
void PutLE(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One sector of a tone at `hz`, going on from frame `frame` of the track.
std::string ToneSector(double hz, long frame) {
    std::string sector;
    sector.reserve(kSectorBytes);
    for (int i = 0; i < kFramesPerSector; ++i, ++frame) {
        const auto sample = static_cast<std::int16_t>(
            1500 * std::sin(2 * M_PI * hz * static_cast<double>(frame) / 44100.0));
        PutLE(sector, static_cast<std::uint16_t>(sample), 2);  // left
        PutLE(sector, static_cast<std::uint16_t>(sample), 2);  // right
    }
    return sector;
}

int ToBcd(int value) {
    return (value / 10) * 16 + value % 10;
}

// A mode 1 data sector at disc address `lsn`: sync pattern, header, 2048 bytes, no error codes.
std::string DataSector(int lsn) {
    std::string sector(kSectorBytes, '\0');
    for (int i = 1; i <= 10; ++i) sector[static_cast<std::size_t>(i)] = '\xFF';
    const int address = lsn + 150;  // sector addresses count the two seconds before track 1
    sector[12] = static_cast<char>(ToBcd(address / (60 * kSectorsPerSecond)));
    sector[13] = static_cast<char>(ToBcd(address / kSectorsPerSecond % 60));
    sector[14] = static_cast<char>(ToBcd(address % kSectorsPerSecond));
    sector[15] = 1;
    for (int i = 16; i < 16 + 2048; ++i) sector[static_cast<std::size_t>(i)] = 'D';
    return sector;
}

// "MM:SS:FF" of a sector position.
std::string Msf(int sectors) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", sectors / (60 * kSectorsPerSecond),
                  sectors / kSectorsPerSecond % 60, sectors % kSectorsPerSecond);
    return text;
}

}  // namespace

std::vector<CdImageTrack> AudioCdTracks(int count, double seconds) {
    const int sectors = static_cast<int>(std::ceil(seconds * kSectorsPerSecond));
    return std::vector<CdImageTrack>(static_cast<std::size_t>(count), CdImageTrack{true, sectors});
}

std::filesystem::path WriteCdImage(const std::filesystem::path& cue,
                                   const std::vector<CdImageTrack>& tracks) {
    std::filesystem::path bin = cue;
    bin.replace_extension(".bin");
    std::filesystem::create_directories(cue.parent_path());
    std::ofstream out(bin, std::ios::binary | std::ios::trunc);
    std::string sheet = "FILE \"" + bin.filename().string() + "\" BINARY\n";
    int position = 0;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::string number = (t + 1 < 10 ? "0" : "") + std::to_string(t + 1);
        sheet += "  TRACK " + number + (tracks[t].audio ? " AUDIO" : " MODE1/2352") +
                 "\n    INDEX 01 " + Msf(position) + "\n";
        const double hz = 220.0 * (1 + static_cast<double>(t % 6) / 2);
        for (int s = 0; s < tracks[t].sectors; ++s) {
            out << (tracks[t].audio ? ToneSector(hz, static_cast<long>(s) * kFramesPerSector)
                                    : DataSector(position + s));
        }
        position += tracks[t].sectors;
    }
    out.close();
    WriteFile(cue, sheet);
    return bin;
}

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

std::string CdRamp(int frames) {
    std::string pcm;
    pcm.reserve(static_cast<std::size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        const auto value = static_cast<std::int16_t>(i % 30000 + 1);
        PutLE(pcm, static_cast<std::uint16_t>(value), 2);
        PutLE(pcm, static_cast<std::uint16_t>(static_cast<std::int16_t>(-value)), 2);
    }
    return pcm;
}

std::string CdWave(const std::string& pcm, bool listChunk, std::uint16_t channels,
                   std::uint32_t rate) {
    std::string list;
    if (listChunk) {
        // 25 bytes of tags, padded to 26: the audio data then starts two bytes off a frame.
        const std::string name = std::string("Track one...") + '\0';
        std::string tags = "INFOINAM";
        PutLE(tags, static_cast<std::uint32_t>(name.size()), 4);
        tags += name;
        list = "LIST";
        PutLE(list, static_cast<std::uint32_t>(tags.size()), 4);
        list += tags;
        if (tags.size() % 2 != 0)
            list += '\0';
    }
    std::string wav = "RIFF";
    PutLE(wav, static_cast<std::uint32_t>(36 + list.size() + pcm.size()), 4);
    wav += "WAVEfmt ";
    PutLE(wav, 16, 4);
    PutLE(wav, 1, 2);  // PCM
    PutLE(wav, channels, 2);
    PutLE(wav, rate, 4);
    PutLE(wav, rate * channels * 2, 4);
    PutLE(wav, channels * 2u, 2);
    PutLE(wav, 16, 2);
    wav += list;
    wav += "data";
    PutLE(wav, static_cast<std::uint32_t>(pcm.size()), 4);
    return wav + pcm;
}

std::string WithInfo(const std::string& wav, const std::string& title, const std::string& artist,
                     const std::string& album) {
    const auto putLe = [](std::string& out, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string list = "INFO";
    for (const auto& [id, text] : {std::pair<const char*, const std::string&>{"INAM", title},
                                   {"IART", artist},
                                   {"IPRD", album}}) {
        const std::string body = text + '\0';
        list += id;
        putLe(list, static_cast<std::uint32_t>(body.size()));
        list += body;
        if (body.size() % 2 != 0)
            list += '\0';
    }
    std::string chunk = "LIST";
    putLe(chunk, static_cast<std::uint32_t>(list.size()));
    chunk += list;
    std::string result = wav;
    result.insert(result.find("data"), chunk);
    std::string size;
    putLe(size, static_cast<std::uint32_t>(result.size() - 8));
    result.replace(4, 4, size);
    return result;
}

std::string Id3v2(int version, const std::string& title, const std::string& artist,
                  const std::string& album, const std::string& track) {
    const auto putBe = [](std::string& out, std::uint32_t value, int bits) {
        for (int shift = 3 * bits; shift >= 0; shift -= bits)
            out += static_cast<char>((value >> shift) & ((1u << bits) - 1));
    };
    // UTF-8 to UTF-16LE, for the texts of this test support (no characters beyond the BMP).
    const auto utf16 = [](const std::string& utf8) {
        std::string out;
        for (std::size_t i = 0; i < utf8.size();) {
            const auto byte = static_cast<unsigned char>(utf8[i]);
            std::uint32_t code = byte;
            int more = 0;
            if (byte >= 0xE0) {
                code = byte & 0x0F;
                more = 2;
            } else if (byte >= 0xC0) {
                code = byte & 0x1F;
                more = 1;
            }
            for (int k = 1; k <= more && i + k < utf8.size(); ++k)
                code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            i += 1 + more;
            out += static_cast<char>(code & 0xFF);
            out += static_cast<char>(code >> 8);
        }
        return out;
    };
    std::string frames;
    for (const auto& [id, text] : {std::pair<const char*, const std::string&>{"TIT2", title},
                                   {"TPE1", artist},
                                   {"TALB", album},
                                   {"TRCK", track}}) {
        const std::string body =
            version == 3 ? std::string("\x01\xFF\xFE", 3) + utf16(text) : "\x03" + text;
        frames += id;
        // Version 3 counts a frame's size in plain bytes, version 4 in seven-bit groups.
        putBe(frames, static_cast<std::uint32_t>(body.size()), version == 3 ? 8 : 7);
        frames += std::string(2, '\0');
        frames += body;
    }
    std::string tag = "ID3";
    tag += static_cast<char>(version);
    tag += std::string(2, '\0');
    putBe(tag, static_cast<std::uint32_t>(frames.size()), 7);
    return tag + frames;
}

}  // namespace lumetra::test
