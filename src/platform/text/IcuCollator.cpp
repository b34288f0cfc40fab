#include "platform/text/IcuCollator.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/ucoleitr.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/trace/Trace.h"

namespace lumetra::platform {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// The UTF-16 form of well-formed UTF-8; false for text that is not UTF-8. UTF-16 never needs
// more units than UTF-8 has bytes.
bool ToUtf16(std::string_view text, std::u16string& units) {
    units.assign(text.size(), u'\0');
    if (text.empty())
        return true;
    int32_t length = 0;
    int32_t substitutions = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                         &length, text.data(), static_cast<int32_t>(text.size()), kReplacement,
                         &substitutions, &status);
    if (U_FAILURE(status) || substitutions != 0)
        return false;
    units.resize(static_cast<std::size_t>(length));
    return true;
}

bool CombinesWithPrevious(UChar32 c) {
    return u_getIntPropertyValue(c, UCHAR_LEAD_CANONICAL_COMBINING_CLASS) != 0;
}

// An old-style collation element that carries the second half of the previous one.
bool IsContinuation(int32_t element) {
    return (element & 0xC0) == 0xC0;
}

UCollator* Open(const std::string& locale, UColAttributeValue strength) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(locale.c_str(), &status);
    if (U_FAILURE(status)) {
        Trace("error", "collation of '" + locale + "': " + u_errorName(status) + "; root order");
        status = U_ZERO_ERROR;
        collator = ucol_open("", &status);
    }
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("ICU cannot open a collation: ") +
                                 u_errorName(status));
    }
    ucol_setStrength(collator, strength);
    // Letter case never counts, whatever the locale's default.
    ucol_setAttribute(collator, UCOL_CASE_LEVEL, UCOL_OFF, &status);
    return collator;
}

}  // namespace

IcuCollator::IcuCollator(const std::string& locale) {
    collator_ = Open(locale, UCOL_SECONDARY);
    try {
        primary_ = Open(locale, UCOL_PRIMARY);
        FindContractions();
        for (char16_t unit = 0; unit < ascii_.size(); ++unit) ascii_[unit] = WeightsOf(unit);
    } catch (...) {
        if (primary_ != nullptr)
            ucol_close(primary_);
        ucol_close(collator_);
        throw;
    }
}

IcuCollator::~IcuCollator() {
    ucol_close(primary_);
    ucol_close(collator_);
}

std::string IcuCollator::UserLocale() {
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0')
            continue;
        std::string locale(value);
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (locale == "C" || locale == "POSIX")
            return {};
        return locale;
    }
    return {};
}

