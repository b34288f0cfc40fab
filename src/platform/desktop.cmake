# platform/desktop: desktop control over the session bus (MPRIS2), the one place Qt D-Bus is used.
find_package(Qt6 REQUIRED COMPONENTS DBus)
add_library(lumetra_platform_mpris STATIC platform/linux/MprisService.cpp)
# The drives' library holds the file URIs.
target_link_libraries(lumetra_platform_mpris PUBLIC lumetra_platform_api
    PRIVATE lumetra_platform_drives Qt6::DBus)
set_target_properties(lumetra_platform_mpris PROPERTIES AUTOMOC ON)
