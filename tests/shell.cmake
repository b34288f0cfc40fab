# Shell starts, power-off, the spoken prompt files and the demo disc.
lumetra_test(shell_test shell_test.cpp)
target_link_libraries(shell_test PRIVATE lumetra_platform_shell lumetra_platform_drives
    lumetra_platform_copy)
# The prompt files are checked where the build lays them out.
add_dependencies(shell_test lumetra_prompts)
