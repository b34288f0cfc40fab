#include "ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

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

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::filesystem::path& output,
                                     const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> arguments = argv;
    std::vector<char*> args;
    for (std::string& arg : arguments) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> environment = extraEnvironment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> env;
    for (std::string& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (args.size() < 2 ||
        posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundProgram::~BackgroundProgram() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // A program the test held (SIGSTOP) takes its SIGTERM only once it runs again.
    kill(pid_, SIGCONT);
    int status = 0;
    waitpid(pid_, &status, 0);
}

bool BackgroundProgram::Signal(int signal) const {
    return pid_ > 0 && kill(pid_, signal) == 0;
}

void BackgroundProgram::Kill() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace lumetra::test
