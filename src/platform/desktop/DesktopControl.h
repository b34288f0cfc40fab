#pragma once
// Desktop control: media keys, the desktop's sound menu, phone remotes and command-line clients
// steer the player through the session bus. Two sides meet here:
// - DesktopTarget is the player's side: it takes the requests and describes the player's state.
//   It is plain C++ and knows nothing of any bus;
// - DesktopControl is the bus side (platform/desktop/MprisService.h): it publishes that state and
//   passes the requests on, on the GUI thread. The desktop's reads are answered from the state
//   published last (its position carried on with the time while music plays), so a busy GUI
//   thread never keeps a desktop waiting.

#include <cstdint>
#include <optional>
#include <string>

namespace lumetra::platform {

enum class PlaybackStatus { Stopped, Playing, Paused };

// The track the player stands on.
struct DesktopTrack {
    // The track's place: the index of a file in the track list (from 0), or the number of a track
    // of an audio CD (from 1).
    int number = 0;
    bool audioCd = false;
    // The file's full path, as the file system gives its bytes; empty on an audio CD.
    std::string path;
    // What a desktop shows: the music's own title, artist and album where its tags or CD-TEXT
    // give them, else the name without its extension and the folder's name (UTF-8 where the file
    // system's names are; the bus side makes any other byte readable). No artist when none is
    // known; the track number of a file's tags, or of the CD (0: none).
    std::string title;
    std::string artist;
    std::string album;
    int trackNumber = 0;
    // The length of the track, when the player knows it.
    std::optional<std::int64_t> lengthMicroseconds;

    bool operator==(const DesktopTrack&) const = default;
};

struct DesktopState {
    // What the user hears: music playing, music paused (it continues where it stands), or none.
    PlaybackStatus status = PlaybackStatus::Stopped;
    // What a request would do now: go to another track, start or continue music, pause it.
    bool canGoNext = false;
    bool canGoPrevious = false;
    bool canPlay = false;
    bool canPause = false;
    // The list starts again from the top after its last track.
    bool loopPlaylist = false;
    // The list is played in random order.
    bool shuffle = false;
    // The player can move within the current track now (it is playing or paused).
    bool canSeek = false;
    // Output volume from 0.0 to 1.0.
    double volume = 0.0;
    // The current track; none while there is nothing to play.
    std::optional<DesktopTrack> track;
    // How far into the current track playing stood when the state was read, in microseconds;
    // none without a track. While the status is Playing the bus side carries it on with the time.
    std::optional<std::int64_t> position;
    // Rises each time the player has moved within the current track on a request (Seek,
    // SetPosition), so that the desktop is told even of a move too small to notice otherwise.
    std::uint64_t seeks = 0;

    bool operator==(const DesktopState&) const = default;
};

enum class DesktopAction { Next, Previous, Pause, PlayPause, Play, Stop, Raise, Quit };

class DesktopTarget {
  public:
    virtual ~DesktopTarget() = default;

    // Carries out a request of the desktop, now or, while the player is busy, as soon as it is
    // done; a request that comes once the player is closing is dropped. Never throws.
    virtual void Act(DesktopAction action) = 0;
    virtual void SetLoopPlaylist(bool on) = 0;
    virtual void SetShuffle(bool on) = 0;
    // `volume` from 0.0 to 1.0; values outside are held to that range.
    virtual void SetVolume(double volume) = 0;

    // Moves within the current track by `offset` microseconds (back when negative): not before
    // its start; beyond its end, on to the next track. Nothing while the player cannot seek.
    virtual void Seek(std::int64_t offset) = 0;
    // Moves to `position` microseconds into `track`, when that is still the current track and
    // the position lies within it; otherwise nothing (a stale or wrong request).
    virtual void SetPosition(const DesktopTrack& track, std::int64_t position) = 0;

    // The state as it is now. Called on the GUI thread only, like everything here.
    virtual DesktopState State() const = 0;
};

class DesktopControl {
  public:
    virtual ~DesktopControl() = default;

    // The player's state may have changed: reads it from the target, publishes it and tells the
    // desktop what differs from what it was told last, and of a jump within the track (a seek, a
    // track that starts again) when the position is not where playing would have taken it. Cheap
    // when nothing changed.
    virtual void StateChanged() = 0;
};

}  // namespace lumetra::platform
