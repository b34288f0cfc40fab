#pragma once
// Second processes in tests: a forked child that runs a body and ends with its result, the wait
// for its exit code (never for ever), and a pipe by which one side tells the other it may go on.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ipc/WindowBus.h"

namespace lumetra::test {

// Polls `condition` every 20 ms until it holds (true) or `limit` has passed (false).
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs `body` in a forked child that ends with the body's result as its exit code (99 when the
// body threw). The child never returns into the test and never runs the parent's destructors or
// exit handlers, which would drop the parent's locks, sockets and sandbox.
pid_t Fork(const std::function<int()>& body);

// Waits for the child `pid` to end and gives its exit code, or 128 + the signal that ended it.
// Meanwhile `window` (when given) handles what arrives for it, so that a child may talk to a
// window of the parent. A child still running after `limit` is killed and gives -1.
int WaitForExit(pid_t pid, platform::RegisteredWindow* window = nullptr,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits up to `limit` for something to arrive for `window` and lets it handle that. True when
// something arrived.
bool HandleArrivals(platform::RegisteredWindow& window, std::chrono::milliseconds limit);

// Lets `window` handle what arrives until `done` holds, for at most `limit`: the wait for a
// request another process has sent, which may still be on its way when that process has ended.
// Whether `done` held in the end.
bool HandleArrivalsUntil(platform::RegisteredWindow& window, const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// A pipe by which one process tells another (a parent its child, or the other way round) that
// it may go on. Made before the fork, it serves both sides.
class PipeSignal {
  public:
    PipeSignal();
    ~PipeSignal();
    PipeSignal(const PipeSignal&) = delete;
    PipeSignal& operator=(const PipeSignal&) = delete;

    // Gives the signal; false when it could not be written.
    bool Give() const;
    // Waits up to `limit` for the signal; false when none came.
    bool Await(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  private:
    int fds_[2] = {-1, -1};
};

// A program that runs beside the test (a sound server, a bus monitor): started from the PATH with
// the test's environment and `extraEnvironment` ("NAME=value") on top, its stdout and stderr
// going to `output`; ended with SIGTERM, by its process id, and waited for when the object goes.
class BackgroundProgram {
  public:
    BackgroundProgram(const std::vector<std::string>& argv, const std::filesystem::path& output,
                      const std::vector<std::string>& extraEnvironment = {});
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // Whether it could be started.
    bool Started() const { return pid_ > 0; }
    // Sends `signal` to it, by its process id (SIGSTOP holds it, SIGCONT lets it go on); false
    // when it is not running.
    bool Signal(int signal) const;
    // Ends it with SIGKILL and waits for it: a program that dies without a word.
    void Kill();

  private:
    pid_t pid_ = -1;
};

}  // namespace lumetra::test
