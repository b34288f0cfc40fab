# Tests of the settings program: its rules without a window, its window in-process off screen
# with the doubles and the real install copy, and the real program in a sandbox home.
lumetra_test(tarvik_logic_test tarvik_logic_test.cpp)
target_link_libraries(tarvik_logic_test PRIVATE lumetra_tarvik_logic)

find_package(Qt6 REQUIRED COMPONENTS Test)
lumetra_test(tarvik_window_test tarvik_window_test.cpp)
target_link_libraries(tarvik_window_test PRIVATE lumetra_tarvik_window lumetra_fakes_ipc
    lumetra_fakes_registry lumetra_platform_ipc lumetra_platform_shell Qt6::Test)
add_dependencies(tarvik_window_test Lumetra)

# The real settings program and player: the programs must be built first.
lumetra_test(tarvik_process_test tarvik_process_test.cpp)
target_link_libraries(tarvik_process_test PRIVATE lumetra_tarvik_logic lumetra_settings
    lumetra_manifest lumetra_platform_ipc lumetra_platform_sqlite)
# A distribution changed by a test is signed again with the build's key (see
# src/common/install.cmake).
if(LUMETRA_SIGNING_KEY)
    set(_tarvik_signing_key ${LUMETRA_SIGNING_KEY})
else()
    set(_tarvik_signing_key ${CMAKE_BINARY_DIR}/signing/development.key)
endif()
target_compile_definitions(tarvik_process_test PRIVATE
    LUMETRA_TEST_SIGNING_KEY="${_tarvik_signing_key}")
add_dependencies(tarvik_process_test Lumetra Tarvik Velmo lumetra_prompts)

# The settings program read by the real screen reader (Orca) on a desktop of the test's own; a
# slow disc (lumetra_test_slow_read) holds the distribution's files.
lumetra_test(orca_process_test orca_process_test.cpp)
target_link_libraries(orca_process_test PRIVATE lumetra_test_desktop)
target_compile_definitions(orca_process_test PRIVATE
    LUMETRA_TEST_SLOW_READ_LIBRARY="$<TARGET_FILE:lumetra_test_slow_read>")
add_dependencies(orca_process_test Lumetra Tarvik lumetra_prompts lumetra_dist lumetra_test_slow_read)
