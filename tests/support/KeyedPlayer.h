#pragma once
// The real player steered with real keys: an X server of its own (Xvfb), the player's window off
// screen and never focused (so its keys come only through background reading), a virtual drive
// holding a disc of generated WAV files or a CD image of generated music, keys typed with xdotool,
// and what happened read from the player's trace. Shared by the end-to-end key tests and the
// key-to-command benchmark.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SoundFiles.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "XvfbServer.h"

namespace lumetra::test {

class KeyedPlayer {
  public:
    // Makes a disc of `tracks` WAV files (track1.wav, ...) in a tray of its own and stores the
    // settings: every default, with WAV files played whatever their size and beeps on.
    explicit KeyedPlayer(int tracks);
    // The same with an audio CD: a CD image of `image` in the tray (disc.cue and disc.bin).
    explicit KeyedPlayer(const std::vector<CdImageTrack>& image);
    // A disc that holds the one file `music` (copied), its type the only one played.
    explicit KeyedPlayer(const std::filesystem::path& music);
    // Kills a player that still runs.
    ~KeyedPlayer();
    KeyedPlayer(const KeyedPlayer&) = delete;
    KeyedPlayer& operator=(const KeyedPlayer&) = delete;

    // Empty when the X server did not come up.
    const std::string& Display() const { return xvfb_.Display(); }
    // Starts the player with `powerOffCommand` as LUMETRA_POWEROFF_COMMAND and waits (up to
    // `limit`) until it reads the keyboard and plays the first track (of the disc, or of the CD).
    // False when it did not. `environment` comes on top (nullopt: the variable unset), the
    // player's own output for instance instead of the silent one.
    bool Start(const std::string& powerOffCommand, std::chrono::milliseconds limit,
               const std::map<std::string, std::optional<std::string>>& environment = {});
    // Runs xdotool with `args` on the X server; false when it failed.
    bool Xdotool(const std::vector<std::string>& args) const;
    // Sets the X server's keyboard layout (setxkbmap); false when it failed.
    bool SetLayout(const std::string& layout) const;

    // The full path of track n of the disc of WAV files as the player opens it.
    std::string Track(int n) const;
    // The player's process id; -1 when it does not run.
    pid_t Pid() const { return pid_; }
    std::vector<TraceLine> Trace() const { return ReadTrace(traceFile_); }
    std::size_t TraceSize() const { return Trace().size(); }
    // Waits up to `limit` for a line of `event` (and `detail`, when given) at or after line
    // `from`; gives its index.
    std::optional<std::size_t> WaitForLine(const std::string& event,
                                           const std::optional<std::string>& detail,
                                           std::size_t from, std::chrono::milliseconds limit) const;

    // Sends SIGTERM (the session's close); the player closes as on WM_ENDSESSION.
    void Terminate() const;
    // The exit code once the player has ended within `limit` (-1: it did not).
    int WaitExit(std::chrono::milliseconds limit);

  private:
    XvfbServer xvfb_;
    TempDir tray_;
    TempDir traceDir_;
    std::filesystem::path traceFile_;
    bool audioCd_ = false;
    std::string firstTrack_;  // what the player opens first on a disc of files
    pid_t pid_ = -1;
};

}  // namespace lumetra::test
