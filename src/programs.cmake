# The three programs, laid out in build/dist exactly as a distribution disc carries them. Each
# program file carries the product's version stamp (lumetra_stamp_program, common/version.cmake).
add_executable(Tarvik settings/main.cpp)
target_link_libraries(Tarvik PRIVATE lumetra_common)
set_target_properties(Tarvik PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LUMETRA_DIST_DIR})
lumetra_stamp_program(Tarvik
    FILE_VERSION ${LUMETRA_TOOLS_FILE_VERSION}
    ORIGINAL_FILENAME Tarvik)

add_executable(Lumetra player/main.cpp)
target_link_libraries(Lumetra PRIVATE lumetra_common)
set_target_properties(Lumetra PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LUMETRA_RESOURCE_DIR})
lumetra_stamp_program(Lumetra
    FILE_VERSION ${LUMETRA_PLAYER_FILE_VERSION}
    DESCRIPTION "Автоматический MP3-плеер"
    ORIGINAL_FILENAME Lumetra)

add_executable(Velmo updater/main.cpp)
target_link_libraries(Velmo PRIVATE lumetra_common)
set_target_properties(Velmo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LUMETRA_RESOURCE_DIR})
lumetra_stamp_program(Velmo
    FILE_VERSION ${LUMETRA_TOOLS_FILE_VERSION}
    DESCRIPTION "Lumetra_Velmo"
    ORIGINAL_FILENAME Velmo)
