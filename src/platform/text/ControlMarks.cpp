#include "platform/text/ControlMarks.h"

#include <cstdint>

namespace lumetra::platform {
namespace {

constexpr char32_t kNoCharacter = 0xFFFFFFFF;

// The character that starts at text[at] and its length in bytes; kNoCharacter with length 1 for a
// byte that does not start a well-formed UTF-8 sequence (overlong forms, surrogates and values
// above U+10FFFF included).
char32_t Decode(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    length = 1;
    const std::uint8_t lead = byte(0);
    if (lead < 0x80)
        return lead;
    std::size_t count = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        count = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return kNoCharacter;
    }
    if (at + count > text.size())
        return kNoCharacter;
    for (std::size_t i = 1; i < count; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return kNoCharacter;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return kNoCharacter;
    length = count;
    return value;
}

bool IsLineSeparator(char32_t c) {
    return c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool NeedsMark(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == kNoCharacter;
}

void AppendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendHex(unsigned value, int digits, std::string& out) {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Copies `text` to a new string, replacing each character that NeedsMark by `replace`.
template <typename Replace>
std::string Rewrite(std::string_view text, Replace replace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        const char32_t c = Decode(text, at, length);
        if (NeedsMark(c)) {
            replace(c, static_cast<std::uint8_t>(text[at]), out);
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

}  // namespace

std::string MarkControls(std::string_view text) {
    if (IsPlainLine(text))
        return std::string(text);
    return Rewrite(text, [](char32_t c, std::uint8_t, std::string& out) {
        if (c < 0x20) {
            AppendUtf8(0x2400 + c, out);
        } else if (c == 0x7F) {
            AppendUtf8(0x2421, out);
        } else if (IsLineSeparator(c)) {
            AppendUtf8(0x2424, out);
        } else {
            AppendUtf8(0xFFFD, out);
        }
    });
}

std::string EscapeForTrace(std::string_view text) {
    if (IsPlainLine(text))
        return std::string(text);
    return Rewrite(text, [](char32_t c, std::uint8_t byte, std::string& out) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == kNoCharacter || c <= 0x7F) {
            out += "\\x";
            AppendHex(c == kNoCharacter ? byte : static_cast<unsigned>(c), 2, out);
        } else {
            out += "\\u";
            AppendHex(static_cast<unsigned>(c), 4, out);
        }
    });
}

bool IsPlainLine(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        // Printable ASCII, the common case, needs no decoding.
        if (lead >= 0x20 && lead < 0x7F) {
            ++at;
            continue;
        }
        std::size_t length = 1;
        if (NeedsMark(Decode(text, at, length)))
            return false;
        at += length;
    }
    return true;
}

}  // namespace lumetra::platform
