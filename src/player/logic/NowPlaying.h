#pragma once
// What plays, as the player says it (keypad 5, and each new track when AnnounceTrack is on) and
// as the desktop shows it: the music's own words for itself (a file's tags, a CD's CD-TEXT) where
// it has them, else the file's name or the CD track's number.

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/Speech.h"
#include "platform/media/MediaDevice.h"

namespace lumetra::player {

class TMainMedi;

struct NowPlaying {
    // The title is never empty: the file's name without its extension, "Трек №N" on a CD.
    platform::TrackTags tags;
    // The track's place: `number` (from 1) of `count`, the files of the list on a data disc.
    int number = 0;
    int count = 0;
    bool audioCd = false;
    // The file's full path; empty on an audio CD.
    std::string path;

    bool operator==(const NowPlaying&) const = default;
};

// The current track: on an audio CD the one playing or paused, otherwise the one the next play
// starts with; on a data disc the current entry. Its tags are read from the device only while
// the device holds that very track (never a prompt's, never the previous file's). Nullopt while
// the engine is inactive or stands past the end of its list.
std::optional<NowPlaying> DescribeNowPlaying(const TMainMedi& engine);

// Said when nothing is loaded: the status line's own words for it.
std::string_view NothingLoadedText();
// The sentence for keypad 5: "<title>, <artist>, трек N из M" (the artist only when known), or,
// while no disc is in, NothingLoadedText.
std::string SpokenNowPlaying(const TMainMedi& engine);

// Says what plays through the speech service, with the music turned down while it speaks, and,
// with AnnounceTrack on, names each track as it starts.
class TrackAnnouncer {
  public:
    // `speech` must outlive this object; none: nothing can be said, and keypad 5 beeps.
    explicit TrackAnnouncer(platform::Speech* speech) : speech_(speech) {}

    // Keypad 5: says SpokenNowPlaying, cutting short whatever it was saying. Without speech it
    // beeps (the trace says why).
    void SayWhatPlays(TMainMedi& engine);

    // Once a tick: gives the music its volume back when the speech has ended, beeps when it could
    // not be said, and, with the engine's AnnounceTrack on, says each track that has started
    // playing since the last look (never one that plays on after a pause or a seek).
    void Poll(TMainMedi& engine);

  private:
    // `asked`: by the key, which beeps when nothing can be said; else a track's announcement.
    void Say(TMainMedi& engine, const std::string& text, bool asked);
    // The music back at the engine's volume, after the speech.
    void RestoreVolume(TMainMedi& engine);

    platform::Speech* speech_;
    bool waiting_ = false;  // a text of ours is being spoken
    bool asked_ = false;    // that text was asked for with the key
    bool lowered_ = false;  // the music is turned down for it
    // The track that was playing at the last look: "cd <n>" or the file's path.
    std::optional<std::string> lastPlaying_;
};

}  // namespace lumetra::player
