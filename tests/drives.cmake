# tests of drives: the virtual tray, the real-drive parsers, and the mount tool runner.
lumetra_test(drives_test drives_test.cpp)
target_link_libraries(drives_test PRIVATE lumetra_platform_drives)
