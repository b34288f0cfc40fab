#pragma once
// The player's keypad commands, as one set of functions that the keyboard step and other ways of
// steering the player (the desktop's media controls) share: the same command gives the same
// confirmation whichever way it came.
//
// Each command acts on the engine with two values of the moment it runs: `playing` (the device
// was playing when the keys were read) and, for the bookmarks, `digit` (0 to 9). Every command
// carried out is traced as "command <name>" (with the digit for the bookmarks).

#include <optional>
#include <string_view>

#include "platform/clock/Clock.h"
#include "player/logic/PlayerUnit.h"

namespace lumetra::player {
class TMainMedi;
class TrackAnnouncer;
}  // namespace lumetra::player

namespace lumetra::player::keys {

enum class KeyCommand {
    PowerOff,           // Esc: "TernOff", the computer switched off, the close path
    VolumeUp,           // keypad +
    VolumeDown,         // keypad -
    NextTrack,          // Right, keypad 6
    PreviousTrack,      // Left, keypad 4
    FirstTrack,         // Up, keypad 8
    LastTrack,          // Down, keypad 2
    PreviousFolder,     // Page Up
    NextFolder,         // Page Down
    PauseOrContinue,    // Space
    PlayOrStop,         // Enter
    Shuffle,            // keypad 0
    Sort,               // keypad .
    SwitchBeeps,        // Shift+Z: doBeep
    SwitchPrompts,      // Shift+X: doMessage
    UpgradeNow,         // Shift+F8
    SwitchTypeFilter,   // Shift+T: notPlayWithType
    SwitchSizeFilter,   // Shift+S: notPlayWithSize
    SwitchEndless,      // Shift+E: EndLessPlay
    SwitchRandomSort,   // Shift+C: doRandomSort, re-ordering at once
    KeepPosition,       // Shift+digit
    SwitchAutoPlay,     // Shift+A
    SwitchAutoSave,     // Shift+N
    SwitchAutoUpgrade,  // F8
    ReturnToPosition,   // digit
    SayWhatPlays,       // keypad 5: title, artist, "трек N из M" through the speech service
};

// The command's name in the trace ("NextTrack").
std::string_view CommandName(KeyCommand command);
// The command of a name, or none.
std::optional<KeyCommand> CommandByName(std::string_view name);

// What the power-off command needs of the main window.
class CommandWindow {
  public:
    virtual ~CommandWindow() = default;
    // Stops the control cycle: no further tick runs (until RestartTicks).
    virtual void StopTicks() = 0;
    // Runs the control cycle again, after a power-off the system refused.
    virtual void RestartTicks() = 0;
    // Whether the system would switch the computer off now; asked before anything is said about
    // switching off. The reason of a refusal is traced.
    virtual bool MayPowerOff() = 0;
    // Asks the system to switch the computer off now, the settings stored first (when AutoSave
    // is on) so that a quick shutdown loses nothing. True when it accepted: the close path that
    // follows does not ask again. False: refused (traced); the player goes on as it was.
    virtual bool SwitchOff() = 0;
    // The close path is to switch the computer off (PowerOffRequested).
    virtual void RequestPowerOff() = 0;
    // Runs the events that are pending now (never a control tick).
    virtual void ProcessPendingMessages() = 0;
    // Asks the window to close (WM_ENDSESSION posted to itself): the close runs after the
    // current engine work.
    virtual void PostEndSession() = 0;
};

// Everything a command touches besides the engine.
struct CommandContext {
    PlayerUnit& unit;
    platform::Clock& clock;
    CommandWindow& window;
    // Says what plays (keypad 5); none: the command beeps.
    TrackAnnouncer* announcer = nullptr;
};

// Whether the command's condition holds now (the arrows need an active engine, the reorders a
// data disc, a bookmark a digit). A command whose condition fails does nothing.
bool CanCarryOut(KeyCommand command, const TMainMedi& engine, int digit = -1);

// Carries `command` out on `engine` and traces it; the caller has checked CanCarryOut. Engine
// operations let pending events run: the engine must stay alive (the caller holds an
// EngineCall or runs in a tick). Errors of the engine and the device pass on to the caller.
void CarryOut(KeyCommand command, TMainMedi& engine, CommandContext& context, bool playing,
              int digit = -1);

// How long the power-off command waits for its prompt to be heard to its end.
inline constexpr int kPowerOffPromptMilliseconds = 13000;

}  // namespace lumetra::player::keys
