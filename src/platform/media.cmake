# platform/media: the media device interface and its GStreamer implementation.

# What every user of the interface needs, GStreamer-free (the engine and its test doubles).
add_library(lumetra_media_api STATIC platform/MediaDevice.cpp)
target_link_libraries(lumetra_media_api PUBLIC lumetra_platform_api)
lumetra_logic_library(lumetra_media_api)

# The one place GStreamer is used.
add_library(lumetra_platform_gst STATIC platform/linux/GstMediaDevice.cpp)
target_link_libraries(lumetra_platform_gst PUBLIC lumetra_media_api PRIVATE PkgConfig::GST)
