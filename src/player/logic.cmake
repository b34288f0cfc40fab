# player/logic: the media engine (track catalogue and playback) and the orders of the track list.
add_library(lumetra_player_logic STATIC
    player/logic/Catalogue.cpp
    player/logic/DistributionChecks.cpp
    player/logic/EnginePlaces.cpp
    player/logic/EngineSettings.cpp
    player/logic/MainMedi.cpp
    player/logic/NowPlaying.cpp
    player/logic/ResumePlaces.cpp
    player/logic/TrackOrder.cpp
    player/logic/Upgrade.cpp)
target_link_libraries(lumetra_player_logic PUBLIC lumetra_common lumetra_manifest lumetra_platform_api
    lumetra_platform_files)
lumetra_logic_library(lumetra_player_logic)
