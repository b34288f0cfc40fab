#include "common/Text.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <system_error>

namespace lumetra {

bool ParseDecimal(std::string_view text, long double& value) {
    // The shape is checked here; from_chars then reads the number in the "C" locale, correctly
    // rounded ("1.010" and "1.01" give the same value), and refuses a text too long for the type
    // instead of turning it into infinity or NaN.
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto dots = std::count(text.begin(), text.end(), '.');
    const auto digits = std::count_if(text.begin(), text.end(), isDigit);
    if (dots > 1 || digits == 0 || dots + digits != static_cast<std::ptrdiff_t>(text.size()))
        return false;
    long double parsed = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed, std::chars_format::fixed);
    if (error != std::errc() || stop != end)
        return false;
    value = parsed;
    return true;
}

}  // namespace lumetra
