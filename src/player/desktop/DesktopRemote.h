#pragma once
// The player's side of desktop control (platform/desktop/DesktopControl.h): the desktop's
// requests become the keypad commands, carried out as a key would carry them out (the same
// engine calls, prompts, beeps and "command <name>" trace), and the engine's state is described
// as a desktop shows it.
//
// Requests follow the control cycle's rules: one that comes while engine work is under way (a
// tick, a notification) runs once it is done; none runs once the close has begun. Which command
// a request becomes is decided when it runs, on the state of that moment:
//
// | request         | playing                    | paused          | stopped (or nothing to play) |
// |-----------------|----------------------------|-----------------|------------------------------|
// | Play            | nothing                    | pause/continue  | play/stop                    |
// | Pause           | pause/continue             | nothing         | nothing                      |
// | PlayPause       | pause/continue             | pause/continue  | play/stop                    |
// | Stop            | play/stop                  | pause/continue, then play/stop | nothing       |
// | Next, Previous  | next track, previous track |                 |                              |
//
// "Playing", "paused" and "stopped" are what the user hears as music (DesktopState::status), never
// a spoken prompt that the device plays meanwhile: a prompt over stopped music leaves it stopped,
// so Play starts the music. So a paused track continues where it stood, a stopped one starts
// again from its beginning, and Play with no music to play answers with the "InsertDisk" prompt
// as Enter does. The loop and
// shuffle switches run their Shift commands (with their prompts) only when the value changes;
// the volume takes as many volume steps as lie between the present level and the one asked for.
// Seek and SetPosition move within the track that is playing or paused, silently (no key does
// that, so there is no prompt to give); a Seek beyond the track's end is the next-track command.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/desktop/DesktopControl.h"

namespace lumetra::player {

class ControlCycle;
class TMainMedi;

namespace keys {
class KeyControl;
enum class KeyCommand;
}

// The engine's state as a desktop shows it; stopped with no track while there is no engine.
platform::DesktopState DescribeForDesktop(const TMainMedi* engine);

class DesktopRemote final : public platform::DesktopTarget {
  public:
    // What the main window does for the desktop's Raise and Quit.
    struct WindowActions {
        std::function<void()> raise;  // brings the window to the front
        std::function<void()> quit;   // the normal close path (as WM_ENDSESSION)
    };

    // `engine` is the window's slot for MainMedi; all must outlive this object. Tells the
    // desktop (SetDesktop) about changes each time engine work has ended.
    DesktopRemote(ControlCycle& cycle, const std::unique_ptr<TMainMedi>& engine,
                  keys::KeyControl& keys, WindowActions window);
    ~DesktopRemote() override;
    DesktopRemote(const DesktopRemote&) = delete;
    DesktopRemote& operator=(const DesktopRemote&) = delete;

    // The desktop side to tell about changes; none: nobody is told.
    void SetDesktop(platform::DesktopControl* desktop) { desktop_ = desktop; }

    void Act(platform::DesktopAction action) override;
    void SetLoopPlaylist(bool on) override;
    void SetShuffle(bool on) override;
    void SetVolume(double volume) override;
    void Seek(std::int64_t offset) override;
    void SetPosition(const platform::DesktopTrack& track, std::int64_t position) override;
    platform::DesktopState State() const override;

  private:
    // Runs `body` on the engine once no engine work is under way, unless the close has begun.
    void WhenFree(const char* request, std::function<void(TMainMedi&)> body);
    void RunAction(platform::DesktopAction action, TMainMedi& engine);
    // Asks for a key command, carried out as the keys would with the music deciding whether the
    // engine plays.
    void Command(keys::KeyCommand command);
    // Moves within the current track to `position` microseconds; false when it cannot.
    bool MoveTo(TMainMedi& engine, std::int64_t position);

    ControlCycle& cycle_;
    const std::unique_ptr<TMainMedi>& engine_;
    keys::KeyControl& keys_;
    WindowActions window_;
    platform::DesktopControl* desktop_ = nullptr;
    std::uint64_t seeks_ = 0;  // moves within a track carried out on request
};

}  // namespace lumetra::player
