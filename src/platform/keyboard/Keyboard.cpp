#include "platform/keyboard/Keyboard.h"

#include <array>
#include <cstdio>
#include <string>

namespace lumetra::platform {
namespace {

// Names of every code the player binds, and of their neighbours in the same groups; every other
// code below 0x100 is named "VK_xx".
std::array<std::string, 0x100> MakeNames() {
    std::array<std::string, 0x100> names;
    for (VirtualKey key = 0; key < names.size(); ++key) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "VK_%02X", static_cast<unsigned>(key));
        names[key] = hex;
    }
    names[vk::Return] = "Return";
    names[vk::Shift] = "Shift";
    names[vk::CapsLock] = "CapsLock";
    names[vk::Insert] = "Insert";
    names[vk::Escape] = "Escape";
    names[vk::Space] = "Space";
    names[vk::PageUp] = "PageUp";
    names[vk::PageDown] = "PageDown";
    names[vk::Left] = "Left";
    names[vk::Up] = "Up";
    names[vk::Right] = "Right";
    names[vk::Down] = "Down";
    names[vk::Add] = "Add";
    names[vk::Subtract] = "Subtract";
    names[vk::Decimal] = "Decimal";
    for (int n = 0; n <= 9; ++n) {
        names[vk::Digit(n)] = std::to_string(n);
        names[vk::Numpad(n)] = "Numpad" + std::to_string(n);
    }
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        names[vk::Letter(letter)] = std::string(1, letter);
    for (int n = 1; n <= 12; ++n) names[vk::F(n)] = "F" + std::to_string(n);
    return names;
}

}  // namespace

std::string_view VirtualKeyName(VirtualKey key) {
    static const std::array<std::string, 0x100> names = MakeNames();
    if (key < names.size())
        return names[key];
    return "VK_??";
}

}  // namespace lumetra::platform
