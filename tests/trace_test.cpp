#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "TraceLog.h"
#include "platform/text/ControlMarks.h"
#include "platform/trace/Trace.h"

namespace {

using lumetra::test::TraceOfChild;
using namespace std::string_literals;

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

// Names as a file system may give them, shown on one line and written into one trace line.
struct MarkCase {
    const char* what;
    std::string name;
    std::string shown;   // MarkControls
    std::string traced;  // EscapeForTrace
};

const MarkCase kMarkCases[] = {
    {"plain", "/disc/Ёлка b.mp3", "/disc/Ёлка b.mp3", "/disc/Ёлка b.mp3"},
    {"line feed", "a\nb.mp3", "a\u240Ab.mp3", "a\\nb.mp3"},
    {"carriage return and tab", "a\r\tb", "a\u240D\u2409b", "a\\r\\tb"},
    {"other C0 and DEL", "\x01x\x1b\x7f", "\u2401x\u241B\u2421", "\\x01x\\x1B\\x7F"},
    {"C1 controls", "a\u0085b\u009bc", "a\u2424b\uFFFDc", "a\\u0085b\\u009Bc"},
    {"line and paragraph separators", "a\u2028b\u2029c", "a\u2424b\u2424c", "a\\u2028b\\u2029c"},
    {"bytes that are no UTF-8", "a\xff\xc3(\xe2\x82", "a\uFFFD\uFFFD(\uFFFD\uFFFD",
     "a\\xFF\\xC3(\\xE2\\x82"},
    {"overlong and surrogate forms", "\xc0\x8a\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD",
     "\\xC0\\x8A\\xED\\xA0\\x80"},
    {"backslash kept", "a\\nb", "a\\nb", "a\\nb"},
};

TEST(ControlMarks, EveryNameStaysOneLineAndNothingVanishes) {
    for (const MarkCase& c : kMarkCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lumetra::platform::MarkControls(c.name), c.shown);
        EXPECT_EQ(lumetra::platform::EscapeForTrace(c.name), c.traced);
        EXPECT_EQ(lumetra::platform::IsPlainLine(c.name), c.name == c.shown);
    }
}

TEST(Trace, ADetailCannotBreakItsLineOrForgeAnother) {
    const std::string text = TraceOfChild([] {
        lumetra::platform::Trace("open", "/disc/a\n123 exit\r\u2028b\xff.mp3");
        lumetra::platform::Trace("play");
    });
    std::istringstream lines(text);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.ends_with(" open /disc/a\\n123 exit\\r\\u2028b\\xFF.mp3")) << line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.ends_with(" play")) << line;
    EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
