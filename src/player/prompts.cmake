# The spoken prompts, made at build time from the texts in player/prompts.tsv into the
# distribution's Resource/Sounds folder: one MP3 per line of the texts file.
set(LUMETRA_PROMPT_TEXTS ${CMAKE_CURRENT_SOURCE_DIR}/player/prompts.tsv)
set(LUMETRA_PROMPT_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/make-prompts)
set(LUMETRA_SOUNDS_DIR ${LUMETRA_RESOURCE_DIR}/Sounds)

# The names decide the outputs, so a changed texts file reconfigures as well as rebuilds.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LUMETRA_PROMPT_TEXTS})
file(STRINGS ${LUMETRA_PROMPT_TEXTS} _prompt_lines ENCODING UTF-8)
set(LUMETRA_PROMPT_NAMES)
set(_prompt_files)
foreach(_line IN LISTS _prompt_lines)
    if(_line MATCHES "^([A-Za-z0-9_]+)\t")
        list(APPEND LUMETRA_PROMPT_NAMES ${CMAKE_MATCH_1})
        list(APPEND _prompt_files ${LUMETRA_SOUNDS_DIR}/${CMAKE_MATCH_1}.mp3)
    endif()
endforeach()
if(NOT LUMETRA_PROMPT_NAMES)
    message(FATAL_ERROR "no prompt in ${LUMETRA_PROMPT_TEXTS}")
endif()

add_custom_command(
    OUTPUT ${_prompt_files}
    COMMAND bash ${LUMETRA_PROMPT_SCRIPT} ${LUMETRA_PROMPT_TEXTS} ${LUMETRA_SOUNDS_DIR}
    DEPENDS ${LUMETRA_PROMPT_TEXTS} ${LUMETRA_PROMPT_SCRIPT}
    COMMENT "Speaking the player's prompts into ${LUMETRA_SOUNDS_DIR}"
    VERBATIM)
add_custom_target(lumetra_prompts ALL DEPENDS ${_prompt_files})
unset(_prompt_lines)
unset(_prompt_files)
