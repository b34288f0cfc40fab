# tests of version: the stamp scan, the extension test, the block builder and reader, and the
# stamps the build puts into the three programs.
lumetra_test(version_test version_test.cpp)
target_link_libraries(version_test PRIVATE lumetra_version)
target_compile_definitions(version_test PRIVATE LUMETRA_STAMP_TOOL="$<TARGET_FILE:lumetra-stamp>")
add_dependencies(version_test Tarvik Lumetra Velmo lumetra-stamp)
