# common/identities: the names, messages and paths by which the programs find and signal each
# other, the single-instance start and the program file table (plain C++ against the instance
# lock and window bus interfaces).
add_library(lumetra_identities STATIC common/Identities.cpp)
target_link_libraries(lumetra_identities PUBLIC lumetra_text lumetra_version)
lumetra_logic_library(lumetra_identities)
target_link_libraries(lumetra_common INTERFACE lumetra_identities)
