# platform/shell: starting programs and documents, and switching the machine off.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# Also the bounded run of a helper tool, which the drives use to mount a disc.
add_library(lumetra_platform_shell STATIC platform/linux/Shell.cpp platform/linux/Power.cpp
    platform/linux/RunTool.cpp)
target_link_libraries(lumetra_platform_shell PUBLIC lumetra_platform_api PRIVATE PkgConfig::GIO)
