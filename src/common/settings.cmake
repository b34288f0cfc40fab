# common/settings: the shared settings and the rules by which both programs read and
# write them (plain C++ against the registry interface).
add_library(lumetra_settings STATIC common/Settings.cpp)
target_link_libraries(lumetra_settings PUBLIC lumetra_text)
lumetra_logic_library(lumetra_settings)
target_link_libraries(lumetra_common INTERFACE lumetra_settings)
