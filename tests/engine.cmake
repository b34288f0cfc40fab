# The media engine on doubles, and its catalogue on real folder trees.
lumetra_test(engine_test engine_test.cpp)
target_link_libraries(engine_test PRIVATE lumetra_player_logic lumetra_fakes_media
    lumetra_fakes_registry)

lumetra_test(catalogue_test catalogue_test.cpp)
target_link_libraries(catalogue_test PRIVATE lumetra_player_logic lumetra_fakes_media lumetra_platform_icu)
