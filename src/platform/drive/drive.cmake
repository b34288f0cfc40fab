# platform/drive: the drive the player watches: real optical drives or a virtual one (a tray
# folder named by LUMETRA_CDROM), the table of contents of an audio CD through libcdio, and beside
# them the removable drives udisks2 reports, combined into one drive that plays one medium at a
# time.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(lumetra_platform_drives STATIC
    platform/drive/CdToc.cpp
    platform/drive/CombinedDrive.cpp
    platform/drive/CueSheet.cpp
    platform/drive/FirstCdDrive.cpp
    platform/drive/MountInfo.cpp
    platform/drive/OpticalDrive.cpp
    platform/drive/UDisks2Drives.cpp
    platform/drive/VirtualDrive.cpp)
target_link_libraries(lumetra_platform_drives PUBLIC lumetra_platform_api
    PRIVATE lumetra_platform_files lumetra_platform_shell PkgConfig::BLKID PkgConfig::CDIO
    PkgConfig::GIO)
