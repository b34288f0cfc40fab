# updater: the updater's run (plain logic on the platform interfaces) and its program.
add_library(lumetra_updater_run STATIC updater/UpdaterRun.cpp)
target_link_libraries(lumetra_updater_run PUBLIC lumetra_install lumetra_identities)
lumetra_logic_library(lumetra_updater_run)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(Velmo PRIVATE
    lumetra_updater_run
    lumetra_builtin_key
    lumetra_platform_ipc
    lumetra_platform_sqlite
    lumetra_platform_gst
    lumetra_platform_shell
    PkgConfig::GLIB)
