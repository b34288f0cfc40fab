#pragma once
// The player's keys as the control cycle runs them: once per tick the keyboard step reads what
// the keyboard reader collected, updates the input-state set, and carries out at most one
// command. Commands that come from elsewhere (the desktop's media controls) go through Request:
// they run on the same engine, with the same confirmations and the same trace, between ticks.
//
// Usage (the main window): construct with the window's cycle and engine slot, hand over the
// reader with SetReader, follow the "always active" box with SetBackground, and call Release in
// the close path before the engine goes.

#include <memory>

#include "platform/keyboard/Keyboard.h"
#include "player/cycle/ControlCycle.h"
#include "player/keys/InputStates.h"
#include "player/keys/KeyCommands.h"

namespace lumetra::player::keys {

class KeyControl {
  public:
    // Installs itself as the cycle's keyboard step. `engine` is the window's slot for MainMedi.
    // All must outlive this object; the window in `context` takes part in the power-off.
    KeyControl(ControlCycle& cycle, const std::unique_ptr<TMainMedi>& engine,
               CommandContext context);
    KeyControl(const KeyControl&) = delete;
    KeyControl& operator=(const KeyControl&) = delete;

    // The reader the keys come from; without one the keyboard step finds no keys.
    void SetReader(std::unique_ptr<platform::KeyboardReader> reader);
    platform::KeyboardReader* Reader() const { return reader_.get(); }
    // Background or foreground-only reading (CheckBox1).
    void SetBackground(bool background);

    // The keyboard step of a tick: reads the keys, takes the digit, and carries out the first
    // command of the dispatch table whose key is pressed and whose condition holds.
    void Step(TMainMedi& engine);

    // Whether the engine counts as playing for a command: the keys go by the device's mode.
    using PlayingTest = bool (*)(const TMainMedi& engine);

    // Carries `command` out as a key would: once no engine work is under way (after the running
    // tick), only while its condition holds, traced as "command <name>". `playing`, when given,
    // decides whether the engine plays when the command runs (instead of the device's mode).
    // Ignored (traced) once the keyboard has been given up (the close has begun) or the power-off
    // command has run. Errors of the command are traced and end only it.
    void Request(KeyCommand command, int digit = -1, PlayingTest playing = nullptr);
    // Whether requests are refused now: the close has begun or the power-off has run.
    bool Closing() const { return released_ || poweringOff_; }

    // The close path: the keyboard is given up for good; requests are refused from now on.
    void Release();
    bool Released() const { return released_; }

    TInputStates& States() { return states_; }

  private:
    void RunRequested(KeyCommand command, int digit, PlayingTest playing);
    void Run(KeyCommand command, TMainMedi& engine, bool playing, int digit);

    ControlCycle& cycle_;
    const std::unique_ptr<TMainMedi>& engine_;
    CommandContext context_;
    std::unique_ptr<platform::KeyboardReader> reader_;
    TInputStates states_;
    bool released_ = false;
    bool poweringOff_ = false;
};

}  // namespace lumetra::player::keys
