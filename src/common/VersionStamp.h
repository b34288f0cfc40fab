#pragma once
// Version stamps of the product's program files and the extension test.
//
// A program file is recognised as one of ours by the string table of its version block
// (VersionBlock.h): the maker's company name, for the settings program and the updater also the
// product name, and a "FileVersion" such as "1.003" that orders the copies. The table is read by
// a plain byte scan rather than by walking the structure, so that the three programs agree on
// every block, well-formed or not, exactly as their released copies do.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/Text.h"

namespace lumetra {

// The company and product every program file of ours is stamped with (case-sensitive).
inline constexpr std::string_view kStampCompanyName = "Quandrel";
inline constexpr std::string_view kStampProductName = "Lumetra";

// Which copy of the stamp rules: the settings program and the updater check company and product;
// the player checks the company only and searches 8-bit keys before UTF-16 ones.
enum class StampReader { SettingsAndUpdater, Player };

// How a key and its value are laid out in a version block: 8-bit characters, or UTF-16 units of
// which only the low byte is compared and copied.
enum class KeyForm { EightBit, Utf16 };

// Searches `block` from its start for `key` (ASCII). Returns whether it occurs; when it does and
// `extract` is set, `value` receives the text that follows it (empty when nothing usable follows).
//
// The scan is deliberately naive, and the programs rely on its quirks: after a failed comparison
// it resumes one byte after the byte that failed (no step back), so a key whose first character
// directly precedes it, or a key split by the block's end, is not found; the first occurrence
// wins. The value starts after bytes <= 30 (NULs, alignment) and ends at the first byte < 32.
// Never reads outside `block`.
bool FindVersionValue(std::span<const unsigned char> block, std::string_view key,
                      std::string& value, bool extract, KeyForm form);

// The version a raw version block stamps, read by `reader`'s rules; 0 when the block is not one
// of ours or its "FileVersion" is no number. Never throws.
long double StampedVersion(std::span<const unsigned char> block, StampReader reader) noexcept;

// The "FileVersion" of a file stamped as one of the product's; 0 otherwise (missing, unreadable,
// no version block, foreign company or product, no usable number). Never throws.
long double ProductFileVersion(const std::filesystem::path& file,
                               StampReader reader = StampReader::SettingsAndUpdater) noexcept;

// The file name's extension is in `types` (ASCII case ignored). The extension is the text after
// the last '.' of the name's last path component; a name without one, or ending in '.', has none.
bool HasType(std::string_view fileName, const TArString& types);

}  // namespace lumetra
