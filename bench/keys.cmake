# The delay from a key press to its command in the real player, against one control tick. A
# program of its own: it starts the player on an X server and prints "ratio key_to_command <x>".
add_executable(key_to_command_bench ${CMAKE_CURRENT_LIST_DIR}/key_to_command_bench.cpp)
target_link_libraries(key_to_command_bench PRIVATE lumetra_test_keyed_player lumetra_test_support)
add_dependencies(key_to_command_bench Lumetra lumetra_prompts)
