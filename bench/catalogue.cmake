# The catalogue build (scan, filter, sort) of generated trees against `find` over the same trees.
list(APPEND LUMETRA_BENCH_SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalogue_bench.cpp)
list(APPEND LUMETRA_BENCH_LIBS lumetra_player_logic lumetra_fakes_media lumetra_platform_icu)
