#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSandbox.h"
#include "platform/Trace.h"

namespace {

// The trace file is chosen once per process, so each case runs in a child process.
std::string TraceOfChild(void (*body)()) {
    lumetra::test::TempDir dir;
    const auto file = dir / "trace.log";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LUMETRA_TRACE", file.c_str(), 1);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return std::filesystem::exists(file) ? lumetra::test::ReadFile(file) : std::string();
}

TEST(Trace, WritesOneLinePerEventWithTimeEventAndDetail) {
    const std::string text = TraceOfChild([] {
        lumetra::platform::Trace("open", "/disc/a b.mp3");
        lumetra::platform::Trace("play");
    });
    std::istringstream lines(text);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    long long ms = -1;
    char event[16] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld %15s", &ms, event), 2);
    EXPECT_GE(ms, 0);
    EXPECT_STREQ(event, "open");
    EXPECT_NE(line.find(" open /disc/a b.mp3"), std::string::npos);
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.substr(line.find(' ')), " play");
    EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
