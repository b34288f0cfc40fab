#include "TraceLog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "ChildProcess.h"
#include "TestSandbox.h"

namespace fs = std::filesystem;

namespace lumetra::test {

std::vector<TraceLine> ReadTrace(const fs::path& file) {
    std::vector<TraceLine> lines;
    if (!fs::exists(file))
        return lines;
    std::istringstream in(ReadFile(file));
    for (std::string text; std::getline(in, text);) {
        TraceLine line;
        std::istringstream fields(text);
        fields >> line.ms >> line.event;
        std::getline(fields >> std::ws, line.detail);
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> TraceEvents(std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::vector<std::string> events;
    for (std::string line; std::getline(lines, line);) {
        events.push_back(line.substr(line.find(' ') + 1));
    }
    return events;
}

std::string TraceOfChild(const std::function<void()>& body) {
    TempDir dir;
    const fs::path file = dir / "trace.log";
    const int exitCode = WaitForExit(Fork([&] {
        setenv("LUMETRA_TRACE", file.c_str(), 1);
        body();
        return 0;
    }));
    EXPECT_EQ(exitCode, 0) << "the traced child failed";
    return fs::exists(file) ? ReadFile(file) : std::string();
}

}  // namespace lumetra::test
