# tests of settings: the store's rules on the registry double and on the SQLite hive, and the
# registry contract itself.
lumetra_test(settings_test settings_test.cpp)
target_link_libraries(settings_test PRIVATE lumetra_settings lumetra_store_writer lumetra_fakes_registry
    lumetra_platform_sqlite lumetra_test_registries)

lumetra_test(registry_test registry_test.cpp)
target_link_libraries(registry_test PRIVATE lumetra_fakes_registry lumetra_platform_sqlite
    PkgConfig::SQLITE lumetra_test_registries)