// ICU reads bytes that are not UTF-8 as U+FFFD, one for each maximal ill-formed part.
int IcuCollator::Compare(std::string_view a, std::string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        ucol_strcollUTF8(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                         static_cast<int32_t>(b.size()), &status);
    if (U_FAILURE(status)) {
        // Only for texts beyond 2 GiB; their bytes decide.
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    return result;
}

// Contractions and context rules are kept when they can match among characters without combining
// marks. One whose further characters all combine with the previous one (Cyrillic и with a breve,
// say) never matches in a text whose characters all start without combining marks, which is all a
// key is made of. Where none of the kept ones occurs in a text, each character weighs alone.
void IcuCollator::FindContractions() {
    USet* contractions = uset_openEmpty();
    UErrorCode status = U_ZERO_ERROR;
    ucol_getContractionsAndExpansions(primary_, contractions, nullptr, true, &status);
    if (U_FAILURE(status)) {
        uset_close(contractions);
        throw std::runtime_error(std::string("ICU cannot list contractions: ") +
                                 u_errorName(status));
    }
    const int32_t count = uset_getItemCount(contractions);
    std::u16string text;
    for (int32_t i = 0; i < count; ++i) {
        UChar32 start = 0;
        UChar32 end = 0;
        text.assign(64, u'\0');
        status = U_ZERO_ERROR;
        int32_t length = uset_getItem(contractions, i, &start, &end,
                                      reinterpret_cast<UChar*>(text.data()), 64, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            text.assign(static_cast<std::size_t>(length), u'\0');
            status = U_ZERO_ERROR;
            length = uset_getItem(contractions, i, &start, &end,
                                  reinterpret_cast<UChar*>(text.data()), length, &status);
        }
        if (U_FAILURE(status) || length <= 0)
            continue;  // a range: single characters, no context
        text.resize(static_cast<std::size_t>(length));
        bool matchesWithoutMarks = false;
        int32_t offset = 0;
        UChar32 c = 0;
        U16_NEXT(text.data(), offset, length, c);
        while (offset < length) {
            U16_NEXT(text.data(), offset, length, c);
            if (!CombinesWithPrevious(c))
                matchesWithoutMarks = true;
        }
        if (matchesWithoutMarks)
            contractions_[text.front()].push_back(text);
    }
    uset_close(contractions);
    status = U_ZERO_ERROR;
    numeric_ = ucol_getAttribute(primary_, UCOL_NUMERIC_COLLATION, &status) == UCOL_ON;
}

const IcuCollator::UnitWeights& IcuCollator::WeightsOf(char16_t unit) const {
    if (weights_.empty())
        weights_.resize(0x10000);
    UnitWeights& weights = weights_[unit];
    if (weights.state != UnitWeights::State::Unknown)
        return weights;
    weights.state = UnitWeights::State::Contextual;
    const bool hangulSyllable = unit >= 0xAC00 && unit <= 0xD7A3;  // weighs as its jamo
    if (U16_IS_SURROGATE(unit) || unit >= 0xFFFE || hangulSyllable || CombinesWithPrevious(unit) ||
        (numeric_ && u_isdigit(unit))) {
        return weights;
    }
    weights.startsContraction = contractions_.count(unit) != 0;
    // A character of more than one primary weight is left to Compare: the weights of a one-
    // character sort key could be written compressed and could not be told apart.
    const UChar text[1] = {unit};
    UErrorCode status = U_ZERO_ERROR;
    UCollationElements* elements = ucol_openElements(primary_, text, 1, &status);
    int primaries = 0;
    while (U_SUCCESS(status)) {
        const int32_t element = ucol_next(elements, &status);
        if (element == UCOL_NULLORDER)
            break;
        if (!IsContinuation(element) && ucol_primaryOrder(element) != 0)
            ++primaries;
    }
    ucol_closeElements(elements);
    if (U_FAILURE(status) || primaries > 1)
        return weights;
    std::uint8_t key[16];
    const int32_t length = ucol_getSortKey(primary_, text, 1, key, sizeof key);
    // The key ends with a zero byte; one primary weight is at most four bytes.
    if (length < 1 || length - 1 > static_cast<int32_t>(weights.bytes.size()))
        return weights;
    weights.length = static_cast<std::uint8_t>(length - 1);
    std::copy(key, key + weights.length, weights.bytes.begin());
    weights.state = UnitWeights::State::Simple;
    return weights;
}

bool IcuCollator::ContractionAt(const char16_t* units, std::size_t count, std::size_t at) const {
    const auto found = contractions_.find(units[at]);
    if (found == contractions_.end())
        return false;
    const std::u16string_view rest(units + at, count - at);
    return std::any_of(
        found->second.begin(), found->second.end(),
        [&](const std::u16string& contraction) { return rest.starts_with(contraction); });
}

bool IcuCollator::AppendUnits(const char16_t* units, std::size_t count, std::string& key) const {
    for (std::size_t i = 0; i < count; ++i) {
        const UnitWeights& weights = WeightsOf(units[i]);
        if (weights.state != UnitWeights::State::Simple)
            return false;
        if (weights.startsContraction && ContractionAt(units, count, i))
            return false;
        key.append(reinterpret_cast<const char*>(weights.bytes.data()), weights.length);
    }
    return true;
}

bool IcuCollator::AppendConverted(std::string_view text, std::string& key) const {
    // Bytes that are not UTF-8 are left to Compare, which alone decides how they weigh.
    std::u16string units;
    return ToUtf16(text, units) && AppendUnits(units.data(), units.size(), key);
}

bool IcuCollator::AppendPrimaryKey(std::string_view text, std::string& key) const {
    // Plain ASCII, the bulk of most names, needs no conversion; anything else converts the whole
    // text. An ASCII character weighs at most four bytes.
    const std::size_t start = key.size();
    key.resize(start + 4 * text.size());
    char* out = key.data() + start;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || ascii_[byte].startsContraction) {
            key.resize(start);
            return AppendConverted(text, key);
        }
        const UnitWeights& weights = ascii_[byte];
        if (weights.state != UnitWeights::State::Simple) {
            key.resize(start);
            return false;
        }
        std::memcpy(out, weights.bytes.data(), weights.bytes.size());
        out += weights.length;
    }
    key.resize(static_cast<std::size_t>(out - key.data()));
    return true;
}

std::unique_ptr<Collator> UserCollator() {
    return std::make_unique<IcuCollator>(IcuCollator::UserLocale());
}

}  // namespace lumetra::platform
