# player/logic: the media engine (track catalogue and playback) and the orders of the track list.
add_library(lumetra_player_logic STATIC
    player/logic/Catalogue.cpp
    player/logic/EngineSettings.cpp
    player/logic/MainMedi.cpp
    player/logic/TrackOrder.cpp
    player/logic/Upgrade.cpp)
target_link_libraries(lumetra_player_logic PUBLIC lumetra_common lumetra_manifest lumetra_platform_api
    lumetra_platform_files)
lumetra_logic_library(lumetra_player_logic)

# Folder listings for the disc scan, straight from the kernel.
add_library(lumetra_platform_files STATIC platform/linux/FolderListing.cpp)
target_link_libraries(lumetra_platform_files PUBLIC lumetra_platform_api)

# The order of the user's locale over ICU: the only place ICU appears.
add_library(lumetra_platform_icu STATIC platform/linux/IcuCollator.cpp)
target_link_libraries(lumetra_platform_icu PUBLIC lumetra_platform_api PRIVATE PkgConfig::ICU)

# Doubles of the media device, the disc drive, the collator and the engine's window, for tests
# of the logic.
add_library(lumetra_fakes_media STATIC platform/fakes/FakeMediaDevice.cpp)
target_link_libraries(lumetra_fakes_media PUBLIC lumetra_platform_api)
lumetra_logic_library(lumetra_fakes_media)
