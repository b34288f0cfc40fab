# tests of media: the GStreamer media device on generated MP3, WAV and MIDI files.
lumetra_test(media_test media_test.cpp)
# GLib's main context stands in for the GUI thread's event loop.
target_link_libraries(media_test PRIVATE lumetra_platform_gst PkgConfig::GST)
