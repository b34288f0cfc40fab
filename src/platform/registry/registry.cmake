# platform/registry: the per-user registry, its SQLite hive and its in-memory double.

# The registry of the user on Linux: the SQLite hive. The only place SQLite appears.
add_library(lumetra_platform_sqlite STATIC platform/registry/SqliteRegistry.cpp)
target_link_libraries(lumetra_platform_sqlite PUBLIC lumetra_platform_api PRIVATE PkgConfig::SQLITE)

# The registry double for tests of the logic.
add_library(lumetra_fakes_registry STATIC platform/registry/MemoryRegistry.cpp)
target_link_libraries(lumetra_fakes_registry PUBLIC lumetra_platform_api)
lumetra_logic_library(lumetra_fakes_registry)
