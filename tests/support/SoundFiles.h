#pragma once
// Sound files the tests write by hand, byte by byte, so that no encoder is needed.

#include <cstdint>
#include <string>
#include <vector>

namespace lumetra::test {

// A mono 16-bit PCM WAV file of `samples` at `rate` samples a second.
std::string MonoWav(std::uint32_t rate, const std::vector<std::int16_t>& samples);

}  // namespace lumetra::test
