#pragma once
// What a program asks of the desktop before it takes the keyboard focus: which program's window
// the user works in now, and whether a screen reader runs. The player stays on top, but it never
// takes the focus from the product's own windows, nor from any window while a screen reader runs.

#include <memory>
#include <string>

namespace lumetra::platform {

// Where the keyboard focus is, seen from the player: in the player's own window or nowhere, on
// the player's own check box (whose Space ticks it), in a window of the product's own (the
// settings program, a dialog of the player), in another program's main window, or in another
// program's dialog (a window it opened for an answer).
enum class FocusHolder { Nobody, OwnCheckBox, OwnWindow, OtherProgram, OtherDialog };

class Foreground {
  public:
    virtual ~Foreground() = default;

    // The name of the program whose window is active now, as the window system knows it (for
    // our programs their file name: "Tarvik", "Lumetra"); empty when no window is active or the
    // window system does not say. Never blocks for long, never throws.
    virtual std::string ActiveProgram() = 0;

    // Whether the active window is a dialog: transient for another window, of the dialog type or
    // modal. False when no window is active or the window system does not say. Never blocks for
    // long, never throws.
    virtual bool ActiveIsDialog() = 0;

    // Whether a screen reader runs on the desktop: AT-SPI's ScreenReaderEnabled (org.a11y.Status
    // of org.a11y.Bus on the session bus), or a client of the accessibility bus that listens for
    // focus changes (a screen reader started by hand leaves the flag false); both followed as
    // they change. False without a session bus or without AT-SPI. Never blocks, never throws.
    virtual bool ScreenReaderRuns() = 0;
};

// The desktop's foreground on X11 and AT-SPI. Without an X display the active program is always
// empty; without a session bus no screen reader is seen. Needs a QCoreApplication. Never throws.
std::unique_ptr<Foreground> OpenForeground();

}  // namespace lumetra::platform
