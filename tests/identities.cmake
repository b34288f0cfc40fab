# Tests of the program identities and signals, and of the instance locks and the window bus they
# run on.
lumetra_test(identities_test identities_test.cpp)
target_link_libraries(identities_test PRIVATE lumetra_identities lumetra_fakes_ipc
                                              lumetra_platform_ipc)

lumetra_test(ipc_test ipc_test.cpp)
target_link_libraries(ipc_test PRIVATE lumetra_platform_ipc)
