#include "SessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace lumetra::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads one line from `fd` within `limit`; empty when none came.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return {};
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char c = 0;
        if (read(fd, &c, 1) != 1)
            return {};
        if (c == '\n')
            return line;
        line.push_back(c);
    }
}

}  // namespace

SessionBus::SessionBus() {
    int hold[2] = {-1, -1};    // the bus's stdin: it runs until this closes
    int answer[2] = {-1, -1};  // the bus's stdout: its address
    if (pipe2(hold, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0)
        throw std::runtime_error("session bus: no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answer[1], 1);
    char program[] = "dbus-run-session";
    char separator[] = "--";
    char shell[] = "sh";
    char dashC[] = "-c";
    char script[] = "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
    char* argv[] = {program, separator, shell, dashC, script, nullptr};
    const int failed = posix_spawnp(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(hold[0]);
    close(answer[1]);
    holdFd_ = hold[1];
    if (failed != 0) {
        close(answer[0]);
        close(holdFd_);
        throw std::runtime_error("session bus: dbus-run-session cannot start");
    }
    address_ = ReadLine(answer[0], std::chrono::seconds(20));
    close(answer[0]);
    if (address_.empty()) {
        Stop();
        throw std::runtime_error("session bus: no address");
    }
}

SessionBus::~SessionBus() {
    Stop();
}

void SessionBus::Stop() {
    if (holdFd_ >= 0) {
        close(holdFd_);
        holdFd_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

}  // namespace lumetra::test
