// Shell starts on Linux: a detached double fork with an exec-failure pipe.
//
// posix_spawn alone would leave the started program a child of ours (a zombie once it ends until
// we reap it, and waiting for it is not our business), so the program is started by a short-lived
// intermediate process that makes a new session, forks the program and exits at once; the program
// is then adopted by init (or the session's subreaper). A close-on-exec pipe tells the caller
// whether the exec succeeded: it closes without a byte when it did, and carries errno when not.

#include "platform/desktop/Shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/trace/Trace.h"

extern char** environ;

namespace lumetra::platform {
namespace {

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

// In the forked child only async-signal-safe calls are allowed (the caller may have other
// threads), so everything below is prepared before fork and the child uses plain system calls.

[[noreturn]] void ReportAndExit(int report_fd, int error) {
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// A program must not start with signals that the starter blocked or ignored for its own use.
void ResetSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &default_action, nullptr);  // fails harmlessly for KILL, STOP
    }
}

// Closes every descriptor above standard error except `keep` and `also` (-1: none), so that the
// program never holds the starter's files, sockets or lock files (a held lock would outlive the
// starter).
void CloseInheritedFiles(int keep, int also, long max_fd) {
    const int low = also >= 0 && also < keep ? also : keep;
    const int high = also > keep ? also : keep;
    bool closed = true;
    if (low > 3)
        closed = close_range(3, static_cast<unsigned>(low) - 1, 0) == 0;
    if (closed && high > low + 1)
        closed =
            close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0) == 0;
    if (closed)
        closed = close_range(static_cast<unsigned>(high) + 1, ~0U, 0) == 0;
    if (closed)
        return;
    for (long fd = 3; fd < max_fd; ++fd) {
        if (fd != keep && fd != also)
            close(static_cast<int>(fd));
    }
}

// How long an opener is watched for its exit: one that fails (no application for the document)
// says so at once; one still running after this is showing the document.
constexpr long kOpenerWatchMilliseconds = 3000;
constexpr long kWatchStepNanoseconds = 20'000'000;

// The intermediate's exit code for a program that ended on its own with `status`: 0 for a clean
// exit, its exit code otherwise, 128 + the signal for one that was killed.
int ExitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// A started program, not yet done with: the intermediate that watches it, and the read end of
// the pipe that reports its exec.
struct Launch {
    int error = 0;  // the errno of the step that failed; 0: `intermediate` runs
    pid_t intermediate = -1;
    int report = -1;
};

// Starts args[0] (a path) with the given arguments, detached, and returns without waiting; with
// `program_fd` (not -1) the program is that open file (execveat on the descriptor) and args[0]
// only names it. With `watchMilliseconds` above 0 the intermediate watches the program that long
// before it ends (see Finish).
Launch LaunchDetached(const std::vector<std::string>& args, int program_fd,
                      long watchMilliseconds) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0)
        max_fd = 1024;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return {errno};

    pid_t intermediate = fork();
    if (intermediate < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return {error};
    }
    if (intermediate == 0) {
        close(report[0]);
        setsid();
        pid_t program = fork();
        if (program < 0)
            ReportAndExit(report[1], errno);
        if (program > 0) {
            // Only async-signal-safe calls here: waitpid, nanosleep, _exit.
            for (long waited = 0; waited < watchMilliseconds * 1'000'000;
                 waited += kWatchStepNanoseconds) {
                int programStatus = 0;
                const pid_t ended = waitpid(program, &programStatus, WNOHANG);
                if (ended == program)
                    _exit(ExitCodeOf(programStatus));
                if (ended < 0 && errno != EINTR)
                    break;
                const timespec step{0, kWatchStepNanoseconds};
                nanosleep(&step, nullptr);
            }
            _exit(0);  // still running: it goes on as init's child
        }
        ResetSignals();
        CloseInheritedFiles(report[1], program_fd, max_fd);
        if (program_fd >= 0)
            execveat(program_fd, "", argv.data(), environ, AT_EMPTY_PATH);
        else
            execve(argv[0], argv.data(), environ);
        ReportAndExit(report[1], errno);
    }

    close(report[1]);
    return {0, intermediate, report[0]};
}

