#pragma once
// File URIs for paths whose names may hold any bytes, as media devices want them.

#include <filesystem>
#include <string>

namespace lumetra::platform {

// "file://" followed by the absolute form of `file`, every byte other than the unreserved URI
// characters (letters, digits, "-._~") and the separator '/' written as %XX. Bytes that are not
// UTF-8 survive the round trip, since they are escaped one by one.
std::string FileUri(const std::filesystem::path& file);

}  // namespace lumetra::platform
