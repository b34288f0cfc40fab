# platform/drive: the disc drive the player watches, real (optical drives) or virtual (a tray
# folder named by LUMETRA_CDROM); the table of contents of an audio CD through libcdio.
add_library(lumetra_platform_drives STATIC
    platform/drive/CdToc.cpp
    platform/drive/FirstCdDrive.cpp
    platform/drive/MountInfo.cpp
    platform/drive/OpticalDrive.cpp
    platform/drive/VirtualDrive.cpp)
target_link_libraries(lumetra_platform_drives PUBLIC lumetra_platform_api
    PRIVATE lumetra_platform_files lumetra_platform_shell PkgConfig::BLKID PkgConfig::CDIO)
