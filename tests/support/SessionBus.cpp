#include "SessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// The process group of `pid` (the fifth field of its stat line, after the name in parentheses);
// -1 when it cannot be read.
pid_t GroupOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string state;
    pid_t parent = -1;
    pid_t group = -1;
    fields >> state >> parent >> group;
    return fields ? group : -1;
}

// Ends, one by one by id, what is left of the bus's process group `group` once the bus has ended:
// a service it started that did not end with it (an accessibility registry that was waiting on a
// bus stopped by the test), which would keep the test's output open.
void EndLeftovers(pid_t group) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (GroupOf(pid) == group)
            kill(pid, SIGKILL);
    }
}

}  // namespace

SessionBus::SessionBus() {
    Start({}, "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null");
}

SessionBus::SessionBus(const std::filesystem::path& config, const std::string& service) {
    std::string script =
        "echo \"$DBUS_SESSION_BUS_ADDRESS\"; "
        "DBUS_SYSTEM_BUS_ADDRESS=\"$DBUS_SESSION_BUS_ADDRESS\"; "
        "export DBUS_SYSTEM_BUS_ADDRESS; ";
    if (service.empty()) {
        script += "exec cat >/dev/null";
    } else {
        // The service ends with the bus: when this end of the pipe closes, the test is done. Its
        // output must not reach the pipe that gave the address, which is closed by then.
        script += service + " >&2 & service=$!; cat >/dev/null; kill $service 2>/dev/null; wait";
    }
    Start({"--config-file=" + config.string()}, script);
}

void SessionBus::Start(const std::vector<std::string>& options, const std::string& script) {
    int hold[2] = {-1, -1};    // the bus's stdin: it runs until this closes
    int answer[2] = {-1, -1};  // the bus's stdout: its address
    if (pipe2(hold, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0)
        throw std::runtime_error("session bus: no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answer[1], 1);
    std::vector<std::string> args = {"dbus-run-session"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", "sh", "-c", script});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A process group of its own, which the services the bus starts on demand (the accessibility
    // bus, its registry) join: whatever of it outlives the bus is ended with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int failed = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(hold[0]);
    close(answer[1]);
    holdFd_ = hold[1];
    if (failed != 0) {
        close(answer[0]);
        close(holdFd_);
        holdFd_ = -1;
        throw std::runtime_error("session bus: dbus-run-session cannot start");
    }
    address_ = ReadLine(answer[0], std::chrono::seconds(20));
    close(answer[0]);
    if (address_.empty()) {
        Stop();
        throw std::runtime_error("session bus: no address");
    }
}

pid_t SessionBus::Daemon() const {
    if (pid_ <= 0)
        return -1;
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::ifstream children(proc + "/task/" + std::to_string(pid_) + "/children");
    for (pid_t child = 0; children >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "dbus-daemon")
            return child;
    }
    return -1;
}

bool SessionBus::Pause() const {
    const pid_t daemon = Daemon();
    return daemon > 0 && kill(daemon, SIGSTOP) == 0;
}

bool SessionBus::Resume() const {
    const pid_t daemon = Daemon();
    return daemon > 0 && kill(daemon, SIGCONT) == 0;
}

SessionBus::~SessionBus() {
    Stop();
}

void SessionBus::Stop() {
    // A stopped daemon would not end on dbus-run-session's signal.
    Resume();
    if (holdFd_ >= 0) {
        close(holdFd_);
        holdFd_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
        EndLeftovers(pid_);
        pid_ = -1;
    }
}

}  // namespace lumetra::test
