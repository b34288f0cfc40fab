#pragma once
// File URIs for paths whose names may hold any bytes, as media devices want them.

#include <cstdint>
#include <filesystem>
#include <string>

namespace lumetra::platform {

// "file://" followed by the absolute form of `file`, every byte other than the unreserved URI
// characters (letters, digits, "-._~") and the separator '/' written as %XX. Bytes that are not
// UTF-8 survive the round trip, since they are escaped one by one.
std::string FileUri(const std::filesystem::path& file);

// A track of an audio CD as GStreamer's CD sources take it: "cdda://", the absolute `device` (a
// drive's device node or a CD image's CUE sheet) escaped as FileUri escapes a path, '#' and the
// track number. Those sources count the audio tracks only, from 1, whatever their number on the
// disc: `track` is that count.
std::string CdTrackUri(const std::filesystem::path& device, int track);

// A track of a CD image as the media device takes it: "cdimage://", the absolute `file` escaped
// as FileUri escapes a path, '#' and the byte range "<begin>-<end>" (end excluded) of the file
// that holds the track's sound as raw 44.1 kHz 16-bit stereo.
std::string CdImageTrackUri(const std::filesystem::path& file, std::uintmax_t begin,
                            std::uintmax_t end);

}  // namespace lumetra::platform
