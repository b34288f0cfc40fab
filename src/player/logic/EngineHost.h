#pragma once
// What the playback engine needs of the player's main window: the track list, the status line,
// and a way to let pending events (device notifications among them) run.

#include <string>
#include <vector>

namespace lumetra::player {

class EngineHost {
  public:
    virtual ~EngineHost() = default;

    // Shows `entries` as the track list, row i for entry i, without copying them: the window
    // reads the entries when it draws. The engine keeps `entries` alive and tells the window of
    // every change (another ShowTrackList, or ClearTrackList) before it lets pending events run
    // again. Entries are paths as the file system gives them (not necessarily UTF-8).
    virtual void ShowTrackList(const std::vector<std::string>& entries) = 0;

    // Empties the track list; the window lets go of the entries it was shown.
    virtual void ClearTrackList() = 0;

    // Replaces the text of the status line (UTF-8, except for a path it may quote).
    virtual void SetStatus(const std::string& text) = 0;

    // Runs the events that are pending now, among them the media device's notifications; never a
    // control tick. May re-enter the engine through its notification handler and through any of
    // the window's handlers (a settings reload, a track click, a close request).
    virtual void ProcessPendingMessages() = 0;
};

}  // namespace lumetra::player
