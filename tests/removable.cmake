# Removable drives: the udisks2 double on a private system bus (python3-dbusmock), the udisks2
# watcher against it, and the drive that plays one medium at a time.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(lumetra_test_udisks2 OBJECT support/UDisks2Double.cpp)
target_link_libraries(lumetra_test_udisks2 PUBLIC lumetra_test_support PRIVATE PkgConfig::GIO)

lumetra_test(removable_drives_test removable_drives_test.cpp)
target_link_libraries(removable_drives_test PRIVATE lumetra_platform_drives lumetra_test_udisks2)
