# tests of media: the GStreamer media device on generated MP3, WAV and MIDI files.
lumetra_test(media_test media_test.cpp)
# GLib's main context stands in for the GUI thread's event loop.
target_link_libraries(media_test PRIVATE lumetra_platform_gst lumetra_platform_ipc PkgConfig::GST)

# The second process of the media tests: the leaks tracer and stderr are seen from outside.
add_executable(media_child media_child.cpp)
target_link_libraries(media_child PRIVATE lumetra_platform_gst lumetra_platform_drives
    PkgConfig::GST PkgConfig::CDIO)
add_dependencies(media_test media_child lumetra_test_slow_read)
target_compile_definitions(media_test PRIVATE LUMETRA_MEDIA_CHILD="$<TARGET_FILE:media_child>"
    LUMETRA_TEST_SLOW_READ_LIBRARY="$<TARGET_FILE:lumetra_test_slow_read>")
target_link_libraries(media_test PRIVATE lumetra_platform_shell lumetra_platform_drives
    lumetra_test_pulse)
