#pragma once
// Where playing stopped on each medium the player let go of, so that the medium plays on from
// there when it comes back. Kept in the settings store, under kPlacesKey: one value per medium,
// in a fixed number of slots ("Place01" to "Place50"); a medium not seen before takes an empty
// slot or the one written longest ago, so the store holds the places of the last 50 media.
//
// A slot's value is REG_BINARY: the medium's identity, the slot's write sequence number and the
// milliseconds into the entry, each on a line, then the entry's bytes to the end (a path may hold
// any byte but NUL, line breaks too). A slot that does not read as such counts as empty, and so
// does one whose numbers or entry no player writes (another program may write the store): a
// sequence number beyond kMaxPlaceSequence, milliseconds beyond kMaxPlaceMilliseconds, an entry
// longer than kMaxPlaceEntry or holding a NUL, a place inside an empty entry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {
class StoreWriter;
}

namespace lumetra::platform {
class Registry;
}

namespace lumetra::player {

// A place on a medium: which entry, and how far into it.
struct ResumePlace {
    // A data disc: the file's path relative to the disc's root; an audio CD: the track number in
    // decimal. Empty: the medium starts from its beginning.
    std::string entry;
    std::int64_t milliseconds = 0;

    bool operator==(const ResumePlace&) const = default;
};

inline constexpr std::string_view kPlacesKey = "\\SOFTWARE\\Quandrel\\Lumetra\\Places";
inline constexpr int kPlaceSlots = 50;
// Far beyond what one write per medium ever reaches, and far from wrapping round.
inline constexpr std::uint64_t kMaxPlaceSequence = std::uint64_t{1} << 53;
// A day: no track lasts longer.
inline constexpr std::int64_t kMaxPlaceMilliseconds = 24LL * 60 * 60 * 1000;
// The longest path a file system gives.
inline constexpr std::size_t kMaxPlaceEntry = 4096;
inline constexpr std::size_t kMaxPlaceIdentity = 128;

// The identity of a medium: its label and a fingerprint of what it holds (the relative paths of a
// data disc's files, the tracks of an audio CD), whatever their order. 64 hex digits.
std::string MediumIdentity(std::string_view label, std::vector<std::string_view> items);

class ResumePlaces {
  public:
    // Reads through `registry`. Writes go through `writer` when given, off the caller's thread
    // (the window never waits for a store another program holds), else through `registry` at
    // once. Both must outlive this object.
    explicit ResumePlaces(platform::Registry& registry, StoreWriter* writer = nullptr);

    // The place remembered for the medium `identity`: one handed to the writer and not yet
    // written first, else the stored one; nullopt when there is none, or the store cannot be read
    // (traced).
    std::optional<ResumePlace> Find(std::string_view identity) const;

    // Remembers `place` for the medium `identity`, in place of what was remembered for it. With a
    // writer, true at once: the writer stores it as soon as the store lets it. Without one, false,
    // with the reason traced, when the store cannot be written.
    bool Remember(std::string_view identity, const ResumePlace& place);

  private:
    struct Pending;

    platform::Registry& registry_;
    StoreWriter* writer_;
    // Shared with the writes handed over, which may run after this object has gone.
    std::shared_ptr<Pending> pending_;
};

}  // namespace lumetra::player
