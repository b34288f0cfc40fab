#pragma once
// Text rules shared by all programs. Letter case is folded for the ASCII letters only, as the
// stored settings and the file-name rules require; locale-aware comparison lives in the platform
// collator instead.

#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

// A dynamic array of strings: the split form of an extension list.
using TArString = std::vector<std::string>;

char AsciiLower(char c);
std::string AsciiLowerCopy(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Reads "digits[.digits]" with '.' as the decimal separator whatever the locale.
// Returns false for anything else (empty text, two dots, a sign, blanks, other characters).
bool ParseDecimal(std::string_view text, long double& value);

}  // namespace lumetra
