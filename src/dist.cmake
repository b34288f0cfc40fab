# The distribution: build/dist laid out as a disc carries it (the programs, the help page, the
# prompts), its signed manifest, and an ISO 9660 image of it ready to burn (build/Lumetra.iso,
# with Joliet and Rock Ridge names, volume label "LUMETRA").

# The help page, named after the player's version; pages of other versions are cleared away.
set(LUMETRA_HELP_FILE ${LUMETRA_DIST_DIR}/Help${LUMETRA_PLAYER_FILE_VERSION}.htm)
file(GLOB _old_help ${LUMETRA_DIST_DIR}/Help*.htm)
list(REMOVE_ITEM _old_help ${LUMETRA_HELP_FILE})
if(_old_help)
    file(REMOVE ${_old_help})
endif()
configure_file(help/Help.htm.in ${LUMETRA_HELP_FILE} @ONLY)
unset(_old_help)

set(_dist_files $<TARGET_FILE:Tarvik> $<TARGET_FILE:Lumetra> $<TARGET_FILE:Velmo>
    ${LUMETRA_HELP_FILE})
foreach(_name IN LISTS LUMETRA_PROMPT_NAMES)
    list(APPEND _dist_files ${LUMETRA_SOUNDS_DIR}/${_name}.mp3)
endforeach()

set(_key_make)
if(NOT LUMETRA_SIGNING_KEY)
    set(_key_make COMMAND lumetra-sign keygen --key ${LUMETRA_SIGNING_KEY_FILE} --if-missing)
endif()
set(LUMETRA_MANIFEST ${LUMETRA_RESOURCE_DIR}/Manifest)
add_custom_command(
    OUTPUT ${LUMETRA_MANIFEST} ${LUMETRA_MANIFEST}.sig
    ${_key_make}
    COMMAND lumetra-sign sign --key ${LUMETRA_SIGNING_KEY_FILE} --root ${LUMETRA_DIST_DIR}
    DEPENDS ${_dist_files} lumetra-sign lumetra_prompts Tarvik Lumetra Velmo
    COMMENT "Signing the distribution in ${LUMETRA_DIST_DIR}"
    VERBATIM)

find_program(LUMETRA_XORRISO xorriso REQUIRED)
set(LUMETRA_ISO ${CMAKE_BINARY_DIR}/Lumetra.iso)
add_custom_command(
    OUTPUT ${LUMETRA_ISO}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${LUMETRA_ISO}
    COMMAND ${LUMETRA_XORRISO} -report_about WARNING -outdev ${LUMETRA_ISO}
            -volid LUMETRA -joliet on -rockridge on -map ${LUMETRA_DIST_DIR} /
    DEPENDS ${LUMETRA_MANIFEST}.sig
    COMMENT "Writing the disc image ${LUMETRA_ISO}"
    VERBATIM)

add_custom_target(lumetra_dist ALL DEPENDS ${LUMETRA_MANIFEST}.sig ${LUMETRA_ISO})
unset(_dist_files)
unset(_key_make)
