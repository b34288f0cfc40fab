# The keyboard readers: the key table, evdev through pipes, X11 on an Xvfb of its own with keys
# typed by xdotool, and the window's own keys off screen.
find_package(Qt6 REQUIRED COMPONENTS Test)
lumetra_test(keyboard_test keyboard_test.cpp)
target_link_libraries(keyboard_test PRIVATE lumetra_platform_keyboard lumetra_platform_shell
    Qt6::Test)
