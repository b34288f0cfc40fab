#include "platform/desktop/RunTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace lumetra::platform {
namespace {

constexpr std::size_t kMaxOutputBytes = 8192;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Reads what is waiting in the pipe, for at most `wait`. False once the pipe has ended.
bool ReadAvailable(int fd, std::chrono::milliseconds wait, std::string& output) {
    pollfd poller{fd, POLLIN, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(wait.count()));
    if (ready <= 0)
        return ready == 0 || errno == EINTR;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    const std::size_t room = kMaxOutputBytes - std::min(output.size(), kMaxOutputBytes);
    output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    return true;
}

// Gathers the child's output until it has exited and the pipe is drained, or the deadline
// passes (false). A grandchild that keeps the pipe open does not hold up the caller: once the
// child is gone only what is already in the pipe is read.
bool WaitForChild(pid_t pid, int fd, std::chrono::steady_clock::time_point deadline,
                  std::string& output, int& status) {
    using namespace std::chrono;
    constexpr milliseconds kSlice(20);
    bool pipeOpen = true;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno != EINTR)
            status = -1;  // reaped elsewhere: exit code unknown
        if (done == pid || (done < 0 && errno != EINTR)) {
            while (pipeOpen) {
                pollfd poller{fd, POLLIN, 0};
                if (::poll(&poller, 1, 0) <= 0)
                    break;
                pipeOpen = ReadAvailable(fd, milliseconds(0), output);
            }
            return true;
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pipeOpen) {
            pipeOpen = ReadAvailable(fd, std::min(left, kSlice), output);
        } else {
            std::this_thread::sleep_for(std::min(left, kSlice));
        }
    }
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ToolRun run;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        run.startError = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    Fd readEnd(pipeEnds[0]);
    Fd writeEnd(pipeEnds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    // None of our other files: a tool must not hold the player's lock or sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The child starts with default signal handling, whatever the caller has blocked or ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawnError =
        ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    writeEnd.Close();  // so that the read end sees the end once the child is gone
    if (spawnError != 0) {
        run.startError = std::strerror(spawnError);
        return run;
    }
    run.found = true;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    if (!WaitForChild(pid, readEnd.get(), deadline, run.output, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        run.timedOut = true;
        return run;
    }
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

}  // namespace lumetra::platform
