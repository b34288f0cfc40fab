#pragma once
// Where playing stopped on each medium the player let go of, so that the medium plays on from
// there when it comes back. Kept in the settings store, under kPlacesKey: one value per medium,
// in a fixed number of slots ("Place01" to "Place50"); a medium not seen before takes an empty
// slot or the one written longest ago, so the store holds the places of the last 50 media.
//
// A slot's value is REG_BINARY: the medium's identity, the slot's write sequence number and the
// milliseconds into the entry, each on a line, then the entry's bytes to the end (a path may hold
// any byte but NUL, line breaks too). A slot that does not read as such counts as empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The identity of a medium: its label and a fingerprint of what it holds (the relative paths of a
// data disc's files, the tracks of an audio CD), whatever their order. 64 hex digits.
std::string MediumIdentity(std::string_view label, std::vector<std::string_view> items);

class ResumePlaces {
  public:
    // `registry` must outlive this object.
    explicit ResumePlaces(platform::Registry& registry) : registry_(registry) {}

    // The place remembered for the medium `identity`; nullopt when there is none, or the store
    // cannot be read (traced).
    std::optional<ResumePlace> Find(std::string_view identity) const;

    // Remembers `place` for the medium `identity`, in place of what was remembered for it. False,
    // with the reason traced, when the store cannot be written.
    bool Remember(std::string_view identity, const ResumePlace& place);

  private:
    platform::Registry& registry_;
};

}  // namespace lumetra::player
