# app: Qt glue that every program window needs: its place on the window bus, bringing a window to
# the front and the session-end signals. Shared by the player and the settings program.
add_library(lumetra_window_glue STATIC app/WindowGlue.cpp app/Accessibility.cpp)
target_link_libraries(lumetra_window_glue PUBLIC lumetra_platform_api Qt6::Widgets)
