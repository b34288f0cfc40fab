#pragma once
// The collator over ICU: the order of the user's locale (LC_ALL, else LC_COLLATE, else LANG) at
// secondary strength, so that letter case is ignored and accents still count.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text/Collator.h"

struct UCollator;

namespace lumetra::platform {

class IcuCollator final : public Collator {
  public:
    // `locale` as ICU names it ("ru_RU", "de", "" for the root order). A locale ICU does not know
    // falls back to its parent or the root order, as ICU does. Throws std::runtime_error when ICU
    // cannot open any collation at all (its data missing).
    explicit IcuCollator(const std::string& locale);
    ~IcuCollator() override;
    IcuCollator(const IcuCollator&) = delete;
    IcuCollator& operator=(const IcuCollator&) = delete;

    // The locale whose order applies to the user: LC_ALL, else LC_COLLATE, else LANG, without
    // code set and modifier ("ru_RU.UTF-8" gives "ru_RU"); "" (the root order) for C and POSIX.
    static std::string UserLocale();

    int Compare(std::string_view a, std::string_view b) const override;
    bool AppendPrimaryKey(std::string_view text, std::string& key) const override;

  private:
    // What one UTF-16 code unit adds to a primary key; learnt on first use.
    struct UnitWeights {
        enum class State : std::uint8_t { Unknown, Simple, Contextual } state = State::Unknown;
        bool startsContraction = false;  // simple unless one of its contractions follows
        std::uint8_t length = 0;
        std::array<std::uint8_t, 4> bytes{};
    };

    void FindContractions();
    const UnitWeights& WeightsOf(char16_t unit) const;
    bool ContractionAt(const char16_t* units, std::size_t count, std::size_t at) const;
    bool AppendUnits(const char16_t* units, std::size_t count, std::string& key) const;
    bool AppendConverted(std::string_view text, std::string& key) const;

    UCollator* collator_ = nullptr;  // secondary strength: the order itself
    UCollator* primary_ = nullptr;   // the same rules at primary strength: per-character weights
    // The contractions and context rules that can match among characters without combining
    // marks, by their first unit.
    std::unordered_map<char16_t, std::vector<std::u16string>> contractions_;
    bool numeric_ = false;  // digits weigh as whole numbers, so each depends on its neighbours
    mutable std::vector<UnitWeights> weights_;
    std::array<UnitWeights, 128> ascii_{};  // the same for ASCII, learnt at once
};

// The collator of the user's locale.
std::unique_ptr<Collator> UserCollator();

}  // namespace lumetra::platform
