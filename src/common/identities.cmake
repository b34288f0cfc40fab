# common/identities: the names, messages and paths by which the programs find and signal each
# other, the single-instance start and the program file table (plain C++ against the instance
# lock and window bus interfaces).
add_library(lumetra_identities STATIC common/Identities.cpp)
target_link_libraries(lumetra_identities PUBLIC lumetra_text lumetra_version)
lumetra_logic_library(lumetra_identities)
target_link_libraries(lumetra_common INTERFACE lumetra_identities)

# Instance locks (flock) and the window bus (Unix sockets) on Linux.
add_library(lumetra_platform_ipc STATIC
    platform/linux/RuntimeFolder.cpp
    platform/linux/FlockInstanceLock.cpp
    platform/linux/UnixWindowBus.cpp)
target_link_libraries(lumetra_platform_ipc PUBLIC lumetra_platform_api)

# The in-memory doubles of both, for tests of the logic.
add_library(lumetra_fakes_ipc STATIC
    platform/fakes/FakeInstanceLock.cpp
    platform/fakes/FakeWindowBus.cpp)
target_link_libraries(lumetra_fakes_ipc PUBLIC lumetra_platform_api)
lumetra_logic_library(lumetra_fakes_ipc)
