# platform/media: the media device interface and its GStreamer implementation.

# What every user of the interface needs, GStreamer-free (the engine and its test doubles).
add_library(lumetra_media_api STATIC platform/media/MediaDevice.cpp)
target_link_libraries(lumetra_media_api PUBLIC lumetra_platform_api)
lumetra_logic_library(lumetra_media_api)

# The one place GStreamer is used.
add_library(lumetra_platform_gst STATIC platform/media/GstMediaDevice.cpp
    platform/media/PipeWireSocket.cpp)
target_link_libraries(lumetra_platform_gst PUBLIC lumetra_media_api
    PRIVATE lumetra_platform_ipc PkgConfig::GST PkgConfig::CDIO)

# The media device's double, for tests of the logic.
add_library(lumetra_fakes_media STATIC platform/media/FakeMediaDevice.cpp)
target_link_libraries(lumetra_fakes_media PUBLIC lumetra_platform_api)
lumetra_logic_library(lumetra_fakes_media)
