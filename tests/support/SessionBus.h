#pragma once
// A private bus for a test: `dbus-run-session` runs a bus of its own for as long as this object
// lives (and no longer than the test program: the bus goes when its pipe closes).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::test {

class SessionBus {
  public:
    // Starts the bus and waits for its address; throws std::runtime_error when none comes.
    SessionBus();
    // A bus with the configuration file `config`, on which the simple shell command `service`
    // runs (with DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS naming this bus, its output
    // on stderr) until the object goes: a private bus that stands in for the system bus. An
    // empty `service` runs nothing.
    SessionBus(const std::filesystem::path& config, const std::string& service);
    // Ends the bus and waits for it.
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The value of DBUS_SESSION_BUS_ADDRESS for the bus's clients.
    const std::string& Address() const { return address_; }

    // Stops the bus daemon (SIGSTOP): it still takes connections, but answers nothing, as a hung
    // daemon does. Resume lets it go on. False when the daemon cannot be found.
    bool Pause() const;
    bool Resume() const;

  private:
    // The dbus-daemon that dbus-run-session started; -1 when there is none.
    pid_t Daemon() const;
    void Start(const std::vector<std::string>& options, const std::string& script);
    void Stop();

    pid_t pid_ = -1;
    int holdFd_ = -1;  // the bus runs until this end of its pipe closes
    std::string address_;
};

}  // namespace lumetra::test
