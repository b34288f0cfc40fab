# common/settings: the shared settings and the rules by which both programs read and
# write them (plain C++ against the registry interface).
add_library(lumetra_settings STATIC common/Settings.cpp)
target_link_libraries(lumetra_settings PUBLIC lumetra_text)
lumetra_logic_library(lumetra_settings)
target_link_libraries(lumetra_common INTERFACE lumetra_settings)

# Writes to the settings store on a thread of their own, so that a program's window never waits
# for another program that holds the store.
find_package(Threads REQUIRED)
add_library(lumetra_store_writer STATIC common/StoreWriter.cpp)
target_link_libraries(lumetra_store_writer PUBLIC lumetra_platform_api Threads::Threads)
lumetra_logic_library(lumetra_store_writer)
target_link_libraries(lumetra_common INTERFACE lumetra_store_writer)
