# Tests of the player program: the control cycle on the doubles, the main window in-process with
# the doubles, and the real player processes in the sandbox home.
lumetra_test(cycle_test cycle_test.cpp)
target_link_libraries(cycle_test PRIVATE lumetra_player_cycle lumetra_fakes_media)

find_package(Qt6 REQUIRED COMPONENTS Test)
lumetra_test(player_window_test player_window_test.cpp)
target_link_libraries(player_window_test PRIVATE lumetra_player_window lumetra_fakes_media
    lumetra_fakes_ipc lumetra_fakes_registry Qt6::Test)

# The real player: the programs and the prompts must be built first.
lumetra_test(player_process_test player_process_test.cpp)
target_link_libraries(player_process_test PRIVATE lumetra_identities lumetra_settings
    lumetra_platform_ipc lumetra_platform_sqlite lumetra_platform_drives lumetra_test_udisks2
    PkgConfig::SQLITE)
add_dependencies(player_process_test Lumetra Tarvik lumetra_prompts)

# The self-upgrade on the doubles, with distributions signed by keys of the test's own.
lumetra_test(upgrade_test upgrade_test.cpp)
target_link_libraries(upgrade_test PRIVATE lumetra_player_cycle lumetra_fakes_media
    lumetra_test_dist lumetra_updater_run lumetra_fakes_ipc lumetra_fakes_registry)

# The real player and settings program on a desktop of the test's own (Xvfb, openbox, a session
# bus): who keeps the keyboard focus.
add_library(lumetra_test_desktop OBJECT support/TestDesktop.cpp)
target_link_libraries(lumetra_test_desktop PUBLIC lumetra_test_support lumetra_platform_shell)
find_package(Qt6 REQUIRED COMPONENTS DBus)
lumetra_test(focus_process_test focus_process_test.cpp)
target_link_libraries(focus_process_test PRIVATE lumetra_test_desktop Qt6::DBus)
add_dependencies(focus_process_test Lumetra Tarvik lumetra_prompts)
