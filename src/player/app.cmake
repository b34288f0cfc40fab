# player/app: the player's window and wiring; adds to the Lumetra target of programs.cmake

# The control cycle: the player's periodic tick, plain logic on the engine.
add_library(lumetra_player_cycle STATIC player/cycle/ControlCycle.cpp)
target_link_libraries(lumetra_player_cycle PUBLIC lumetra_player_logic)
lumetra_logic_library(lumetra_player_cycle)

# The player's main window.
add_library(lumetra_player_window STATIC player/LumetraForm.cpp player/TrackListModel.cpp)
target_link_libraries(lumetra_player_window PUBLIC
    lumetra_player_cycle
    lumetra_player_desktop
    lumetra_player_keys
    lumetra_player_logic
    lumetra_builtin_key
    lumetra_window_glue
    lumetra_identities
    lumetra_install
    lumetra_settings
    lumetra_version
    Qt6::Widgets)

target_link_libraries(Lumetra PRIVATE
    lumetra_player_window
    lumetra_platform_ipc
    lumetra_platform_sqlite
    lumetra_platform_drives
    lumetra_platform_gst
    lumetra_platform_icu
    lumetra_platform_keyboard
    lumetra_platform_shell
    lumetra_platform_mpris
    lumetra_platform_foreground
    lumetra_platform_speech)
