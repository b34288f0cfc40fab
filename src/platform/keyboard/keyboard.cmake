# platform/keyboard: the Linux keyboard readers (X11 raw events, evdev, the window's own keys) and
# the choice among them. VirtualKeyName lives in lumetra_platform_api, which every layer links.
pkg_check_modules(X11_XI REQUIRED IMPORTED_TARGET x11 xi)
add_library(lumetra_platform_keyboard STATIC
    platform/keyboard/KeyboardCodes.cpp
    platform/keyboard/KeyboardReaderBase.cpp
    platform/keyboard/X11Keyboard.cpp
    platform/keyboard/EvdevKeyboard.cpp
    platform/keyboard/WindowKeyboard.cpp
    platform/keyboard/KeyboardReaders.cpp)
target_link_libraries(lumetra_platform_keyboard PUBLIC lumetra_platform_api Qt6::Widgets
    PRIVATE PkgConfig::X11_XI)
