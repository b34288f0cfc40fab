#include "common/VersionStamp.h"

#include <system_error>

#include "common/VersionBlock.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace lumetra {
namespace {

constexpr unsigned char kLastSkippedByte = 30;  // NULs and alignment before a value
constexpr unsigned char kFirstTextByte = 32;    // a value ends at the first byte below

// The player's copy tries the 8-bit form first and the UTF-16 form only when that finds nothing.
bool FindForReader(std::span<const unsigned char> block, std::string_view key, std::string& value,
                   StampReader reader) {
    if (reader == StampReader::Player &&
        FindVersionValue(block, key, value, true, KeyForm::EightBit)) {
        return true;
    }
    return FindVersionValue(block, key, value, true, KeyForm::Utf16);
}

}  // namespace

bool FindVersionValue(std::span<const unsigned char> block, std::string_view key,
                      std::string& value, bool extract, KeyForm form) {
    const std::size_t n = block.size();
    const std::size_t stride = form == KeyForm::Utf16 ? 2 : 1;
    if (extract)
        value.clear();
    if (key.empty())
        return false;
    auto keyByte = [&](std::size_t k) { return static_cast<unsigned char>(key[k]); };

    std::size_t p = 0;
    bool found = false;
    while (!found && p < n) {
        if (block[p] == keyByte(0)) {
            for (std::size_t k = 0; !found && p < n && k < key.size(); ++k, p += stride) {
                if (block[p] != keyByte(k))
                    break;  // resume one byte after this one
                found = k + 1 == key.size();
            }
        }
        ++p;
    }
    if (!found || !extract)
        return found;

    // p now stands one byte beyond the byte after the key (in UTF-16: on the key's NUL).
    while (p + 1 < n && block[p] <= kLastSkippedByte) ++p;
    if (p + 1 >= n)
        return true;
    for (; p < n && block[p] >= kFirstTextByte; p += stride) {
        value += static_cast<char>(block[p]);
    }
    return true;
}

long double StampedVersion(std::span<const unsigned char> block, StampReader reader) noexcept {
    try {
        std::string value;
        if (!FindForReader(block, "CompanyName", value, reader) || value != kStampCompanyName) {
            return 0;
        }
        if (reader == StampReader::SettingsAndUpdater &&
            (!FindForReader(block, "ProductName", value, reader) || value != kStampProductName)) {
            return 0;
        }
        if (!FindForReader(block, "FileVersion", value, reader) || value.empty())
            return 0;
        long double version = 0;
        return ParseDecimal(value, version) ? version : 0;
    } catch (...) {  // only allocation can fail here
        return 0;
    }
}

long double ProductFileVersion(const fs::path& file, StampReader reader) noexcept {
    try {
        std::error_code error;
        if (!fs::is_regular_file(file, error))
            return 0;
        // The scan never reads past the block, so it needs no zero bytes appended to it.
        const std::optional<RawVersionBlock> block = ReadVersionBlock(file);
        if (!block || block->size() < 2) {
            platform::Trace("stamp", "no version block in " + file.string());
            return 0;
        }
        const long double version = StampedVersion(*block, reader);
        if (version == 0)
            platform::Trace("stamp", "not stamped as ours: " + file.string());
        return version;
    } catch (...) {
        platform::Trace("stamp", "cannot read " + file.string());
        return 0;
    }
}

bool HasType(std::string_view fileName, const TArString& types) {
    const std::size_t nameStart = fileName.find_last_of('/');
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || (nameStart != std::string_view::npos && dot < nameStart)) {
        return false;
    }
    const std::string_view extension = fileName.substr(dot + 1);
    if (extension.empty())
        return false;
    for (auto item = types.rbegin(); item != types.rend(); ++item) {
        if (EqualsIgnoreAsciiCase(extension, *item))
            return true;
    }
    return false;
}

}  // namespace lumetra
