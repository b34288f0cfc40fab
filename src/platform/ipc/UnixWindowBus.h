#pragma once
// The window bus over Unix stream sockets: every registered window listens on a socket in the
// user's private runtime folder (RuntimeDir()/Quandrel, mode 0700), named after its class and
// caption in an escaped form ("<class>-<caption>.sock", EscapedFileName), so no caption can make
// the name reach outside that folder. A connection is one message: the sender writes one request
// and, for a sent message, reads one answer. Both ends check the peer's credentials: a process of
// another user is refused even when it gets at the socket.

#include <chrono>
#include <filesystem>

#include "platform/ipc/WindowBus.h"

namespace lumetra::platform {

class UnixWindowBus final : public WindowBus {
  public:
    // How long Send waits for an answer before it counts the send as failed, so that a hung
    // window cannot hang its sender.
    static constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};

    explicit UnixWindowBus(std::chrono::milliseconds sendTimeout = kDefaultSendTimeout);

    void SetSendTimeout(std::chrono::milliseconds timeout) { sendTimeout_ = timeout; }
    std::chrono::milliseconds SendTimeout() const { return sendTimeout_; }

    // The registered window's ReadyFd is an epoll descriptor over its listening socket, the
    // connections whose request has not fully arrived and a timer; HandleReady reads what is
    // there, at most one request's worth per connection, and drops a connection whose whole
    // request has not arrived within a second of its accept (the timer makes the descriptor
    // readable then, so idle connections go even when nothing else arrives). Idle clients can
    // delay a request by their second, never refuse it: connections beyond the pending ones wait
    // in the socket's backlog.
    std::unique_ptr<RegisteredWindow> Register(std::string_view windowClass,
                                               std::string_view caption,
                                               WindowHandlers handlers) override;
    std::optional<WindowRef> Find(std::string_view windowClass, std::string_view caption) override;
    std::optional<std::int64_t> Send(const WindowRef& window,
                                     const WindowMessage& message) override;
    bool Post(const WindowRef& window, const WindowMessage& message) override;
    bool BringToFront(const WindowRef& window) override;

    // The socket of the window with this class and caption. Throws WindowBusError when the bus
    // folder is unusable or the path would be too long for a socket.
    static std::filesystem::path SocketPath(std::string_view windowClass, std::string_view caption);

  private:
    std::chrono::milliseconds sendTimeout_;
};

}  // namespace lumetra::platform
