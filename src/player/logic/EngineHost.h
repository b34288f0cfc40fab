#pragma once
// What the playback engine needs of the player's main window: the track list, the status line,
// and a way to let pending events (device notifications among them) run.

#include <string>
#include <vector>

namespace lumetra::player {

class EngineHost {
  public:
    virtual ~EngineHost() = default;

    // Replaces the whole track list by `entries`, one line each, line i for entry i. Entries are
    // paths as the file system gives them (not necessarily UTF-8).
    virtual void ShowTrackList(const std::vector<std::string>& entries) = 0;

    // Empties the track list.
    virtual void ClearTrackList() = 0;

    // Replaces the text of the status line (UTF-8, except for a path it may quote).
    virtual void SetStatus(const std::string& text) = 0;

    // Runs the events that are pending now, among them the media device's notifications; never a
    // control tick. May re-enter the engine through its notification handler.
    virtual void ProcessPendingMessages() = 0;
};

}  // namespace lumetra::player
