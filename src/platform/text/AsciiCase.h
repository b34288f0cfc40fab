#pragma once
// Letter case folded for the ASCII letters only, as the stored settings, the registry's names and
// the file-name rules require; locale-aware comparison lives in the platform collator instead.
// Plain C++ below every layer: the platform implementations and the shared units both use it.

#include <string>
#include <string_view>

namespace lumetra {

char AsciiLower(char c);
std::string AsciiLowerCopy(std::string_view text);
std::string AsciiUpperCopy(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace lumetra
