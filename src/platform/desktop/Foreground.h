#pragma once
// What a program asks of the desktop before it takes the keyboard focus: which program's window
// the user works in now, and whether a screen reader runs. The player stays on top, but it never
// takes the focus from the product's own windows, nor from any window while a screen reader runs.

#include <memory>
#include <string>

namespace lumetra::platform {

class Foreground {
  public:
    virtual ~Foreground() = default;

    // The name of the program whose window is active now, as the window system knows it (for
    // our programs their file name: "Tarvik", "Lumetra"); empty when no window is active or the
    // window system does not say. Never blocks for long, never throws.
    virtual std::string ActiveProgram() = 0;

    // Whether a screen reader runs on the desktop: AT-SPI's ScreenReaderEnabled (org.a11y.Status
    // of org.a11y.Bus on the session bus), followed as it changes. False without a session bus
    // or without AT-SPI. Never blocks, never throws.
    virtual bool ScreenReaderRuns() = 0;
};

// The desktop's foreground on X11 and AT-SPI. Without an X display the active program is always
// empty; without a session bus no screen reader is seen. Needs a QCoreApplication. Never throws.
std::unique_ptr<Foreground> OpenForeground();

}  // namespace lumetra::platform
