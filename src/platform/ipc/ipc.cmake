# platform/ipc: instance locks and the window bus by which our programs find and signal each other.

# Instance locks (flock) and the window bus (Unix sockets) on Linux.
add_library(lumetra_platform_ipc STATIC
    platform/ipc/RuntimeFolder.cpp
    platform/ipc/FlockInstanceLock.cpp
    platform/ipc/UnixSocket.cpp
    platform/ipc/UnixWindowBus.cpp)
target_link_libraries(lumetra_platform_ipc PUBLIC lumetra_platform_api)

# The in-memory doubles of both, for tests of the logic.
add_library(lumetra_fakes_ipc STATIC
    platform/ipc/FakeInstanceLock.cpp
    platform/ipc/FakeWindowBus.cpp)
target_link_libraries(lumetra_fakes_ipc PUBLIC lumetra_platform_api)
lumetra_logic_library(lumetra_fakes_ipc)
