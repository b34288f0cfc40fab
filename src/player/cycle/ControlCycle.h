#pragma once
// The player's control cycle: everything the player does on its own initiative happens in one
// tick, run every 300 ms on the GUI thread. A tick carries out a pending self-upgrade, watches
// the disc drive, keeps the window in front while "always on top, always active" is ticked, and
// reads the keyboard to carry out at most one command.
//
// Keeping the window in front never takes the keyboard focus from a window of the product's own
// (the settings program, a dialog), nor from any window while a screen reader runs: the window
// then only stays on top. A window system that lets every program grab the focus would otherwise
// trap the user in the player.
//
// Engine operations let pending events run (device notifications, bus messages, a click), so
// the window's handlers can run nested inside a tick or inside one another. Two rules keep that
// safe, and the cycle keeps both:
// - a tick never starts while engine work is under way (a tick, or a handler inside an
//   EngineCall) or pending events are being run (Hold): it is never re-entered, and a timer
//   event that comes meanwhile is simply lost (no catching up);
// - a close, which frees the engine, waits until no engine work is under way (WhenIdle), so
//   that the engine outlives every operation that is running on it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/desktop/Foreground.h"
#include "player/logic/PlayerUnit.h"

namespace lumetra::player {

class TMainMedi;

// What the cycle needs of the main window for the always-active step.
class CycleWindow {
  public:
    virtual ~CycleWindow() = default;

    // The "always on top, always active" box is ticked.
    virtual bool AlwaysActive() const = 0;
    // The main window itself holds the keyboard focus (not one of its controls, not another
    // program's window).
    virtual bool HoldsKeyboardFocus() const = 0;
    virtual bool IsMinimised() const = 0;
    // Shows the window maximised and makes it the foreground window.
    virtual void ShowMaximisedInFront() = 0;

    // Where the keyboard focus is while the main window does not hold it: nowhere, in a window
    // of the product's own (a dialog of the player, the settings program), or in another
    // program's window or dialog.
    using FocusHolder = platform::FocusHolder;
    virtual FocusHolder FocusElsewhere() const { return FocusHolder::Nobody; }
    // Whether a screen reader runs on the desktop: its user chose where the focus is, and
    // taking it away would leave them somewhere they cannot tell.
    virtual bool ScreenReaderRuns() const { return false; }
    // Shows the window maximised on top (restored when minimised) without taking the focus.
    virtual void ShowMaximisedOnTop() {}
};

// Whether the player may take the keyboard focus from where it is: from nobody, and from another
// program's main window unless a screen reader runs; never from a window of the product's own,
// nor from a dialog of another program (it waits for the user's answer).
bool MayTakeFocus(CycleWindow::FocusHolder holder, bool screenReaderRuns);

// The word of UpgradeRequest that marks an upgrade asked for with the keyboard.
inline constexpr std::string_view kForcedUpgradeRequest = "BeginUpDate";

class ControlCycle {
  public:
    // Starts the updater at `updater` and closes the player; true when that happened. Until the
    // self-upgrade hand-over exists, nothing starts and the answer is false.
    using RunUpdaterStep = std::function<bool(const std::filesystem::path& updater)>;
    // The keyboard step: reads the keys and carries out at most one command on the engine.
    using KeyboardStep = std::function<void(TMainMedi& engine)>;

    // `engine` is the window's slot for MainMedi: empty while there is no engine (no drive,
    // after close), and the tick then does nothing.
    ControlCycle(const std::unique_ptr<TMainMedi>& engine, PlayerUnit& unit, CycleWindow& window);
    ControlCycle(const ControlCycle&) = delete;
    ControlCycle& operator=(const ControlCycle&) = delete;

    void SetRunUpdater(RunUpdaterStep step) { runUpdater_ = std::move(step); }
    void SetKeyboardStep(KeyboardStep step) { keyboard_ = std::move(step); }

    // One tick (DXTimer1Timer). Returns at once while engine work is under way or pending events
    // are being run. An error of any step (the upgrade hand-over, the disc watch, the window step,
    // the keyboard step) ends the tick silently (traced); the next tick starts afresh.
    void Tick();

    // Whether a tick is running now (this call then comes from inside it).
    bool Ticking() const { return ticking_; }
    // Whether engine work is under way: a tick or an EngineCall.
    bool Busy() const { return busy_ > 0; }

    // Engine work of one of the window's handlers (a click, a notification, a message). Nested
    // ones count once: when the outermost one ends, the actions WhenIdle held back run, so the
    // code that made it must touch neither engine nor window afterwards.
    class EngineCall {
      public:
        explicit EngineCall(ControlCycle& cycle);
        ~EngineCall();
        EngineCall(const EngineCall&) = delete;
        EngineCall& operator=(const EngineCall&) = delete;

      private:
        ControlCycle& cycle_;
    };

    // While one lives, no tick starts: the window holds one while it runs pending events.
    class Hold {
      public:
        explicit Hold(ControlCycle& cycle) : cycle_(cycle) { ++cycle_.holds_; }
        ~Hold() { --cycle_.holds_; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        ControlCycle& cycle_;
    };

    // Runs `action` once no engine work is under way: at once when none is, else when the
    // outermost tick or EngineCall ends. Actions run once each, in the order given; what an
    // action hands over in turn runs right after it.
    void WhenIdle(std::function<void()> action);

    // Called each time engine work has ended (the outermost tick or EngineCall, after the actions
    // WhenIdle held back and all they handed over), so that whoever shows the player's state can
    // look again: once for all of it. None: nobody.
    void SetWorkEnded(std::function<void()> observer) { workEnded_ = std::move(observer); }

  private:
    // The pending upgrade step; true when there was one (the tick then ends).
    bool RunPendingUpgrade(TMainMedi& engine);
    void KeepInFront();
    void Leave();

    const std::unique_ptr<TMainMedi>& engine_;
    PlayerUnit& unit_;
    CycleWindow& window_;
    RunUpdaterStep runUpdater_;
    KeyboardStep keyboard_;
    bool ticking_ = false;
    int busy_ = 0;
    int holds_ = 0;
    bool draining_ = false;  // Leave is running the held-back actions
    std::vector<std::function<void()>> deferred_;
    std::function<void()> workEnded_;
};

}  // namespace lumetra::player
