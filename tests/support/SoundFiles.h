#pragma once
// Sound files the tests write by hand, byte by byte, so that no encoder is needed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::test {

// A mono 16-bit PCM WAV file of `samples` at `rate` samples a second.
std::string MonoWav(std::uint32_t rate, const std::vector<std::int16_t>& samples);

// `wav` with a RIFF INFO list before its sound: INAM (title), IART (artist), IPRD (album), as
// tagging programs write them, in UTF-8.
std::string WithInfo(const std::string& wav, const std::string& title, const std::string& artist,
                     const std::string& album);

// An ID3v2 tag of version 2.`version` (3 or 4) with the frames TIT2, TPE1, TALB and TRCK:
// version 3 writes its texts as UTF-16 with a byte-order mark, version 4 as UTF-8, as the tagging
// programs of each do. Put in front of an MP3's frames.
std::string Id3v2(int version, const std::string& title, const std::string& artist,
                  const std::string& album, const std::string& track);

// One track of a CD image: audio (a quiet tone of its own, 44.1 kHz 16-bit stereo) or data
// (mode 1 sectors, as a mixed-mode disc's files), `sectors` long at 75 sectors a second.
struct CdImageTrack {
    bool audio = true;
    int sectors = 75;
};

// `count` audio tracks of `seconds` each.
std::vector<CdImageTrack> AudioCdTracks(int count, double seconds);

// Writes a CD image as a drive reads a disc: the BIN beside `cue`, named like it with ".bin", of
// raw 2352-byte sectors, track after track, and the CUE sheet naming it with each track's mode and
// its INDEX 01. Gives the BIN's path.
std::filesystem::path WriteCdImage(const std::filesystem::path& cue,
                                   const std::vector<CdImageTrack>& tracks);

// CD audio of `frames` stereo frames, 44.1 kHz 16-bit little-endian: frame i holds i + 1 on the
// left and -(i + 1) on the right, so that where the sound starts and which channel is which can
// be read back.
std::string CdRamp(int frames);

// A WAVE file holding `pcm` as 44.1 kHz 16-bit stereo (`channels` and `rate` to make one that
// is not CD audio), with a LIST chunk of tags between its format and its audio data when
// `listChunk` is set, as some rippers write it; its length is odd, as a tag can make it.
std::string CdWave(const std::string& pcm, bool listChunk, std::uint16_t channels = 2,
                   std::uint32_t rate = 44100);

}  // namespace lumetra::test
