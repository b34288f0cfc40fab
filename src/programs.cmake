# The three programs, laid out in build/dist exactly as a distribution disc carries them.
add_executable(Tarvik settings/main.cpp)
target_link_libraries(Tarvik PRIVATE lumetra_common)
set_target_properties(Tarvik PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LUMETRA_DIST_DIR})

add_executable(Lumetra player/main.cpp)
target_link_libraries(Lumetra PRIVATE lumetra_common)
set_target_properties(Lumetra PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LUMETRA_RESOURCE_DIR})

add_executable(Velmo updater/main.cpp)
target_link_libraries(Velmo PRIVATE lumetra_common)
set_target_properties(Velmo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LUMETRA_RESOURCE_DIR})
