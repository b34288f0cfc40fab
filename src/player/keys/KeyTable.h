#pragma once
// The player's key table: 36 input states, each bound to up to three keys (virtual-key codes,
// by the position of the key). The table is data, kept here once; the readers name keys with the
// same codes (platform/keyboard/Keyboard.h).

#include <array>
#include <cstddef>

#include "platform/keyboard/Keyboard.h"

namespace lumetra::player::keys {

using platform::VirtualKey;

inline constexpr std::size_t kStateCount = 36;
inline constexpr std::size_t kKeysPerState = 3;

// The input states the player binds. The digits 1 to 9 are DigitOne + (n - 1), digit 0 has a
// state of its own after them.
enum InputState : int {
    FirstTrackKey = 0,  // Up, keypad 8
    LastTrackKey = 1,   // Down, keypad 2
    PreviousKey = 2,    // Left, keypad 4
    NextKey = 3,        // Right, keypad 6
    DigitOne = 4,       // 4 to 12: the main keyboard's 1 to 9
    DigitZero = 13,
    EnterKey = 14,
    SpaceKey = 15,
    ShiftKey = 16,
    ZKey = 17,
    XKey = 18,
    F8Key = 19,
    VolumeUpKey = 20,    // keypad +
    VolumeDownKey = 21,  // keypad -
    PageUpKey = 22,
    PageDownKey = 23,
    TKey = 24,
    SKey = 25,
    EKey = 26,
    AKey = 27,
    NKey = 28,
    CKey = 29,
    ShuffleKey = 30,  // keypad 0 / Ins
    SortKey = 31,     // keypad . / Del
    SayKey = 32,      // keypad 5
    EscapeKey = 35,
};

// The state of digit `n` (0 to 9) of the main keyboard.
constexpr InputState DigitState(int n) {
    return n == 0 ? DigitZero : static_cast<InputState>(DigitOne + n - 1);
}

// Record i lists the keys of state i; 0 means no key.
using KeyTable = std::array<std::array<VirtualKey, kKeysPerState>, kStateCount>;

// The player's bindings.
const KeyTable& PlayerKeyTable();

}  // namespace lumetra::player::keys
