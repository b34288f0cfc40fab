# player/keys: the key table, the input-state set, the dispatch and the keypad commands (plain
# logic on the engine and the control cycle).
add_library(lumetra_player_keys STATIC
    player/keys/InputStates.cpp
    player/keys/KeyCommands.cpp
    player/keys/KeyControl.cpp
    player/keys/KeyDispatch.cpp
    player/keys/KeyTable.cpp)
target_link_libraries(lumetra_player_keys PUBLIC lumetra_player_cycle lumetra_player_logic)
lumetra_logic_library(lumetra_player_keys)
