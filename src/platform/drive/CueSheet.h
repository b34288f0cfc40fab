#pragma once
// CD images as rippers write them: a CUE sheet and the files it names beside it (one BIN of the
// whole disc, a WAVE file of it, or a file per track). The sheet is read here rather than by
// libcdio, which takes only one BIN named like the sheet and refuses much of what rippers write
// (a byte-order mark, lower-case commands, POSTGAP); its table of contents comes out as a drive's
// does (CdToc.h), with where each track's sound lies in its file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drive/CdToc.h"

namespace lumetra::platform {

// One FILE line: the name as written and its type (BINARY, WAVE), upper-cased.
struct CueFile {
    std::string name;
    std::string type;
    int line = 0;  // where the sheet names it, for messages
};

struct CueTrack {
    int number = 0;
    std::string mode;     // AUDIO, MODE1/2352 ..., upper-cased
    int sectorBytes = 0;  // what one sector of this mode takes in a BINARY file
    int file = 0;         // index into CueSheet::files
    int index0 = -1;      // INDEX 00 in sectors from the start of its file; -1: none
    int index1 = -1;      // INDEX 01, likewise
    int pregap = 0;       // PREGAP and POSTGAP: sectors of silence the files do not hold
    int postgap = 0;
    std::string title;  // CD-TEXT
    std::string performer;
    std::string isrc;
    int line = 0;
};

struct CueSheet {
    std::vector<CueFile> files;
    std::vector<CueTrack> tracks;
    std::string title;  // CD-TEXT of the disc
    std::string performer;
    std::string catalog;
};

struct CueParse {
    CueSheet sheet;
    // "line <n>: <why>" when the sheet cannot be read; empty when it was.
    std::string failure;
};

// Reads a CUE sheet's text: a UTF-8 byte-order mark, CR LF or CR line ends, commands in any
// letter case, REM, CATALOG, CDTEXTFILE, FLAGS, ISRC, PREGAP, POSTGAP and CD-TEXT (TITLE,
// PERFORMER, SONGWRITER ...) are taken; an unknown command, a malformed time, tracks out of
// order or without INDEX 01, and a TRACK before any FILE are refused with the line and why.
CueParse ParseCueSheet(std::string_view text);

// The table of contents of the CD image whose sheet is `sheet`. The files it names must be
// regular files (links followed) inside the sheet's folder: a name that leads out of it, by "..",
// an absolute path or a link, is refused. A BINARY file holds raw sectors; a WAVE file's audio
// data must be 44.1 kHz 16-bit stereo PCM, anything else is refused with what it is. Never
// throws; every reason is in `failure`, beginning with what it concerns ("line 3: ...", "names
// x.wav, which ...").
CdToc ReadCueImage(const std::filesystem::path& sheet);

}  // namespace lumetra::platform
