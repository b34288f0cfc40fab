# The delay from a key press to its command in the real player, against one control tick. A
# program of its own: it starts the player on an X server and prints "ratio key_to_command <x>".
add_executable(key_to_command_bench ${CMAKE_CURRENT_LIST_DIR}/key_to_command_bench.cpp)
target_link_libraries(key_to_command_bench PRIVATE lumetra_test_keyed_player lumetra_test_support)
add_dependencies(key_to_command_bench Lumetra lumetra_prompts)

# The CPU of the player playing an MP3 through a sound server of its own, against gst-play-1.0 on
# the same file and server. A program of its own: it prints "ratio playback_cpu <x>".
add_executable(playback_cpu_bench ${CMAKE_CURRENT_LIST_DIR}/playback_cpu_bench.cpp)
target_link_libraries(playback_cpu_bench PRIVATE lumetra_test_keyed_player lumetra_test_pulse
    lumetra_test_support)
add_dependencies(playback_cpu_bench Lumetra lumetra_prompts)
