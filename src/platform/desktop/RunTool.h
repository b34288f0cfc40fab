#pragma once
// Runs a helper program of the system (a mount tool, the power-off command) as a child process,
// without a shell of its own, and waits a bounded time for it: the caller is the player's GUI
// thread, which must not hang on a tool that does not answer.

#include <chrono>
#include <string>
#include <vector>

namespace lumetra::platform {

struct ToolRun {
    bool found = false;      // the program could be started (false: not installed, not allowed)
    bool timedOut = false;   // it did not finish in time and was killed
    int exitCode = -1;       // its exit code when it finished; -1 when it did not or was signalled
    std::string output;      // what it wrote to stdout and stderr (the first few kilobytes)
    std::string startError;  // why it could not be started, when found is false

    bool Succeeded() const { return found && !timedOut && exitCode == 0; }
};

// Starts argv[0] (looked up in PATH) with the arguments argv[1..], stdin from /dev/null, none of
// the caller's other open files, default signal handling and the caller's environment; collects its
// output and waits at most `timeout`. A program still running then is killed and reaped. Never
// throws for a failure of the tool; argv must not be empty.
ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace lumetra::platform
