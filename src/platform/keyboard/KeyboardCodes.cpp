#include "platform/keyboard/KeyboardCodes.h"

#include <linux/input-event-codes.h>

#include <array>
#include <utility>

namespace lumetra::platform {
namespace {

struct CodeKey {
    unsigned code;
    VirtualKey key;
};

// clang-format off
constexpr CodeKey kCodeKeys[] = {
    // The main keyboard, row by row.
    {KEY_ESC, vk::Escape},
    {KEY_F1, vk::F(1)}, {KEY_F2, vk::F(2)}, {KEY_F3, vk::F(3)}, {KEY_F4, vk::F(4)},
    {KEY_F5, vk::F(5)}, {KEY_F6, vk::F(6)}, {KEY_F7, vk::F(7)}, {KEY_F8, vk::F(8)},
    {KEY_F9, vk::F(9)}, {KEY_F10, vk::F(10)}, {KEY_F11, vk::F(11)}, {KEY_F12, vk::F(12)},
    {KEY_1, vk::Digit(1)}, {KEY_2, vk::Digit(2)}, {KEY_3, vk::Digit(3)}, {KEY_4, vk::Digit(4)},
    {KEY_5, vk::Digit(5)}, {KEY_6, vk::Digit(6)}, {KEY_7, vk::Digit(7)}, {KEY_8, vk::Digit(8)},
    {KEY_9, vk::Digit(9)}, {KEY_0, vk::Digit(0)},
    {KEY_Q, vk::Letter('Q')}, {KEY_W, vk::Letter('W')}, {KEY_E, vk::Letter('E')},
    {KEY_R, vk::Letter('R')}, {KEY_T, vk::Letter('T')}, {KEY_Y, vk::Letter('Y')},
    {KEY_U, vk::Letter('U')}, {KEY_I, vk::Letter('I')}, {KEY_O, vk::Letter('O')},
    {KEY_P, vk::Letter('P')},
    {KEY_A, vk::Letter('A')}, {KEY_S, vk::Letter('S')}, {KEY_D, vk::Letter('D')},
    {KEY_F, vk::Letter('F')}, {KEY_G, vk::Letter('G')}, {KEY_H, vk::Letter('H')},
    {KEY_J, vk::Letter('J')}, {KEY_K, vk::Letter('K')}, {KEY_L, vk::Letter('L')},
    {KEY_ENTER, vk::Return},
    {KEY_CAPSLOCK, vk::CapsLock},
    {KEY_LEFTSHIFT, vk::Shift},
    {KEY_Z, vk::Letter('Z')}, {KEY_X, vk::Letter('X')}, {KEY_C, vk::Letter('C')},
    {KEY_V, vk::Letter('V')}, {KEY_B, vk::Letter('B')}, {KEY_N, vk::Letter('N')},
    {KEY_M, vk::Letter('M')},
    {KEY_RIGHTSHIFT, vk::Shift},
    {KEY_SPACE, vk::Space},
    // Between the main keyboard and the keypad.
    {KEY_INSERT, vk::Insert}, {KEY_PAGEUP, vk::PageUp}, {KEY_PAGEDOWN, vk::PageDown},
    {KEY_UP, vk::Up}, {KEY_LEFT, vk::Left}, {KEY_DOWN, vk::Down}, {KEY_RIGHT, vk::Right},
    // The keypad: the same codes whatever Num Lock says; its Enter is Enter.
    {KEY_KP7, vk::Numpad(7)}, {KEY_KP8, vk::Numpad(8)}, {KEY_KP9, vk::Numpad(9)},
    {KEY_KPMINUS, vk::Subtract},
    {KEY_KP4, vk::Numpad(4)}, {KEY_KP5, vk::Numpad(5)}, {KEY_KP6, vk::Numpad(6)},
    {KEY_KPPLUS, vk::Add},
    {KEY_KP1, vk::Numpad(1)}, {KEY_KP2, vk::Numpad(2)}, {KEY_KP3, vk::Numpad(3)},
    {KEY_KP0, vk::Numpad(0)}, {KEY_KPDOT, vk::Decimal},
    {KEY_KPENTER, vk::Return},
};
// clang-format on

// Every code above lies below this bound, so the lookup is one index.
constexpr unsigned kCodeLimit = 0x100;

constexpr std::array<VirtualKey, kCodeLimit> MakeLookup() {
    std::array<VirtualKey, kCodeLimit> lookup{};
    for (const CodeKey& entry : kCodeKeys) lookup[entry.code] = entry.key;
    return lookup;
}

constexpr std::array<VirtualKey, kCodeLimit> kLookup = MakeLookup();

}  // namespace

std::optional<VirtualKey> VirtualKeyOfEvdevCode(unsigned code) {
    if (code >= kCodeLimit || kLookup[code] == 0)
        return std::nullopt;
    return kLookup[code];
}

std::optional<VirtualKey> VirtualKeyOfX11Keycode(unsigned keycode) {
    constexpr unsigned kX11Offset = 8;
    if (keycode < kX11Offset)
        return std::nullopt;
    return VirtualKeyOfEvdevCode(keycode - kX11Offset);
}

}  // namespace lumetra::platform
