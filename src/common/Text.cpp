#include "common/Text.h"

#include <algorithm>

namespace lumetra {

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiLowerCopy(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
    return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool ParseDecimal(std::string_view text, long double& value) {
    // Digits are gathered as one integer and divided once, so the result is the correctly rounded
    // value of the text: "1.010" and "1.01" give the same number.
    long double digits = 0;
    long double divisor = 1;
    bool seenDot = false;
    bool seenDigit = false;
    for (char c : text) {
        if (c == '.') {
            if (seenDot) return false;
            seenDot = true;
        } else if (c >= '0' && c <= '9') {
            seenDigit = true;
            digits = digits * 10 + (c - '0');
            if (seenDot) divisor *= 10;
        } else {
            return false;
        }
    }
    if (!seenDigit) return false;
    value = digits / divisor;
    return true;
}

}  // namespace lumetra