// Waits for the intermediate of `launch` (at most the watch time it was given) and returns 0 when
// the exec succeeded, else its errno; `exitCode` receives the program's exit code when it ended
// within the watch time (see ExitCodeOf), else 0.
int Finish(const Launch& launch, int* exitCode) {
    int status = 0;
    while (waitpid(launch.intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    if (exitCode != nullptr)
        *exitCode = ExitCodeOf(status);
    int child_error = 0;
    ssize_t got;
    do {
        got = read(launch.report, &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    int read_error = errno;
    close(launch.report);
    if (got == 0)
        return 0;  // closed by the successful exec
    if (got == static_cast<ssize_t>(sizeof child_error))
        return child_error;
    return got < 0 ? read_error : EIO;
}

// The full path of an executable found on PATH, as execvp would find it; looked up before the
// fork, since a forked child of a threaded program may not search.
std::optional<std::string> FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = (path != nullptr && *path != '\0') ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string CommandText(const std::vector<std::string>& args) {
    std::string what = args.front();
    for (std::size_t i = 1; i < args.size(); ++i) what += " " + args[i];
    return what;
}

// What became of a started program, told to the trace: true when it runs or ran well.
bool Outcome(const std::string& what, int error, int exitCode) {
    if (error != 0) {
        Trace("shell", "cannot start " + what + ": " + ErrorText(error));
        return false;
    }
    if (exitCode != 0) {
        Trace("shell", what + " failed: exit code " + std::to_string(exitCode));
        return false;
    }
    Trace("shell", "started " + what);
    return true;
}

// Starts `args` (with `program_fd`, that open file) and returns once its exec is known.
bool Start(const std::vector<std::string>& args, int program_fd = -1) {
    const Launch launch = LaunchDetached(args, program_fd, 0);
    int exitCode = 0;
    const int error = launch.error != 0 ? launch.error : Finish(launch, &exitCode);
    return Outcome(CommandText(args), error, exitCode);
}

// The openers still watched, each by a thread of its own. At the end of the process they are let
// go: their intermediates are ended (the openers themselves run on) and nothing more is told, so
// that no watcher outlives what it tells into.
class OpenerWatches {
  public:
    ~OpenerWatches() {
        std::unique_lock lock(mutex_);
        ending_ = true;
        for (const pid_t intermediate : running_) kill(intermediate, SIGKILL);
        done_.wait(lock, [this] { return running_.empty(); });
    }

    // Watches `launch` on a new thread and calls `verdict` there with its outcome.
    void Watch(const Launch& launch, const std::string& what,
               const std::function<void(bool)>& verdict) {
        std::lock_guard lock(mutex_);
        running_.push_back(launch.intermediate);
        try {
            // The verdict is copied: without a thread it is told here.
            std::thread([this, launch, what, verdict] {
                int exitCode = 0;
                const int error = Finish(launch, &exitCode);
                {
                    std::lock_guard lock(mutex_);
                    std::erase(running_, launch.intermediate);
                    if (ending_) {
                        done_.notify_all();
                        return;
                    }
                }
                // Told after the watch has been let go: the end of the process waits for no
                // verdict.
                bool opened = false;
                try {
                    opened = Outcome(what, error, exitCode);
                } catch (const std::exception&) {
                    // No memory for the trace's words: the verdict is told all the same.
                }
                Tell(verdict, opened);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the caller waits for the watch instead.
            std::erase(running_, launch.intermediate);
            int exitCode = 0;
            const int spawnError = Finish(launch, &exitCode);
            Tell(verdict, Outcome(what, spawnError, exitCode));
        }
    }

    static void Tell(const std::function<void(bool)>& verdict, bool opened) {
        try {
            if (verdict)
                verdict(opened);
        } catch (const std::exception& error) {
            // A verdict that cannot be told must not end the program from a watcher's thread.
            Trace("error", std::string("shell: the opener's verdict failed: ") + error.what());
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<pid_t> running_;
    bool ending_ = false;
};

OpenerWatches& Watches() {
    static OpenerWatches watches;
    return watches;
}

}  // namespace

bool StartProgram(const std::filesystem::path& program) {
    try {
        if (program.empty()) {
            Trace("shell", "cannot start a program without a name");
            return false;
        }
        return Start({program.string()});
    } catch (const std::exception& error) {
        Trace("shell", std::string("cannot start ") + program.string() + ": " + error.what());
        return false;
    }
}

bool StartOpenProgram(const OpenFile& program, const std::vector<std::string>& arguments) {
    try {
        if (program.Descriptor() < 0) {
            Trace("shell", "cannot start a program that is not open");
            return false;
        }
        std::vector<std::string> args{program.Path().string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return Start(args, program.Descriptor());
    } catch (const std::exception& error) {
        Trace("shell",
              std::string("cannot start ") + program.Path().string() + ": " + error.what());
        return false;
    }
}

void OpenDocument(std::string_view path_or_url, std::function<void(bool opened)> verdict) {
    try {
        if (path_or_url.empty()) {
            Trace("shell", "cannot open an empty document name");
            return OpenerWatches::Tell(verdict, false);
        }
        std::optional<std::string> opener = FindOnPath("xdg-open");
        if (!opener) {
            Trace("shell",
                  "cannot open " + std::string(path_or_url) + ": xdg-open is not installed");
            return OpenerWatches::Tell(verdict, false);
        }
        // A relative file name that starts with '-' would be read by the opener as an option.
        std::string document(path_or_url);
        if (document.front() == '-')
            document = "./" + document;
        // The opener's answer counts: one that finds no application for the document ends at once
        // with a failure ("no method available"), and the caller must be able to say so.
        const std::vector<std::string> args{*opener, document};
        const Launch launch = LaunchDetached(args, -1, kOpenerWatchMilliseconds);
        if (launch.error != 0)
            return OpenerWatches::Tell(verdict, Outcome(CommandText(args), launch.error, 0));
        Watches().Watch(launch, CommandText(args), verdict);
    } catch (const std::exception& error) {
        Trace("shell", "cannot open " + std::string(path_or_url) + ": " + error.what());
        OpenerWatches::Tell(verdict, false);
    }
}

}  // namespace lumetra::platform
