#pragma once
// The table of contents of an audio CD, read through libcdio: one piece of code for the disc in a
// drive (/dev/sr0) and for a CD image (a CUE sheet and its BIN file), so that both play the same
// way.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/drive/Drive.h"

namespace lumetra::platform {

// Sectors of an audio CD per second of sound (2352 bytes each: 44.1 kHz, 16 bits, stereo).
inline constexpr int kCdSectorsPerSecond = 75;
inline constexpr int kCdSectorBytes = 2352;

struct CdTrack {
    int number = 0;      // as the disc counts its tracks, from its first one
    bool audio = false;  // false: a data track (a mixed-mode disc's files), which holds no sound
    int sectors = 0;     // length by the table of contents
    int readableSectors = 0;  // of those, the ones the disc holds: fewer in an image cut short
};

struct CdToc {
    // Why there is no disc to play, to follow the source's name ("names disc.bin, which is
    // missing"); empty when the table of contents was read.
    std::string failure;
    std::vector<CdTrack> tracks;  // in disc order

    // At least one audio track has something to read.
    bool HasPlayableAudio() const;
};

// Reads the table of contents of `source`: a drive's device node, or a CUE sheet. libcdio reads
// an image's sectors from the file named like the sheet with ".bin" in place of ".cue", so the
// sheet's FILE line must name exactly that file, beside the sheet. Never throws, never waits on a
// missing file: whatever keeps the disc from being read is in `failure` (the sheet or the BIN it
// names is missing, a sheet libcdio cannot parse, a disc without tracks), with libcdio's own words
// where it gave any. What libcdio says while no table is being read goes to the trace as `cdio`.
CdToc ReadCdToc(const std::filesystem::path& source);

// The CD-TEXT of `source` (a drive's device node, or a CUE sheet's TITLE and PERFORMER lines), one
// entry per track of its table of contents. Texts come out as UTF-8 whatever the disc or sheet
// holds: UTF-8, or the legacy code page of Russian discs and sheets (Windows-1251). Empty when
// the source cannot be read or says nothing; never throws.
CdText ReadCdText(const std::filesystem::path& source);

// Recovers the text libcdio hands out for a CD-TEXT field or a sheet's line: it takes those bytes
// for Latin-1 and converts them to UTF-8, which garbles UTF-8 and Windows-1251 alike. The bytes
// as they stood are UTF-8 when they read as such, else Windows-1251. Text beyond Latin-1 (a disc's
// Japanese text) is left as libcdio gave it.
std::string RecoverCdText(const std::string& fromLibcdio);

// The track URIs of DiscDrive::AudioTracks for `toc`, read from `source`, in disc order: an audio
// track with something to read gets CdTrackUri with its count among the disc's audio tracks (as
// GStreamer's CD sources count them); a data track, or one the image lacks entirely, gets an
// empty string: the media device skips it.
std::vector<std::string> CdTrackUris(const std::filesystem::path& source, const CdToc& toc);

}  // namespace lumetra::platform
