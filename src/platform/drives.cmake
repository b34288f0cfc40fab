# platform/drives: the disc drive the player watches, real (optical drives) or virtual (a tray
# folder named by LUMETRA_CDROM).
add_library(lumetra_platform_drives STATIC
    platform/linux/FileUri.cpp
    platform/linux/FirstCdDrive.cpp
    platform/linux/MountInfo.cpp
    platform/linux/OpticalDrive.cpp
    platform/linux/VirtualDrive.cpp)
target_link_libraries(lumetra_platform_drives PUBLIC lumetra_platform_api PRIVATE lumetra_platform_shell PkgConfig::BLKID)
