#pragma once
// A desktop of the test's own: an X server (Xvfb), a private session bus and the openbox window
// manager, so that programs meet focus and activation as on a user's desktop. Everything it
// starts, it ends by process id when it goes; nothing of it is shared with another test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SessionBus.h"
#include "XvfbServer.h"

namespace lumetra::test {

class TestDesktop {
  public:
    // Starts the X server, the bus and the window manager and waits until the window manager
    // manages the screen. Ready() says whether all came up, WhyNot() why not.
    TestDesktop();
    ~TestDesktop();
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    bool Ready() const { return whyNot_.empty(); }
    const std::string& WhyNot() const { return whyNot_; }
    const std::string& Display() const { return xvfb_.Display(); }
    std::string BusAddress() const { return bus_ ? bus_->Address() : std::string(); }

    // Starts `argv` (argv[0] looked up in PATH) on this desktop: DISPLAY and the session bus set,
    // Qt on X11, `extra` added, output to `log` (or nowhere). Its pid; it is ended with the
    // desktop unless Stop ended it before.
    pid_t Start(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& extra = {},
                const std::filesystem::path& log = {});
    // Ends a program started here: SIGTERM, and SIGKILL when it has not ended within 5 s.
    void Stop(pid_t pid);
    // Whether the program still runs.
    bool Runs(pid_t pid) const;

    // Runs a tool on this desktop (with its DISPLAY and bus) and gives its output; none when it
    // failed.
    std::optional<std::string> Tool(const std::vector<std::string>& argv) const;
    // The id of a mapped window whose name is exactly `name`, once one appears within `limit`.
    std::optional<std::string> FindWindow(const std::string& name,
                                          std::chrono::milliseconds limit) const;
    // The window manager's active window, or empty.
    std::string ActiveWindow() const;
    // Asks the window manager to activate `window`, as a click on it would; true once it is.
    bool Activate(const std::string& window) const;

  private:
    XvfbServer xvfb_;
    std::unique_ptr<SessionBus> bus_;
    std::string whyNot_;
    std::vector<pid_t> started_;
};

}  // namespace lumetra::test
