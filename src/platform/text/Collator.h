#pragma once
// How the user's locale orders texts, with letter case ignored: the order of the track list.
//
// Texts are UTF-8 as the file system gives them; bytes that are not UTF-8 count as U+FFFD (the
// replacement character), so every byte string has a place in the order.
//
// Not for concurrent use: an implementation may cache per-character data on first use.

#include <string>
#include <string_view>

namespace lumetra::platform {

class Collator {
  public:
    virtual ~Collator() = default;

    // Below 0, 0 or above 0 as `a` sorts before, together with or after `b` in the user's
    // locale, case ignored (accents still count). Never throws.
    virtual int Compare(std::string_view a, std::string_view b) const = 0;

    // Appends the primary weights of `text` (the base letters: case and accents do not count) to
    // `key`, as bytes such that for any two texts A and B whose keys were made alone:
    //   - the byte order of the keys is the order of A and B by their base letters;
    //   - a key is a byte prefix of the other exactly when A's base letters are a prefix of B's;
    //   - each character adds its own weights whatever stands around it, so the weights of a text
    //     start with those of any of its leading parts.
    // Returns false, and leaves `key` unspecified, when a character of `text` weighs differently
    // next to others (a contraction such as "ch" in Czech, combining marks, digits under numeric
    // ordering) or `text` is not UTF-8; the caller then orders such texts with Compare. Never
    // throws.
    virtual bool AppendPrimaryKey(std::string_view text, std::string& key) const = 0;
};

}  // namespace lumetra::platform
