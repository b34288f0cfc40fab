# Desktop control: the MPRIS2 service on a private session bus (dbus-run-session).
find_package(Qt6 REQUIRED COMPONENTS DBus)
lumetra_test(desktop_control_test desktop_control_test.cpp support/SessionBus.cpp)
target_link_libraries(desktop_control_test PRIVATE lumetra_platform_mpris Qt6::DBus)
set_target_properties(desktop_control_test PROPERTIES AUTOMOC ON)
