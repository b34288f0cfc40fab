#pragma once
// The table of contents of an audio CD: read through libcdio for the disc in a drive (/dev/sr0),
// laid out from its CUE sheet for a CD image (CueSheet.h), into one model, so that both are told
// apart and played by the same rules.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/drive/Drive.h"

namespace lumetra::platform {

// Sectors of an audio CD per second of sound (2352 bytes each: 44.1 kHz, 16 bits, stereo).
inline constexpr int kCdSectorsPerSecond = 75;
inline constexpr int kCdSectorBytes = 2352;

// Where an image's track lies in the files beside its sheet: raw 44.1 kHz 16-bit stereo bytes,
// little-endian, left channel first (a BIN file's bytes, a WAVE file's audio data).
struct CdImageBytes {
    std::filesystem::path file;
    std::uintmax_t begin = 0;  // the first byte of the track's sound
    std::uintmax_t end = 0;    // one past its last byte; equal to begin when the file lacks it
};

struct CdTrack {
    int number = 0;      // as the disc counts its tracks, from its first one
    bool audio = false;  // false: a data track (a mixed-mode disc's files), which holds no sound
    int sectors = 0;     // length by the table of contents
    int readableSectors = 0;  // of those, the ones the disc holds: fewer in an image cut short
    int start = 0;            // its first sector (INDEX 01), counted from the disc's first sector
    CdImageBytes bytes;       // a CD image's audio track only
    // CD-TEXT of an image's sheet (TITLE, PERFORMER), as written; empty when it has none.
    std::string title;
    std::string performer;
};

struct CdToc {
    // Why there is no disc to play, to follow the source's name ("names disc.bin, which is
    // missing"); empty when the table of contents was read.
    std::string failure;
    std::vector<CdTrack> tracks;  // in disc order
    int leadOut = 0;              // the sector after the last track
    // CD-TEXT of the whole disc in an image's sheet.
    std::string title;
    std::string performer;

    // A table that was not read, for `why`.
    static CdToc Refused(std::string why) {
        CdToc toc;
        toc.failure = std::move(why);
        return toc;
    }

    // At least one audio track has something to read.
    bool HasPlayableAudio() const;
};

// What tells one CD from another, as CD databases identify discs: the first and last track
// number, each track's start and the lead-out, in sectors counted as a drive addresses them (150
// before the first track), in decimal and parted by spaces. Two pressings of one album agree;
// two albums of as many tracks differ. Empty for a table that was not read.
std::string CdTocText(const CdToc& toc);

// Reads the table of contents of `source`: a drive's device node (through libcdio), or a CUE
// sheet (ReadCueImage: the files it names must lie in the sheet's folder). Never throws, never
// waits on a missing file: whatever keeps the disc from being read is in `failure` (the sheet or
// a file it names is missing, a line of the sheet that cannot be read, a disc without tracks),
// with libcdio's own words where it gave any. What libcdio says while no table is being read goes
// to the trace as `cdio`.
CdToc ReadCdToc(const std::filesystem::path& source);

// The CD-TEXT of `source` (a drive's device node, or a CUE sheet's TITLE and PERFORMER lines, from
// ReadCueImage), one entry per track of its table of contents. Texts come out as UTF-8 whatever the
// disc or sheet holds: UTF-8, or the legacy code page of Russian discs and sheets (Windows-1251).
// Empty when the source cannot be read or says nothing; never throws.
CdText ReadCdText(const std::filesystem::path& source);

// The CD-TEXT of a CD image as its sheet gave it (ReadCueImage), as ReadCdText gives it.
CdText SheetCdText(const CdToc& toc);

// Recovers the text libcdio hands out for a CD-TEXT field or a sheet's line: it takes those bytes
// for Latin-1 and converts them to UTF-8, which garbles UTF-8 and Windows-1251 alike. The bytes
// as they stood are UTF-8 when they read as such, else Windows-1251. Text beyond Latin-1 (a disc's
// Japanese text) is left as libcdio gave it.
std::string RecoverCdText(const std::string& fromLibcdio);

// The track URIs of DiscDrive::AudioTracks for `toc`, read from `source`, in disc order: a
// drive's audio track with something to read gets CdTrackUri with its count among the disc's
// audio tracks (as GStreamer's CD sources count them), an image's CdImageTrackUri of its bytes; a
// data track, or one the image lacks entirely, gets an empty string: the media device skips it.
std::vector<std::string> CdTrackUris(const std::filesystem::path& source, const CdToc& toc);

// The length of each track of `toc` in milliseconds, in disc order as CdTrackUris gives them: what
// the disc holds of it (an image cut short plays only what it has), 0 for a track with nothing to
// play. Empty for a table that was not read.
std::vector<std::int64_t> CdTrackLengths(const CdToc& toc);

// Sends what libcdio says to the trace (see ReadCdToc); the first ReadCdToc does it. GStreamer's
// cdiocddasrc puts a handler of its own in place when it is first made: the media device puts
// back the one that was there before.
void RouteCdioLogToTrace();

}  // namespace lumetra::platform
