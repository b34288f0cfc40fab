#include "platform/ipc/UnixWindowBus.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/UnixSocket.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace lumetra::platform {
namespace {

// The bytes of one request and one answer. Both ends run on the same machine, so the fields go
// over in the machine's own byte order.
constexpr std::uint32_t kMagic = 0x31424d4c;  // "LMB1"

enum class RequestKind : std::uint32_t { Send = 1, Post = 2, BringToFront = 3 };

struct RequestFrame {
    std::uint32_t magic = kMagic;
    RequestKind kind = RequestKind::Send;
    std::uint32_t msg = 0;
    std::uint32_t reserved = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
};
static_assert(sizeof(RequestFrame) == 32);

struct AnswerFrame {
    std::uint32_t magic = kMagic;
    std::uint32_t reserved = 0;
    std::int64_t result = 0;
};
static_assert(sizeof(AnswerFrame) == 16);

// A connection must deliver its whole request within this time from its accept, or the window
// drops it: a request is 32 bytes written at once, so only an idle or stalled client needs more.
constexpr auto kRequestPatience = std::chrono::seconds(1);
// Requests whose bytes have not all arrived. While this many are pending the window accepts no
// more: further connections wait in the socket's backlog (their requests with them) until the
// deadline of a pending one has dropped it, so idle clients delay a request but never refuse it.
constexpr std::size_t kMaxPendingConnections = 64;
// Events one HandleReady call takes on; what is left keeps the descriptor readable.
constexpr int kMaxEventsPerCall = 64;
// How long Find and the posting calls wait for a window whose queue of connections is full.
constexpr auto kConnectPatience = std::chrono::milliseconds(1000);

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void Reset() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

std::string Describe(const fs::path& socket) {
    return socket.filename().string();
}

bool PeerIsThisUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == geteuid();
}

// The socket address of `socket`; nothing for a path too long for one.
std::optional<sockaddr_un> AddressOf(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    return address;
}

int ConnectTo(int fd, const sockaddr_un& address) {
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int Remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connects to the window's socket and makes sure a process of this user listens there.
// Returns an invalid descriptor when nobody answers there (missing or stale socket file).
Descriptor Connect(const fs::path& socket, Clock::time_point deadline) {
    const auto address = AddressOf(socket);
    if (!address)
        return Descriptor();
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return Descriptor();
    for (;;) {
        if (ConnectTo(fd.get(), *address) == 0)
            break;
        // A full queue of connections: the window is alive but behind, so give it a moment.
        if (errno == EAGAIN && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (errno == EINTR)
            continue;
        return Descriptor();
    }
    if (!PeerIsThisUser(fd.get())) {
        Trace("bus", "refused " + Describe(socket) + ": served by another user");
        return Descriptor();
    }
    return fd;
}

bool WriteAll(int fd, const void* data, std::size_t size, Clock::time_point deadline) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            bytes += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN)
            return false;
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, Remaining(deadline)) <= 0)
            return false;
    }
    return true;
}

// Reads exactly `size` bytes. False on timeout, on an error or when the peer closes first.
bool ReadAll(int fd, void* data, std::size_t size, Clock::time_point deadline) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t got = recv(fd, bytes, size, MSG_DONTWAIT);
        if (got > 0) {
            bytes += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return false;
        pollfd ready{fd, POLLIN, 0};
        const int waited = poll(&ready, 1, Remaining(deadline));
        if (waited < 0 && errno == EINTR)
            continue;
        if (waited <= 0)
            return false;
    }
    return true;
}

// Writes one request; for a sent message also waits for its answer.
std::optional<std::int64_t> Exchange(const fs::path& socket, const RequestFrame& request,
                                     Clock::time_point deadline) {
    const Descriptor fd = Connect(socket, deadline);
    if (fd.get() < 0)
        return std::nullopt;
    if (!WriteAll(fd.get(), &request, sizeof request, deadline))
        return std::nullopt;
    if (request.kind != RequestKind::Send)
        return 0;
    AnswerFrame answer;
    if (!ReadAll(fd.get(), &answer, sizeof answer, deadline) || answer.magic != kMagic) {
        return std::nullopt;
    }
    return answer.result;
}

