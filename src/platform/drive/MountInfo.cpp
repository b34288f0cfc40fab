#include "platform/drive/MountInfo.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

namespace lumetra::platform {
namespace {

bool IsOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

// Fields are separated by single blanks; an empty field (an empty mount source) stays a field so
// that the ones after it keep their places.
std::vector<std::string_view> SplitOnBlanks(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = line.find(' ', start);
        fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return fields;
        start = end + 1;
    }
}

bool ParseNumber(std::string_view text, unsigned& value) {
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && rest == text.data() + text.size() && !text.empty();
}

bool ParseDeviceNumber(std::string_view text, unsigned& major, unsigned& minor) {
    const auto colon = text.find(':');
    return colon != std::string_view::npos && ParseNumber(text.substr(0, colon), major) &&
           ParseNumber(text.substr(colon + 1), minor);
}

}  // namespace

std::string DecodeMountEscapes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctalDigit(field[i + 1]) &&
            IsOctalDigit(field[i + 2]) && IsOctalDigit(field[i + 3])) {
            const int value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out += static_cast<char>(value & 0xFF);
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::optional<MountEntry> ParseMountInfoLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    const std::vector<std::string_view> fields = SplitOnBlanks(line);
    // Six fixed fields, any number of optional ones, "-", then type, source and options.
    constexpr std::size_t kFixedFields = 6;
    std::size_t separator = kFixedFields;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 2 >= fields.size())
        return std::nullopt;
    MountEntry entry;
    if (!ParseDeviceNumber(fields[2], entry.major, entry.minor))
        return std::nullopt;
    entry.root = DecodeMountEscapes(fields[3]);
    entry.mountPoint = DecodeMountEscapes(fields[4]);
    entry.fsType = DecodeMountEscapes(fields[separator + 1]);
    entry.source = DecodeMountEscapes(fields[separator + 2]);
    return entry;
}

std::optional<MountEntry> FindDeviceMount(std::string_view mountInfo, unsigned major,
                                          unsigned minor) {
    std::size_t start = 0;
    while (start < mountInfo.size()) {
        const std::size_t end = std::min(mountInfo.find('\n', start), mountInfo.size());
        const auto entry = ParseMountInfoLine(mountInfo.substr(start, end - start));
        if (entry && entry->major == major && entry->minor == minor && entry->root == "/") {
            return entry;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string ReadMountInfo() {
    std::ifstream file("/proc/self/mountinfo", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace lumetra::platform
