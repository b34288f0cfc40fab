#pragma once
// A collator for tests of the logic: byte order with the ASCII letters folded to lower case, so
// that expected orders can be written down by hand.

#include <algorithm>

#include "platform/text/AsciiCase.h"
#include "platform/text/Collator.h"

namespace lumetra::platform {

class FakeCollator final : public Collator {
  public:
    int Compare(std::string_view a, std::string_view b) const override {
        const auto less = [](char x, char y) {
            return static_cast<unsigned char>(AsciiLower(x)) <
                   static_cast<unsigned char>(AsciiLower(y));
        };
        if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), less))
            return -1;
        if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), less))
            return 1;
        return 0;
    }
    bool AppendPrimaryKey(std::string_view text, std::string& key) const override {
        for (char c : text) key.push_back(AsciiLower(c));
        return true;
    }
};

}  // namespace lumetra::platform
