#pragma once
// Version stamps of the product's program files and the extension test.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/Text.h"

namespace lumetra {

// Which copy of the stamp rules: the settings program and the updater check company and product;
// the player checks the company only and searches 8-bit keys before UTF-16 ones.
enum class StampReader { SettingsAndUpdater, Player };

// The "FileVersion" of a file stamped as one of the product's; 0 otherwise. Never throws.
long double ProductFileVersion(const std::filesystem::path& file,
                               StampReader reader = StampReader::SettingsAndUpdater);

// The file name's extension is in `types` (ASCII case ignored).
bool HasType(std::string_view fileName, const TArString& types);

}  // namespace lumetra
