#pragma once
// Reading what the programs wrote to their trace (LUMETRA_TRACE, see platform/trace/Trace.h):
// lines of "<milliseconds> <event> <detail>".

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::test {

struct TraceLine {
    long long ms = 0;
    std::string event;
    std::string detail;
};

// The lines of a trace file, each split into its time, event and detail; none when the file
// does not exist (nothing was traced yet).
std::vector<TraceLine> ReadTrace(const std::filesystem::path& file);

// Each line of trace text without its time: the event and its detail as they were written.
std::vector<std::string> TraceEvents(std::string_view text);

// The trace file is chosen once per process, at the first event: this runs `body` in a forked
// child with LUMETRA_TRACE set and gives the text it traced. The child must end well (exit code
// 0; a body may end it with another code to report a fault), or the test fails. The parent must
// not have traced before the fork, or the child inherits its choice of no trace file.
std::string TraceOfChild(const std::function<void()>& body);

}  // namespace lumetra::test
