#pragma once
// Text rules shared by all programs. The ASCII letter case rules (platform/text/AsciiCase.h)
// come with them.

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/AsciiCase.h"

namespace lumetra {

// A dynamic array of strings: the split form of an extension list.
using TArString = std::vector<std::string>;

// Reads "digits[.digits]" with '.' as the decimal separator whatever the locale.
// Returns false for anything else (empty text, two dots, a sign, blanks, other characters).
bool ParseDecimal(std::string_view text, long double& value);

}  // namespace lumetra
