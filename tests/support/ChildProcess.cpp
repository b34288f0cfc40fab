#include "ChildProcess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace lumetra::test {

using Clock = std::chrono::steady_clock;

pid_t Fork(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 98;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        _exit(code);
    }
    EXPECT_GT(pid, 0) << "fork failed";
    return pid;
}

int WaitForExit(pid_t pid, platform::RegisteredWindow* window, std::chrono::milliseconds limit) {
    if (pid <= 0)
        return -1;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        if (window != nullptr) {
            HandleArrivals(*window, std::chrono::milliseconds(10));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

bool HandleArrivals(platform::RegisteredWindow& window, std::chrono::milliseconds limit) {
    pollfd ready{window.ReadyFd(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    window.HandleReady();
    return true;
}

bool HandleArrivalsUntil(platform::RegisteredWindow& window, const std::function<bool()>& done,
                         std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        HandleArrivals(window, std::chrono::milliseconds(20));
    }
    return true;
}

PipeSignal::PipeSignal() {
    EXPECT_EQ(pipe(fds_), 0);
}

PipeSignal::~PipeSignal() {
    close(fds_[0]);
    close(fds_[1]);
}

bool PipeSignal::Give() const {
    return write(fds_[1], "x", 1) == 1;
}

bool PipeSignal::Await(std::chrono::milliseconds limit) const {
    pollfd ready{fds_[0], POLLIN, 0};
    char byte = 0;
    return poll(&ready, 1, static_cast<int>(limit.count())) > 0 && read(fds_[0], &byte, 1) == 1;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace lumetra::test
