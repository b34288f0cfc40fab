#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "TraceLog.h"
#include "platform/Trace.h"

namespace {

using lumetra::test::TraceOfChild;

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
