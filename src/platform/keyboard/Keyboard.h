#pragma once
// The keyboard as the player's keys see it: presses and releases of physical keys, each named by
// the virtual-key code (the Windows numbering) of the key at that place, whatever the layout and
// the state of Num Lock. The player's key table is written with these codes.
//
// Three readers stand behind this interface (platform/keyboard/KeyboardReaders.h chooses one): X11
// XInput2 raw key events on the root window, evdev keyboards under /dev/input, and the main
// window's own key events (foreground only). All are fed from the GUI thread's event loop, so a
// reader collects what happens between two control ticks and nothing is lost while a tick runs.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/desktop/Foreground.h"

namespace lumetra::platform {

using VirtualKey = std::uint32_t;

// The keys the player binds (VK_*), by the position of the key on a PC keyboard.
namespace vk {
inline constexpr VirtualKey Return = 0x0D;  // either Enter, the keypad's included
inline constexpr VirtualKey Shift = 0x10;   // left or right
inline constexpr VirtualKey CapsLock = 0x14;
inline constexpr VirtualKey Escape = 0x1B;
inline constexpr VirtualKey Space = 0x20;
inline constexpr VirtualKey PageUp = 0x21;
inline constexpr VirtualKey PageDown = 0x22;
inline constexpr VirtualKey Left = 0x25;
inline constexpr VirtualKey Up = 0x26;
inline constexpr VirtualKey Right = 0x27;
inline constexpr VirtualKey Down = 0x28;
inline constexpr VirtualKey Insert = 0x2D;   // the main keyboard's Insert (the keypad's is Numpad0)
inline constexpr VirtualKey Digit0 = 0x30;   // the main keyboard's digits: Digit0 + n
inline constexpr VirtualKey LetterA = 0x41;  // letters: LetterA + (letter - 'A')
inline constexpr VirtualKey Numpad0 = 0x60;  // keypad digits: Numpad0 + n, whatever Num Lock says
inline constexpr VirtualKey Add = 0x6B;      // keypad +
inline constexpr VirtualKey Subtract = 0x6D;  // keypad -
inline constexpr VirtualKey Decimal = 0x6E;   // keypad . (Del)
inline constexpr VirtualKey F1 = 0x70;        // function keys: F1 + (n - 1)

// The codes of a group by number: Digit(5) the main keyboard's 5, Numpad(5) the keypad's 5,
// Letter('Z') the key of Z (capital letters only), F(8) the function key F8.
constexpr VirtualKey Digit(int n) {
    return Digit0 + static_cast<VirtualKey>(n);
}
constexpr VirtualKey Numpad(int n) {
    return Numpad0 + static_cast<VirtualKey>(n);
}
constexpr VirtualKey Letter(char letter) {
    return LetterA + static_cast<VirtualKey>(letter - 'A');
}
constexpr VirtualKey F(int n) {
    return F1 + static_cast<VirtualKey>(n - 1);
}
}  // namespace vk

// A short, stable name of a virtual-key code for the trace ("Right", "Numpad6", "Z", "F8",
// "Shift"); "VK_xx" in hex for a code without a name.
std::string_view VirtualKeyName(VirtualKey key);

struct KeyEvent {
    VirtualKey key = 0;  // never 0
    bool down = false;   // pressed (true) or released (false)
    // Where the keyboard focus was when the key went down (for a release: when it came up), as
    // the reader's focus probe said.
    FocusHolder focus = FocusHolder::Nobody;
};

class KeyboardReader {
  public:
    virtual ~KeyboardReader() = default;

    // Which reader this is, for the trace: "x11", "evdev" or "window".
    virtual std::string_view Kind() const = 0;

    // Whether this reader can see keys while another program has the focus.
    virtual bool SeesBackground() const = 0;

    // Background (true) or foreground-only (false) reading, following the player's "always on
    // top, always active" box. A reader that cannot read in the background ignores true.
    virtual void SetBackground(bool background) = 0;

    // Asked once for every key that goes down or up, at that moment, where the keyboard focus is;
    // the answer travels with the event. Without a probe every event says Nobody.
    virtual void SetFocusProbe(std::function<FocusHolder()> probe) = 0;

    // Every press and release seen since the last call, oldest first; forgets them. Repeats of a
    // held key (auto-repeat) are not reported; keys that have no virtual-key code are left out.
    // The reader traces "key <name>" when it sees a key go down. Never blocks, never throws.
    virtual std::vector<KeyEvent> TakeEvents() = 0;

    // Gives up the keyboard (the close path): afterwards nothing more is read or reported.
    virtual void Release() = 0;
};

}  // namespace lumetra::platform
