# Desktop control: the MPRIS2 service on a private session bus (dbus-run-session), and the
# player's side of it on the doubles.
find_package(Qt6 REQUIRED COMPONENTS DBus)
lumetra_test(desktop_control_test desktop_control_test.cpp)
target_link_libraries(desktop_control_test PRIVATE lumetra_platform_mpris Qt6::DBus)
set_target_properties(desktop_control_test PROPERTIES AUTOMOC ON)

lumetra_test(desktop_remote_test desktop_remote_test.cpp)
target_link_libraries(desktop_remote_test PRIVATE lumetra_player_desktop lumetra_fakes_media)
