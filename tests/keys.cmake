# The player's keys on the doubles: the input-state set, the dispatch table and every command.
lumetra_test(keys_test keys_test.cpp)
target_link_libraries(keys_test PRIVATE lumetra_player_keys lumetra_fakes_media)

# The real player steered with xdotool on an X server of its own (shared with the benchmark).
add_library(lumetra_test_keyed_player OBJECT support/KeyedPlayer.cpp)
target_link_libraries(lumetra_test_keyed_player PUBLIC lumetra_test_support lumetra_settings
    lumetra_platform_sqlite lumetra_platform_shell)

# A bus client in the test's own process, for answers whose time counts.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(lumetra_test_bus_client OBJECT support/BusClient.cpp)
target_include_directories(lumetra_test_bus_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(lumetra_test_bus_client PUBLIC PkgConfig::GIO)

lumetra_test(keys_process_test keys_process_test.cpp)
target_link_libraries(keys_process_test PRIVATE lumetra_test_keyed_player lumetra_test_bus_client
    lumetra_test_pulse)
add_dependencies(keys_process_test Lumetra lumetra_prompts)

# Keypad 5 through a speech-dispatcher of the test's own.
lumetra_test(speech_process_test speech_process_test.cpp)
target_link_libraries(speech_process_test PRIVATE lumetra_test_keyed_player)
add_dependencies(speech_process_test Lumetra lumetra_prompts)
