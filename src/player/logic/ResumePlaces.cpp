#include "player/logic/ResumePlaces.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "common/Manifest.h"
#include "common/StoreWriter.h"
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
    char name[24];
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
    if (!identity || identity->empty() || identity->size() > kMaxPlaceIdentity || !sequence ||
        !milliseconds || !ParseNumber(*sequence, slot.sequence) ||
        slot.sequence > kMaxPlaceSequence || !ParseNumber(*milliseconds, slot.place.milliseconds) ||
        slot.place.milliseconds < 0 || slot.place.milliseconds > kMaxPlaceMilliseconds) {
        return std::nullopt;
    }
    const std::string_view entry = text.substr(at);
    if (entry.size() > kMaxPlaceEntry || entry.find('\0') != std::string_view::npos ||
        (entry.empty() && slot.place.milliseconds != 0)) {
        return std::nullopt;
    }
    slot.identity = *identity;
    slot.place.entry = entry;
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

// The slot that holds the newest place of `identity`; -1 when none does. (Two slots of one medium
// come only from another writer: the newer one is what holds.)
int SlotOf(const std::vector<std::optional<Slot>>& slots, std::string_view identity) {
    int found = -1;
    for (int i = 0; i < kPlaceSlots; ++i) {
        if (slots[i] && slots[i]->identity == identity &&
            (found < 0 || slots[i]->sequence > slots[found]->sequence)) {
            found = i;
        }
    }
    return found;
}

// Numbers the slots again from 1 in the order they were written, so that sequence numbers never
// run out; the newest number given.
std::uint64_t Renumber(platform::RegistryKey& key, std::vector<std::optional<Slot>>& slots) {
    std::vector<int> order;
    for (int i = 0; i < kPlaceSlots; ++i) {
        if (slots[i])
            order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return slots[a]->sequence < slots[b]->sequence; });
    std::uint64_t sequence = 0;
    for (const int i : order) {
        slots[i]->sequence = ++sequence;
        key.WriteValue(SlotName(i), platform::ValueType::Binary, Encode(*slots[i]));
    }
    platform::Trace("places", "numbered again");
    return sequence;
}

// Stores `place` for `identity` in the medium's own slot, else an empty one, else the one written
// longest ago. Throws platform::RegistryError when the store cannot be written.
void Store(platform::Registry& registry, std::string_view identity, const ResumePlace& place) {
    const auto key = registry.OpenKeyForWrite(kPlacesKey);
    if (!key)
        throw platform::RegistryError("the key cannot be opened");
    std::vector<std::optional<Slot>> slots = ReadSlots(*key);
    std::uint64_t newest = 0;
    for (const auto& slot : slots) {
        if (slot)
            newest = std::max(newest, slot->sequence);
    }
    if (newest >= kMaxPlaceSequence)
        newest = Renumber(*key, slots);
    int chosen = SlotOf(slots, identity);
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
}

}  // namespace

// The places handed to the writer and not yet written, newest per medium.
struct ResumePlaces::Pending {
    std::mutex mutex;
    std::map<std::string, std::pair<ResumePlace, std::uint64_t>, std::less<>> places;
    std::uint64_t handed = 0;
};

ResumePlaces::ResumePlaces(platform::Registry& registry, StoreWriter* writer)
    : registry_(registry), writer_(writer), pending_(std::make_shared<Pending>()) {}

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
    {
        std::lock_guard lock(pending_->mutex);
        const auto pending = pending_->places.find(identity);
        if (pending != pending_->places.end())
            return pending->second.first;
    }
    try {
        const auto key = registry_.OpenKeyForRead(kPlacesKey);
        if (!key)
            return std::nullopt;
        const auto slots = ReadSlots(*key);
        const int slot = SlotOf(slots, identity);
        if (slot >= 0)
            return slots[slot]->place;
    } catch (const platform::RegistryError& error) {
        platform::Trace("error", std::string("resume places cannot be read: ") + error.what());
    }
    return std::nullopt;
}

bool ResumePlaces::Remember(std::string_view identity, const ResumePlace& place) {
    if (writer_ == nullptr) {
        try {
            Store(registry_, identity, place);
            return true;
        } catch (const platform::RegistryError& error) {
            platform::Trace("error", std::string("resume place not stored: ") + error.what());
            return false;
        }
    }
    std::uint64_t handed = 0;
    {
        std::lock_guard lock(pending_->mutex);
        handed = ++pending_->handed;
        pending_->places[std::string(identity)] = {place, handed};
    }
    writer_->Hand("place " + std::string(identity),
                  [pending = pending_, identity = std::string(identity), place,
                   handed](platform::Registry& registry) {
                      Store(registry, identity, place);
                      // Read from the store from now on, unless a newer place came meanwhile.
                      std::lock_guard lock(pending->mutex);
                      const auto waiting = pending->places.find(identity);
                      if (waiting != pending->places.end() && waiting->second.second == handed)
                          pending->places.erase(waiting);
                      return true;
                  });
    return true;
}

}  // namespace lumetra::player
