#include "platform/linux/KeyboardCodes.h"

#include <linux/input-event-codes.h>

#include <array>
#include <utility>

namespace lumetra::platform {
namespace {

struct CodeKey {
    unsigned code;
    VirtualKey key;
};

constexpr VirtualKey Letter(char letter) {
    return vk::LetterA + static_cast<VirtualKey>(letter - 'A');
}

constexpr CodeKey kCodeKeys[] = {
    {KEY_ESC, vk::Escape},
    {KEY_1, vk::Digit0 + 1},
    {KEY_2, vk::Digit0 + 2},
    {KEY_3, vk::Digit0 + 3},
    {KEY_4, vk::Digit0 + 4},
    {KEY_5, vk::Digit0 + 5},
    {KEY_6, vk::Digit0 + 6},
    {KEY_7, vk::Digit0 + 7},
    {KEY_8, vk::Digit0 + 8},
    {KEY_9, vk::Digit0 + 9},
    {KEY_0, vk::Digit0},
    {KEY_Q, Letter('Q')},
    {KEY_W, Letter('W')},
    {KEY_E, Letter('E')},
    {KEY_R, Letter('R')},
    {KEY_T, Letter('T')},
    {KEY_Y, Letter('Y')},
    {KEY_U, Letter('U')},
    {KEY_I, Letter('I')},
    {KEY_O, Letter('O')},
    {KEY_P, Letter('P')},
    {KEY_A, Letter('A')},
    {KEY_S, Letter('S')},
    {KEY_D, Letter('D')},
    {KEY_F, Letter('F')},
    {KEY_G, Letter('G')},
    {KEY_H, Letter('H')},
    {KEY_J, Letter('J')},
    {KEY_K, Letter('K')},
    {KEY_L, Letter('L')},
    {KEY_Z, Letter('Z')},
    {KEY_X, Letter('X')},
    {KEY_C, Letter('C')},
    {KEY_V, Letter('V')},
    {KEY_B, Letter('B')},
    {KEY_N, Letter('N')},
    {KEY_M, Letter('M')},
    {KEY_ENTER, vk::Return},
    {KEY_KPENTER, vk::Return},
    {KEY_LEFTSHIFT, vk::Shift},
    {KEY_RIGHTSHIFT, vk::Shift},
    {KEY_SPACE, vk::Space},
    {KEY_F1, vk::F1},
    {KEY_F2, vk::F1 + 1},
    {KEY_F3, vk::F1 + 2},
    {KEY_F4, vk::F1 + 3},
    {KEY_F5, vk::F1 + 4},
    {KEY_F6, vk::F1 + 5},
    {KEY_F7, vk::F1 + 6},
    {KEY_F8, vk::F1 + 7},
    {KEY_F9, vk::F1 + 8},
    {KEY_F10, vk::F1 + 9},
    {KEY_F11, vk::F1 + 10},
    {KEY_F12, vk::F1 + 11},
    {KEY_KP0, vk::Numpad0},
    {KEY_KP1, vk::Numpad0 + 1},
    {KEY_KP2, vk::Numpad0 + 2},
    {KEY_KP3, vk::Numpad0 + 3},
    {KEY_KP4, vk::Numpad0 + 4},
    {KEY_KP5, vk::Numpad0 + 5},
    {KEY_KP6, vk::Numpad0 + 6},
    {KEY_KP7, vk::Numpad0 + 7},
    {KEY_KP8, vk::Numpad0 + 8},
    {KEY_KP9, vk::Numpad0 + 9},
    {KEY_KPPLUS, vk::Add},
    {KEY_KPMINUS, vk::Subtract},
    {KEY_KPDOT, vk::Decimal},
    {KEY_UP, vk::Up},
    {KEY_DOWN, vk::Down},
    {KEY_LEFT, vk::Left},
    {KEY_RIGHT, vk::Right},
    {KEY_PAGEUP, vk::PageUp},
    {KEY_PAGEDOWN, vk::PageDown},
};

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
