#include "platform/files/FileUri.h"

#include <string_view>

namespace lumetra::platform {
namespace {

bool IsUnreservedOrSlash(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

// `scheme` and the absolute form of `file`, every byte outside the unreserved set and '/'
// escaped.
std::string PathUri(std::string_view scheme, const std::filesystem::path& file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::error_code ignored;  // a missing working folder leaves the path as it is
    std::filesystem::path absolute = std::filesystem::absolute(file, ignored);
    if (absolute.empty())
        absolute = file;
    std::string uri(scheme);
    for (unsigned char c : absolute.native()) {
        if (IsUnreservedOrSlash(c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0x0F];
        }
    }
    return uri;
}

}  // namespace

std::string FileUri(const std::filesystem::path& file) {
    return PathUri("file://", file);
}

std::string CdTrackUri(const std::filesystem::path& device, int track) {
    return PathUri("cdda://", device) + "#" + std::to_string(track);
}

std::string CdImageTrackUri(const std::filesystem::path& file, std::uintmax_t begin,
                            std::uintmax_t end) {
    return PathUri("cdimage://", file) + "#" + std::to_string(begin) + "-" + std::to_string(end);
}

}  // namespace lumetra::platform
