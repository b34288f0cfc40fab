#include "player/logic/ResumePlaces.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>

#include "common/Manifest.h"
#include "platform/registry/Registry.h"
#include "platform/trace/Trace.h"

namespace lumetra::player {

namespace {

struct Slot {
    std::string identity;
    std::uint64_t sequence = 0;
    ResumePlace place;
};

std::string SlotName(int slot) {
    char name[16];
    std::snprintf(name, sizeof name, "Place%02d", slot + 1);
    return name;
}

std::string Encode(const Slot& slot) {
    return slot.identity + '\n' + std::to_string(slot.sequence) + '\n' +
           std::to_string(slot.place.milliseconds) + '\n' + slot.place.entry;
}

// The next line of `text` from `at` on, moving `at` past it; nullopt when no line break is left.
std::optional<std::string_view> TakeLine(std::string_view text, std::size_t& at) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    return line;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<Slot> Decode(const platform::RegValue& value) {
    if (value.type != platform::ValueType::Binary)
        return std::nullopt;
    const std::string_view text = value.data;
    std::size_t at = 0;
    const auto identity = TakeLine(text, at);
    const auto sequence = TakeLine(text, at);
    const auto milliseconds = TakeLine(text, at);
    Slot slot;
    if (!identity || identity->empty() || !sequence || !milliseconds ||
        !ParseNumber(*sequence, slot.sequence) ||
        !ParseNumber(*milliseconds, slot.place.milliseconds) || slot.place.milliseconds < 0) {
        return std::nullopt;
    }
    slot.identity = *identity;
    slot.place.entry = text.substr(at);
    return slot;
}

// Every slot as it reads; an empty or unreadable one as nullopt.
std::vector<std::optional<Slot>> ReadSlots(platform::RegistryKey& key) {
    std::vector<std::optional<Slot>> slots(kPlaceSlots);
    for (int i = 0; i < kPlaceSlots; ++i) {
        if (const auto value = key.ReadValue(SlotName(i)))
            slots[i] = Decode(*value);
    }
    return slots;
}

}  // namespace

std::string MediumIdentity(std::string_view label, std::vector<std::string_view> items) {
    std::sort(items.begin(), items.end());
    Sha256 hash;
    const auto add = [&hash](std::string_view bytes) {
        hash.Add(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        // No path or label holds a NUL: it parts them unambiguously.
        static constexpr unsigned char kNul = 0;
        hash.Add(std::span(&kNul, 1));
    };
    add(label);
    for (const std::string_view item : items) add(item);
    const Sha256Digest digest = hash.Finish();
    return ToHex(digest);
}

std::optional<ResumePlace> ResumePlaces::Find(std::string_view identity) const {
    try {
        const auto key = registry_.OpenKeyForRead(kPlacesKey);
        if (!key)
            return std::nullopt;
        for (const auto& slot : ReadSlots(*key)) {
            if (slot && slot->identity == identity)
                return slot->place;
        }
    } catch (const platform::RegistryError& error) {
        platform::Trace("error", std::string("resume places cannot be read: ") + error.what());
    }
    return std::nullopt;
}

bool ResumePlaces::Remember(std::string_view identity, const ResumePlace& place) {
    try {
        const auto key = registry_.OpenKeyForWrite(kPlacesKey);
        if (!key) {
            platform::Trace("error", "resume places cannot be written: the key cannot be opened");
            return false;
        }
        const std::vector<std::optional<Slot>> slots = ReadSlots(*key);
        // The medium's own slot, else an empty one, else the one written longest ago.
        int chosen = -1;
        std::uint64_t newest = 0;
        for (int i = 0; i < kPlaceSlots; ++i) {
            if (slots[i])
                newest = std::max(newest, slots[i]->sequence);
        }
        for (int i = 0; i < kPlaceSlots && chosen < 0; ++i) {
            if (slots[i] && slots[i]->identity == identity)
                chosen = i;
        }
        for (int i = 0; i < kPlaceSlots && chosen < 0; ++i) {
            if (!slots[i])
                chosen = i;
        }
        if (chosen < 0) {
            chosen = 0;
            for (int i = 1; i < kPlaceSlots; ++i) {
                if (slots[i]->sequence < slots[chosen]->sequence)
                    chosen = i;
            }
        }
        const std::string data = Encode(Slot{std::string(identity), newest + 1, place});
        key->WriteValue(SlotName(chosen), platform::ValueType::Binary, data);
        return true;
    } catch (const platform::RegistryError& error) {
        platform::Trace("error", std::string("resume place not stored: ") + error.what());
        return false;
    }
}

}  // namespace lumetra::player
