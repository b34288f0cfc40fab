# common/install: the signed manifest of a distribution and the copy of a distribution into the
# installation (plain C++; the file operations themselves live in the platform's file copy).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(lumetra_manifest STATIC common/Manifest.cpp)
target_link_libraries(lumetra_manifest PUBLIC lumetra_identities lumetra_version lumetra_platform_copy
    PRIVATE PkgConfig::SODIUM)
lumetra_logic_library(lumetra_manifest)

add_library(lumetra_install STATIC common/InstallFiles.cpp)
target_link_libraries(lumetra_install PUBLIC lumetra_manifest lumetra_identities
    lumetra_platform_copy)
lumetra_logic_library(lumetra_install)
target_link_libraries(lumetra_common INTERFACE lumetra_install)

# The signing key of distributions. Without one the build makes a development key pair of its
# own under the build folder (never part of the sources), so that every build signs its own
# distribution. The key's public half is built into the programs.
set(LUMETRA_SIGNING_KEY "" CACHE FILEPATH
    "Secret signing key of distributions (made by lumetra-sign keygen); empty: a development key")
if(LUMETRA_SIGNING_KEY)
    set(LUMETRA_SIGNING_KEY_FILE ${LUMETRA_SIGNING_KEY} CACHE INTERNAL "the signing key in use")
    set(_key_make)
    set(_key_depends ${LUMETRA_SIGNING_KEY})
else()
    set(LUMETRA_SIGNING_KEY_FILE ${CMAKE_BINARY_DIR}/signing/development.key
        CACHE INTERNAL "the signing key in use")
    set(_key_make COMMAND lumetra-sign keygen --key ${LUMETRA_SIGNING_KEY_FILE} --if-missing)
    set(_key_depends)
endif()

add_executable(lumetra-sign ${PROJECT_SOURCE_DIR}/tools/lumetra_sign.cpp)
target_link_libraries(lumetra-sign PRIVATE lumetra_manifest)

set(_key_header ${CMAKE_CURRENT_BINARY_DIR}/generated/common/DistributionKey.h)
add_custom_command(
    OUTPUT ${_key_header}
    ${_key_make}
    COMMAND lumetra-sign public-header --key ${LUMETRA_SIGNING_KEY_FILE} --output ${_key_header}
    DEPENDS lumetra-sign ${_key_depends}
    COMMENT "Building the public signing key into the programs"
    VERBATIM)
add_library(lumetra_builtin_key STATIC common/BuiltInKey.cpp ${_key_header})
target_include_directories(lumetra_builtin_key PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(lumetra_builtin_key PUBLIC lumetra_manifest)
unset(_key_header)
unset(_key_make)
unset(_key_depends)
