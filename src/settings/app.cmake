# settings/app: the settings program's window and wiring; adds to the Tarvik target of
# programs.cmake.

# The settings program's rules (plain C++): the autostart entry, the installation's state and
# its install, update and removal, the input rules of the window's fields.
add_library(lumetra_tarvik_logic STATIC
    settings/logic/Autostart.cpp
    settings/logic/Installation.cpp
    settings/logic/FieldRules.cpp)
target_link_libraries(lumetra_tarvik_logic PUBLIC lumetra_identities lumetra_settings
    lumetra_install)
lumetra_logic_library(lumetra_tarvik_logic)

# The settings window; its install copy runs on a thread of its own.
find_package(Threads REQUIRED)
add_library(lumetra_tarvik_window STATIC settings/TarvikForm.cpp)
target_link_libraries(lumetra_tarvik_window PUBLIC
    Threads::Threads
    lumetra_tarvik_logic
    lumetra_window_glue
    lumetra_identities
    lumetra_settings
    lumetra_version
    Qt6::Widgets)

target_link_libraries(Tarvik PRIVATE
    lumetra_tarvik_window
    lumetra_builtin_key
    lumetra_platform_ipc
    lumetra_platform_sqlite
    lumetra_platform_shell
    Qt6::Widgets)
