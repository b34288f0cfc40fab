#include "platform/keyboard/KeyboardReaders.h"

#include <QGuiApplication>
#include <cstdlib>
#include <string>

#include "platform/keyboard/EvdevKeyboard.h"
#include "platform/keyboard/WindowKeyboard.h"
#include "platform/keyboard/X11Keyboard.h"
#include "platform/trace/Trace.h"

namespace lumetra::platform {
namespace {

bool IsSet(const char* name, const char* value = nullptr) {
    const char* set = std::getenv(name);
    if (set == nullptr || *set == '\0')
        return false;
    return value == nullptr || std::string(set) == value;
}

bool WaylandSession() {
    return IsSet("WAYLAND_DISPLAY") || IsSet("XDG_SESSION_TYPE", "wayland");
}

std::unique_ptr<KeyboardReader> Chosen(std::unique_ptr<KeyboardReader> reader,
                                       const std::string& note = {}) {
    Trace("keyboard",
          note.empty() ? std::string(reader->Kind()) : std::string(reader->Kind()) + ": " + note);
    return reader;
}

}  // namespace

std::unique_ptr<KeyboardReader> OpenKeyboardReader(QWidget& window) {
    std::string noX11;
    std::string noEvdev;
    const bool wayland = WaylandSession();
    if (wayland) {
        if (auto evdev = EvdevKeyboardReader::Open(window, noEvdev))
            return Chosen(std::move(evdev));
        // Through XWayland raw keys arrive only while an X window has the focus: worth having
        // when the player's own window is one.
        if (QGuiApplication::platformName() == "xcb") {
            if (auto x11 = X11KeyboardReader::Open(window, noX11))
                return Chosen(std::move(x11), "only while an X window has the focus; " + noEvdev);
        } else {
            noX11 = "a Wayland window sees no X keys";
        }
    } else {
        if (auto x11 = X11KeyboardReader::Open(window, noX11))
            return Chosen(std::move(x11));
        if (auto evdev = EvdevKeyboardReader::Open(window, noEvdev))
            return Chosen(std::move(evdev));
    }
    Trace("keyboard", "window: " + noX11 + "; " + noEvdev);
    return std::make_unique<WindowKeyboardReader>(window);
}

}  // namespace lumetra::platform
