#include "platform/trace/Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/text/ControlMarks.h"

namespace lumetra::platform {
namespace {

const auto kStart = std::chrono::steady_clock::now();

struct TraceFile {
    std::mutex mutex;
    std::FILE* file = nullptr;

    TraceFile() {
        if (const char* path = std::getenv("LUMETRA_TRACE"); path != nullptr && *path != '\0') {
            // "e": the trace must not leak into the programs we start.
            file = std::fopen(path, "ae");
        }
    }
    ~TraceFile() {
        if (file != nullptr)
            std::fclose(file);
    }
};

TraceFile& Instance() {
    static TraceFile trace;
    return trace;
}

}  // namespace

long long MillisecondsSinceStart() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 kStart)
        .count();
}

void Trace(std::string_view event, std::string_view detail) {
    TraceFile& trace = Instance();
    std::lock_guard lock(trace.mutex);
    if (trace.file == nullptr)
        return;
    std::string line = std::to_string(MillisecondsSinceStart());
    line += ' ';
    // Escaped, so that no name can break the line or write one that looks like another event.
    line += EscapeForTrace(event);
    if (!detail.empty()) {
        line += ' ';
        line += EscapeForTrace(detail);
    }
    line += '\n';
    // One write per line, so that lines of processes sharing a trace file do not interleave.
    std::fwrite(line.data(), 1, line.size(), trace.file);
    std::fflush(trace.file);
}

}  // namespace lumetra::platform