// The answer to one request. For a sent message it owns the connection: answering writes the
// answer and closes it; going unanswered closes it, which the sender sees at once.
class SocketReply final : public MessageReply {
  public:
    // `fd` is the sender's connection, or -1 for a posted message.
    explicit SocketReply(int fd) : fd_(fd), expected_(fd >= 0) {}
    ~SocketReply() override {
        if (fd_ >= 0)
            close(fd_);
    }

    bool Expected() const override { return expected_; }

    void Complete(std::int64_t result) override {
        std::lock_guard lock(mutex_);
        if (fd_ < 0)
            return;
        const AnswerFrame answer{.result = result};
        // The sender waits with an empty buffer, so this tiny write never has to wait; if it
        // cannot be written the sender has gone.
        if (send(fd_, &answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(sizeof answer)) {
            Trace("bus", std::string("answer not delivered: ") + std::strerror(errno));
        }
        close(fd_);
        fd_ = -1;
    }

  private:
    std::mutex mutex_;
    int fd_;
    const bool expected_;
};

class UnixRegisteredWindow final : public RegisteredWindow {
  public:
    UnixRegisteredWindow(fs::path socket, Descriptor listener, WindowHandlers handlers)
        : socket_(std::move(socket)),
          listener_(listener.release()),
          handlers_(std::move(handlers)) {
        struct stat info {};
        if (stat(socket_.c_str(), &info) == 0) {
            device_ = info.st_dev;
            inode_ = info.st_ino;
        }
        poller_ = Descriptor(epoll_create1(EPOLL_CLOEXEC));
        // Fires at the earliest deadline of a pending request, so that an idle connection goes
        // when its time is up even if nothing else arrives.
        deadlineTimer_ = Descriptor(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (poller_.get() < 0 || deadlineTimer_.get() < 0 || !Watch(listener_.get()) ||
            !Watch(deadlineTimer_.get())) {
            unlink(socket_.c_str());
            throw WindowBusError("cannot watch " + socket_.string() + ": " + std::strerror(errno));
        }
    }

    ~UnixRegisteredWindow() override {
        *alive_ = false;
        for (const auto& [fd, pending] : pending_) close(fd);
        // Removes the socket file only while it is still ours: a newer window of the same names
        // may have replaced it.
        struct stat info {};
        if (stat(socket_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
            unlink(socket_.c_str());
        }
    }

    int ReadyFd() const override { return poller_.get(); }

    void HandleReady() override {
        const std::shared_ptr<bool> alive = alive_;
        DropOverdue();
        for (int round = 0; round < kMaxEventsPerCall; ++round) {
            epoll_event event{};
            const int ready = epoll_wait(poller_.get(), &event, 1, 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            if (event.data.fd == listener_.get()) {
                AcceptOne();
            } else if (event.data.fd == deadlineTimer_.get()) {
                std::uint64_t expirations = 0;
                [[maybe_unused]] const auto got =
                    read(deadlineTimer_.get(), &expirations, sizeof expirations);
                DropOverdue();
            } else {
                ReadFrom(event.data.fd);
                // A handler may have taken the window off the bus, destroying this object.
                if (!*alive)
                    return;
            }
        }
        UpdateWatches();
    }

  private:
    struct Pending {
        RequestFrame request;
        std::size_t received = 0;
        Clock::time_point since;
    };

    bool Watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return epoll_ctl(poller_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void Forget(int fd) {
        epoll_ctl(poller_.get(), EPOLL_CTL_DEL, fd, nullptr);
        pending_.erase(fd);
    }

    void DropOverdue() {
        const auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now - it->second.since < kRequestPatience) {
                ++it;
                continue;
            }
            Trace("bus", "dropped a request that did not arrive in time on " + Describe(socket_));
            epoll_ctl(poller_.get(), EPOLL_CTL_DEL, it->first, nullptr);
            close(it->first);
            it = pending_.erase(it);
        }
        UpdateWatches();
    }

    // Accepts while there is room for another pending request, and sets the timer to the
    // earliest deadline of those pending.
    void UpdateWatches() {
        const bool room = pending_.size() < kMaxPendingConnections;
        if (room != accepting_) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = listener_.get();
            if (epoll_ctl(poller_.get(), room ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_.get(),
                          &event) == 0) {
                accepting_ = room;
                if (!room)
                    Trace("bus", "requests wait: many pending on " + Describe(socket_));
            }
        }
        itimerspec timer{};  // all zero: disarmed
        if (!pending_.empty()) {
            Clock::time_point earliest = Clock::time_point::max();
            for (const auto& [fd, pending] : pending_) earliest = std::min(earliest, pending.since);
            // steady_clock is CLOCK_MONOTONIC on Linux, so its time points serve the timer as
            // they are; a zero value would disarm it, hence at least one nanosecond.
            const auto due = std::max<std::chrono::nanoseconds>(
                (earliest + kRequestPatience).time_since_epoch(), std::chrono::nanoseconds(1));
            timer.it_value.tv_sec = static_cast<time_t>(due.count() / 1000000000);
            timer.it_value.tv_nsec = static_cast<long>(due.count() % 1000000000);
        }
        timerfd_settime(deadlineTimer_.get(), TFD_TIMER_ABSTIME, &timer, nullptr);
    }

    void AcceptOne() {
        if (pending_.size() >= kMaxPendingConnections)
            return;  // the rest waits in the backlog; UpdateWatches stops the accepting
        Descriptor fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0)
            return;
        if (!PeerIsThisUser(fd.get())) {
            Trace("bus", "refused a connection of another user on " + Describe(socket_));
            return;
        }
        if (!Watch(fd.get()))
            return;
        pending_.emplace(fd.get(), Pending{.request = {}, .received = 0, .since = Clock::now()});
        fd.release();
    }

