#pragma once
// The one table that turns a physical key into the virtual-key code of the key at that place:
// Linux evdev key codes (linux/input-event-codes.h), which X11 key codes repeat shifted by 8
// (the evdev and libinput X drivers, Xvfb and XWayland all number keys that way). Keypad keys
// give the keypad codes whatever Num Lock says, both Shifts give Shift, the keypad's Enter gives
// Return, and letters follow their place on a US keyboard whatever the layout.

#include <optional>

#include "platform/keyboard/Keyboard.h"

namespace lumetra::platform {

// The virtual-key code of the key with evdev code `code`; none for a key the player never uses.
std::optional<VirtualKey> VirtualKeyOfEvdevCode(unsigned code);

// The same for an X11 key code (evdev code + 8).
std::optional<VirtualKey> VirtualKeyOfX11Keycode(unsigned keycode);

}  // namespace lumetra::platform
