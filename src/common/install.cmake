# common/install: the signed manifest of a distribution and the copy of a distribution into the
# installation (plain C++; the file operations themselves live in the platform's file copy).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Staged copies that replace a file in one rename, on Linux.
add_library(lumetra_platform_copy STATIC platform/linux/FileCopy.cpp)
target_link_libraries(lumetra_platform_copy PUBLIC lumetra_platform_api)

add_library(lumetra_manifest STATIC common/Manifest.cpp)
target_link_libraries(lumetra_manifest PUBLIC lumetra_identities lumetra_version
    PRIVATE PkgConfig::SODIUM)
lumetra_logic_library(lumetra_manifest)

add_library(lumetra_install STATIC common/InstallFiles.cpp)
target_link_libraries(lumetra_install PUBLIC lumetra_manifest lumetra_identities
    lumetra_platform_copy)
lumetra_logic_library(lumetra_install)
target_link_libraries(lumetra_common INTERFACE lumetra_install)