    // Reads at most what is left of the connection's request; runs the handler once it is all
    // there.
    void ReadFrom(int fd) {
        const auto found = pending_.find(fd);
        if (found == pending_.end()) {
            epoll_ctl(poller_.get(), EPOLL_CTL_DEL, fd, nullptr);
            return;
        }
        Pending& pending = found->second;
        auto* bytes = reinterpret_cast<unsigned char*>(&pending.request);
        const ssize_t got = recv(fd, bytes + pending.received,
                                 sizeof(RequestFrame) - pending.received, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (got <= 0) {  // closed before a whole request (a Find does that), or failed
            Forget(fd);
            close(fd);
            return;
        }
        pending.received += static_cast<std::size_t>(got);
        if (pending.received < sizeof(RequestFrame))
            return;
        const RequestFrame request = pending.request;
        Forget(fd);
        Dispatch(fd, request);
    }

    // The handler runs from a copy: it may destroy this window, and with it handlers_, while it
    // runs.
    void Dispatch(int fd, const RequestFrame& request) {
        const WindowMessage message{request.msg, request.wParam, request.lParam};
        switch (request.magic == kMagic ? request.kind : RequestKind{}) {
            case RequestKind::Send: {
                auto reply = std::make_shared<SocketReply>(fd);
                if (const auto handler = handlers_.onMessage)
                    handler(message, std::move(reply));
                return;
            }
            case RequestKind::Post:
                close(fd);
                if (const auto handler = handlers_.onMessage)
                    handler(message, std::make_shared<SocketReply>(-1));
                return;
            case RequestKind::BringToFront:
                close(fd);
                if (const auto handler = handlers_.onBringToFront)
                    handler();
                return;
        }
        Trace("bus", "ignored a malformed request on " + Describe(socket_));
        close(fd);
    }

    const fs::path socket_;
    Descriptor listener_;
    Descriptor poller_;
    Descriptor deadlineTimer_;
    bool accepting_ = true;
    const WindowHandlers handlers_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::map<int, Pending> pending_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Binds `fd` to `socket`; a leftover socket file of a dead window is replaced, a live window
// keeps its place.
void BindReplacingStale(int fd, const fs::path& socket) {
    const auto address = AddressOf(socket);
    if (!address)
        throw WindowBusError("window names too long for the bus: " + socket.string());
    const auto bind_ = [&] {
        return bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    };
    if (bind_())
        return;
    if (errno == EADDRINUSE) {
        if (!NobodyListensOn(socket)) {
            throw WindowBusError("a window " + Describe(socket) + " is registered already");
        }
        unlink(socket.c_str());
        if (bind_())
            return;
    }
    throw WindowBusError("cannot bind " + socket.string() + ": " + std::strerror(errno));
}

}  // namespace

UnixWindowBus::UnixWindowBus(std::chrono::milliseconds sendTimeout) : sendTimeout_(sendTimeout) {}

fs::path UnixWindowBus::SocketPath(std::string_view windowClass, std::string_view caption) {
    fs::path folder;
    try {
        folder = QuandrelRuntimeFolder();
    } catch (const std::exception& error) {
        throw WindowBusError(error.what());
    }
    // '-' is always escaped inside the two parts, so it separates them unambiguously.
    fs::path socket =
        folder / (EscapedFileName(windowClass) + "-" + EscapedFileName(caption) + ".sock");
    if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
        throw WindowBusError("window names too long for the bus: " + socket.string());
    }
    return socket;
}

std::unique_ptr<RegisteredWindow> UnixWindowBus::Register(std::string_view windowClass,
                                                          std::string_view caption,
                                                          WindowHandlers handlers) {
    const fs::path socket = SocketPath(windowClass, caption);
    Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        throw WindowBusError(std::string("cannot make a socket: ") + std::strerror(errno));
    }
    BindReplacingStale(listener.get(), socket);
    if (listen(listener.get(), SOMAXCONN) != 0) {
        const std::string reason = std::strerror(errno);
        unlink(socket.c_str());
        throw WindowBusError("cannot listen on " + socket.string() + ": " + reason);
    }
    return std::make_unique<UnixRegisteredWindow>(socket, std::move(listener), std::move(handlers));
}

