#pragma once
// A private session bus for a test: `dbus-run-session` runs a bus of its own for as long as this
// object lives (and no longer than the test program: the bus goes when its pipe closes).

#include <sys/types.h>

#include <string>

namespace lumetra::test {

class SessionBus {
  public:
    // Starts the bus and waits for its address; throws std::runtime_error when none comes.
    SessionBus();
    // Ends the bus and waits for it.
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The value of DBUS_SESSION_BUS_ADDRESS for the bus's clients.
    const std::string& Address() const { return address_; }

  private:
    void Stop();

    pid_t pid_ = -1;
    int holdFd_ = -1;  // the bus runs until this end of its pipe closes
    std::string address_;
};

}  // namespace lumetra::test
