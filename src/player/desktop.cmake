# player/desktop: the player's side of desktop control, plain logic on the keys' commands.
add_library(lumetra_player_desktop STATIC player/desktop/DesktopRemote.cpp)
target_link_libraries(lumetra_player_desktop PUBLIC lumetra_player_keys lumetra_player_cycle
    lumetra_player_logic)
lumetra_logic_library(lumetra_player_desktop)
