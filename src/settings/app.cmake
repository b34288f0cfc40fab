# settings/app: the settings program's window and wiring; adds to the Tarvik target of
# programs.cmake.
target_link_libraries(Tarvik PRIVATE
    lumetra_window_glue
    lumetra_identities
    lumetra_platform_ipc
    Qt6::Widgets)
