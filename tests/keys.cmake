# The player's keys on the doubles: the input-state set, the dispatch table and every command.
lumetra_test(keys_test keys_test.cpp)
target_link_libraries(keys_test PRIVATE lumetra_player_keys lumetra_fakes_media)
