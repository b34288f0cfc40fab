# common/settings: the fifteen shared settings and the rules by which both programs read and
# write them (plain C++ against the registry interface).
add_library(lumetra_settings STATIC common/Settings.cpp)
target_link_libraries(lumetra_settings PUBLIC lumetra_text)
lumetra_logic_library(lumetra_settings)
target_link_libraries(lumetra_common INTERFACE lumetra_settings)

# The registry of the user on Linux: the SQLite hive. The only place SQLite appears.
add_library(lumetra_platform_sqlite STATIC platform/linux/SqliteRegistry.cpp)
target_link_libraries(lumetra_platform_sqlite PUBLIC lumetra_platform_api PRIVATE PkgConfig::SQLITE)

# The registry double for tests of the logic.
add_library(lumetra_fakes_registry STATIC platform/fakes/MemoryRegistry.cpp)
target_link_libraries(lumetra_fakes_registry PUBLIC lumetra_platform_api)
lumetra_logic_library(lumetra_fakes_registry)
