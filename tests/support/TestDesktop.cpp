#include "TestDesktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "ChildProcess.h"
#include "platform/desktop/RunTool.h"

namespace lumetra::test {

namespace {

using namespace std::chrono_literals;

// The first line of `output` that is a window id (xdotool may warn on the same stream).
std::string FirstWindowId(const std::string& output) {
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit))
            return line;
        start = end + 1;
    }
    return {};
}

}  // namespace

TestDesktop::TestDesktop() {
    if (xvfb_.Display().empty()) {
        whyNot_ = "Xvfb did not start";
        return;
    }
    try {
        bus_ = std::make_unique<SessionBus>();
    } catch (const std::exception& error) {
        whyNot_ = error.what();
        return;
    }
    if (!platform::RunTool({"sh", "-c", "command -v openbox"}, 10s).Succeeded()) {
        whyNot_ = "openbox is not installed";
        return;
    }
    Start({"openbox", "--sm-disable"});
    // Managing once it names itself on the root window.
    const bool managing = WaitFor(
        [this] {
            const auto check = Tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            return check && check->find("window id") != std::string::npos;
        },
        30s);
    if (!managing)
        whyNot_ = "openbox did not take over the screen";
}

TestDesktop::~TestDesktop() {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
        kill(*it, SIGTERM);
        if (WaitForExit(*it, nullptr, 5s) == -1)
            WaitForExit(*it, nullptr, 5s);
    }
}

pid_t TestDesktop::Start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& extra,
                         const std::filesystem::path& log) {
    std::map<std::string, std::string> env = {
        {"DISPLAY", Display()},
        {"DBUS_SESSION_BUS_ADDRESS", BusAddress()},
        {"QT_QPA_PLATFORM", "xcb"},
    };
    for (const auto& [name, value] : extra) env[name] = value;
    const pid_t pid = Fork([&] {
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        const int out = log.empty() ? open("/dev/null", O_WRONLY)
                                    : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        return 127;
    });
    if (pid > 0)
        started_.push_back(pid);
    return pid;
}

void TestDesktop::Stop(pid_t pid) {
    const auto found = std::find(started_.begin(), started_.end(), pid);
    if (found == started_.end())
        return;
    started_.erase(found);
    kill(pid, SIGTERM);
    WaitForExit(pid, nullptr, 5s);  // kills it when it has not ended by then
}

bool TestDesktop::Runs(pid_t pid) const {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

std::optional<std::string> TestDesktop::Tool(const std::vector<std::string>& argv) const {
    std::vector<std::string> command = {"env", "DISPLAY=" + Display(),
                                        "DBUS_SESSION_BUS_ADDRESS=" + BusAddress()};
    command.insert(command.end(), argv.begin(), argv.end());
    const platform::ToolRun run = platform::RunTool(command, 30s);
    if (!run.Succeeded())
        return std::nullopt;
    return run.output;
}

std::optional<std::string> TestDesktop::FindWindow(const std::string& name,
                                                   std::chrono::milliseconds limit) const {
    std::optional<std::string> id;
    WaitFor(
        [&] {
            const auto found =
                Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
            if (found && !FirstWindowId(*found).empty())
                id = FirstWindowId(*found);
            return id.has_value();
        },
        limit);
    return id;
}

std::string TestDesktop::ActiveWindow() const {
    const auto active = Tool({"xdotool", "getactivewindow"});
    return active ? FirstWindowId(*active) : std::string();
}

bool TestDesktop::Activate(const std::string& window) const {
    Tool({"xdotool", "windowactivate", window});
    return WaitFor([&] { return ActiveWindow() == window; }, 10s);
}

}  // namespace lumetra::test
