# Distributions made on the spot by tests (stamped stand-ins, signed by keys of the tests' own).
add_library(lumetra_test_dist OBJECT support/Distribution.cpp)
target_link_libraries(lumetra_test_dist PUBLIC lumetra_test_support lumetra_manifest
    lumetra_identities lumetra_version)

# The copy of a distribution into the installation, and the signed manifest.
lumetra_test(install_test install_test.cpp)
target_link_libraries(install_test PRIVATE lumetra_test_dist lumetra_install)

lumetra_test(manifest_test manifest_test.cpp)
target_link_libraries(manifest_test PRIVATE lumetra_test_dist lumetra_manifest)

# The built distribution, its signature with the built-in key and its disc image.
lumetra_test(dist_test dist_test.cpp)
target_link_libraries(dist_test PRIVATE lumetra_manifest lumetra_builtin_key lumetra_identities)
add_dependencies(dist_test lumetra_dist)

# The self-upgrade end to end: the real player, the disc's updater and the installed player
# again, in the sandbox home with a virtual drive or a udisks2 double's stick.
# The intruder is what a writer with access to the medium puts into the disc's updater.
add_executable(lumetra_test_intruder support/intruder.c)
lumetra_test(update_e2e_test update_e2e_test.cpp)
target_link_libraries(update_e2e_test PRIVATE lumetra_install lumetra_manifest lumetra_identities
    lumetra_platform_ipc lumetra_test_udisks2)
target_compile_definitions(update_e2e_test PRIVATE
    LUMETRA_SIGNING_KEY_FILE="${LUMETRA_SIGNING_KEY_FILE}"
    LUMETRA_TEST_INTRUDER="$<TARGET_FILE:lumetra_test_intruder>")
add_dependencies(update_e2e_test lumetra_dist lumetra_test_intruder)

# The updater's run on the doubles.
lumetra_test(updater_test updater_test.cpp)
target_link_libraries(updater_test PRIVATE lumetra_updater_run lumetra_test_dist lumetra_fakes_ipc
    lumetra_fakes_registry)