std::optional<WindowRef> UnixWindowBus::Find(std::string_view windowClass,
                                             std::string_view caption) {
    try {
        const fs::path socket = SocketPath(windowClass, caption);
        if (Connect(socket, Clock::now() + kConnectPatience).get() < 0)
            return std::nullopt;
        return WindowRef{socket.string()};
    } catch (const std::exception& error) {
        Trace("bus", std::string("find failed: ") + error.what());
        return std::nullopt;
    }
}

std::optional<std::int64_t> UnixWindowBus::Send(const WindowRef& window,
                                                const WindowMessage& message) {
    const RequestFrame request{.kind = RequestKind::Send,
                               .msg = message.msg,
                               .wParam = message.wParam,
                               .lParam = message.lParam};
    const auto answer = Exchange(window.id, request, Clock::now() + sendTimeout_);
    if (!answer) {
        Trace("bus", "send " + std::to_string(message.msg) + " to " + Describe(window.id) +
                         " got no answer");
    }
    return answer;
}

bool UnixWindowBus::Post(const WindowRef& window, const WindowMessage& message) {
    const RequestFrame request{.kind = RequestKind::Post,
                               .msg = message.msg,
                               .wParam = message.wParam,
                               .lParam = message.lParam};
    return Exchange(window.id, request, Clock::now() + kConnectPatience).has_value();
}

bool UnixWindowBus::BringToFront(const WindowRef& window) {
    const RequestFrame request{.kind = RequestKind::BringToFront};
    return Exchange(window.id, request, Clock::now() + kConnectPatience).has_value();
}

}  // namespace lumetra::platform
