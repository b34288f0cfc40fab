// The instance locks and the window bus against the real thing: flock on lock files, Unix
// sockets, and real second processes made with fork().

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TestSandbox.h"
#include "platform/files/UserDirs.h"
#include "platform/ipc/FlockInstanceLock.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/UnixWindowBus.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace lumetra::platform {
namespace {

using test::Fork;
using test::HandleArrivals;
using test::PipeSignal;
using test::WaitForExit;

// ---- instance locks ----

TEST(FlockInstanceLock, AHeldLockCannotBeTakenByASecondProcessButIsSeenHeld) {
    auto holder = std::make_unique<FlockInstanceLock>();
    ASSERT_TRUE(holder->TryAcquire("Held_Lock"));
    EXPECT_TRUE(holder->TryAcquire("Held_Lock")) << "taking it again in the holder succeeds";
    EXPECT_TRUE(holder->IsHeld("Held_Lock"));

    // Bit 0: the second process took the lock; bit 1: it saw the lock held.
    const auto secondProcess = [] {
        FlockInstanceLock other;
        const bool took = other.TryAcquire("Held_Lock");
        const bool seen = other.IsHeld("Held_Lock");
        return (took ? 1 : 0) | (seen ? 2 : 0);
    };
    EXPECT_EQ(WaitForExit(Fork(secondProcess)), 2);

    holder->Release("Held_Lock");
    EXPECT_FALSE(holder->IsHeld("Held_Lock"));
    EXPECT_EQ(WaitForExit(Fork(secondProcess)), 3) << "free after Release";

    ASSERT_TRUE(holder->TryAcquire("Held_Lock"));
    holder.reset();
    EXPECT_EQ(WaitForExit(Fork(secondProcess)), 3) << "free after the holder object went";
}

TEST(FlockInstanceLock, ALockIsFreeOnceItsHolderHasEndedHoweverItEnded) {
    struct Case {
        const char* how;
        int signal;  // 0: the holder ends normally
    };
    for (const Case& c : {Case{"exit", 0}, Case{"SIGKILL", SIGKILL}, Case{"SIGTERM", SIGTERM}}) {
        SCOPED_TRACE(c.how);
        PipeSignal taken;
        PipeSignal finish;
        const pid_t holder = Fork([&] {
            FlockInstanceLock lock;
            if (!lock.TryAcquire("Dying_Holder"))
                return 1;
            taken.Give();
            finish.Await(10s);
            _exit(0);  // without the destructor: the kernel must drop the lock
        });
        ASSERT_TRUE(taken.Await());
        FlockInstanceLock observer;
        EXPECT_TRUE(observer.IsHeld("Dying_Holder"));
        EXPECT_FALSE(observer.TryAcquire("Dying_Holder"));
        if (c.signal != 0) {
            kill(holder, c.signal);
        } else {
            EXPECT_TRUE(finish.Give());
        }
        WaitForExit(holder);
        EXPECT_FALSE(observer.IsHeld("Dying_Holder"));
        EXPECT_TRUE(observer.TryAcquire("Dying_Holder"));
    }
}

TEST(FlockInstanceLock, LookingAtALockNeverMakesAStartFail) {
    // Another program asks "is it running?" over and over while this one starts and stops.
    std::atomic<bool> stop = false;
    std::thread looker([&] {
        FlockInstanceLock other;
        while (!stop) other.IsHeld("Busy_Lock");
    });
    FlockInstanceLock lock;
    int failedStarts = 0;
    for (int round = 0; round < 2000; ++round) {
        if (!lock.TryAcquire("Busy_Lock"))
            ++failedStarts;
        lock.Release("Busy_Lock");
    }
    stop = true;
    looker.join();
    EXPECT_EQ(failedStarts, 0);
}

TEST(FlockInstanceLock, TheLockFolderIsPrivateToTheUser) {
    FlockInstanceLock lock;
    ASSERT_TRUE(lock.TryAcquire("Private_Lock"));
    const fs::path folder = RuntimeDir() / "Quandrel";
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_TRUE(fs::is_regular_file(folder / "Private_Lock.lock"));

    // Opened by someone: closed again on the next use.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_FALSE(lock.IsHeld("Other_Lock"));
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(FlockInstanceLock, AFolderOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    const fs::path folder = QuandrelRuntimeFolder();
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    FlockInstanceLock lock;
    EXPECT_THROW(lock.TryAcquire("Foreign_Folder"), InstanceLockError);
    EXPECT_THROW(lock.IsHeld("Foreign_Folder"), InstanceLockError);
    EXPECT_THROW(UnixWindowBus::SocketPath("TForm1", "x"), WindowBusError);
    EXPECT_FALSE(UnixWindowBus().Find("TForm1", "x").has_value());
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
}

TEST(FlockInstanceLock, LockNamesNeverLeaveTheFolder) {
    FlockInstanceLock lock;
    for (const char* name : {"../escape", "a/b", ".hidden", "..", "/"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(lock.TryAcquire(name));
    }
    EXPECT_THROW(lock.TryAcquire(""), InstanceLockError);
    for (const auto& entry : fs::directory_iterator(QuandrelRuntimeFolder())) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
    EXPECT_FALSE(fs::exists(RuntimeDir() / "escape.lock"));
}

// ---- the window bus ----

// A window whose owner handles its messages on a thread of its own, as the other program's
// event loop would.
class ServedWindow {
  public:
    ServedWindow(WindowBus& bus, std::string_view windowClass, std::string_view caption,
                 WindowHandlers handlers)
        : window_(bus.Register(windowClass, caption, std::move(handlers))), loop_([this] {
              while (!stop_) {
                  HandleArrivals(*window_, 10ms);
              }
          }) {}
    ~ServedWindow() {
        stop_ = true;
        loop_.join();
    }

  private:
    std::unique_ptr<RegisteredWindow> window_;
    std::atomic<bool> stop_ = false;
    std::thread loop_;
};

WindowHandlers Answering(std::function<std::int64_t(const WindowMessage&)> answer) {
    return {.onMessage =
                [answer](const WindowMessage& message, std::shared_ptr<MessageReply> reply) {
                    reply->Complete(answer(message));
                },
            .onBringToFront = {}};
}

class WindowBusTest : public testing::Test {
  protected:
    static constexpr auto kTimeout = 500ms;
    UnixWindowBus bus{kTimeout};
};

TEST_F(WindowBusTest, ASendGetsTheHandlersAnswerWithTheMessageIntact) {
    ServedWindow window(
        bus, "TLumetraForm1", "Lumetra", Answering([](const WindowMessage& m) {
            // Echo every field, so that each must arrive unchanged.
            return m.msg == 0x16 && m.wParam == 0xffffffffffffffffULL ? m.lParam : std::int64_t{-1};
        }));
    const auto found = bus.Find("TLumetraForm1", "Lumetra");
    ASSERT_TRUE(found);
    EXPECT_EQ(bus.Send(*found, {0x16, 0xffffffffffffffffULL, -1234567890123LL}), -1234567890123LL);
    EXPECT_EQ(bus.Send(*found, {0x16, 0xffffffffffffffffULL, 0}), 0);
}

TEST_F(WindowBusTest, AnAnswerGivenAfterTheHandlerReturnedArrives) {
    std::mutex mutex;
    std::condition_variable kept;
    std::shared_ptr<MessageReply> later;
    ServedWindow window(bus, "TLumetraForm1", "Lumetra",
                        {.onMessage =
                             [&](const WindowMessage&, std::shared_ptr<MessageReply> reply) {
                                 std::lock_guard lock(mutex);
                                 later = std::move(reply);
                                 kept.notify_one();
                             },
                         .onBringToFront = {}});
    // The window finishes what it was doing and answers from elsewhere, well inside the limit.
    std::thread finisher([&] {
        std::unique_lock lock(mutex);
        kept.wait(lock, [&] { return later != nullptr; });
        std::this_thread::sleep_for(100ms);
        later->Complete(0);
        later->Complete(7);  // only the first answer counts
        later.reset();
    });
    const auto started = Clock::now();
    const auto answer = bus.Send(*bus.Find("TLumetraForm1", "Lumetra"), {0x16, 0, 0});
    finisher.join();
    EXPECT_EQ(answer, 0);
    EXPECT_GE(Clock::now() - started, 100ms);
}

TEST_F(WindowBusTest, ASendFailsWhenTheWindowDoesNotAnswerInTime) {
    // A window that drops its reply fails the send at once; one that keeps it unanswered, or
    // whose program never gets round to its messages (hung), fails it at the time limit.
    struct Case {
        const char* what;
        bool served;
        bool keepsReply;
        bool atOnce;
    };
    for (const Case& c :
         {Case{"drops the reply", true, false, true}, Case{"keeps the reply", true, true, false},
          Case{"hung program", false, false, false}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<MessageReply>> kept;
        WindowHandlers handlers{.onMessage =
                                    [&](const WindowMessage&, std::shared_ptr<MessageReply> reply) {
                                        if (c.keepsReply)
                                            kept.push_back(std::move(reply));
                                    },
                                .onBringToFront = {}};
        std::unique_ptr<ServedWindow> served;
        std::unique_ptr<RegisteredWindow> hung;
        if (c.served) {
            served = std::make_unique<ServedWindow>(bus, "TLumetraForm1", "Lumetra", handlers);
        } else {
            hung = bus.Register("TLumetraForm1", "Lumetra", handlers);
        }
        const auto window = bus.Find("TLumetraForm1", "Lumetra");
        ASSERT_TRUE(window);
        const auto started = Clock::now();
        EXPECT_FALSE(bus.Send(*window, {0x16, 0, 0}).has_value());
        const auto took = Clock::now() - started;
        EXPECT_LT(took, c.atOnce ? 250ms : 3000ms);
        if (!c.atOnce) {
            EXPECT_GE(took, kTimeout - 20ms);
        }
    }
}

TEST_F(WindowBusTest, PostAndBringToFrontDoNotWaitForTheWindow) {
    std::vector<WindowMessage> posted;
    bool expected = true;
    int fronts = 0;
    const auto window =
        bus.Register("TLumetraForm1", "Lumetra",
                     {.onMessage =
                          [&](const WindowMessage& message, std::shared_ptr<MessageReply> reply) {
                              posted.push_back(message);
                              expected = reply->Expected();
                              reply->Complete(5);  // nobody listens; does nothing
                          },
                      .onBringToFront = [&] { ++fronts; }});
    const auto found = bus.Find("TLumetraForm1", "Lumetra");
    ASSERT_TRUE(found);
    const auto started = Clock::now();
    EXPECT_TRUE(bus.Post(*found, {0x401, 0x4c4d5452, 21}));
    EXPECT_TRUE(bus.BringToFront(*found));
    EXPECT_LT(Clock::now() - started, 250ms) << "nobody handled them yet, and nobody waited";
    EXPECT_TRUE(posted.empty());

    for (int round = 0; round < 20 && (posted.empty() || fronts == 0); ++round) {
        HandleArrivals(*window, 50ms);
    }
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], (WindowMessage{0x401, 0x4c4d5452, 21}));
    EXPECT_FALSE(expected);
    EXPECT_EQ(fronts, 1);
}

TEST_F(WindowBusTest, FindFailsForAMissingWindowAndForALeftoverSocketFile) {
    EXPECT_FALSE(bus.Find("TLumetraForm1", "Lumetra").has_value());

    // A window that died without taking itself off the bus leaves its socket file behind.
    const fs::path socket = UnixWindowBus::SocketPath("TLumetraForm1", "Lumetra");
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(fd, 4), 0);
        close(fd);
    }
    ASSERT_TRUE(fs::exists(socket));
    EXPECT_FALSE(bus.Find("TLumetraForm1", "Lumetra").has_value());
    EXPECT_FALSE(bus.Post(WindowRef{socket.string()}, {0x401, 0, 0}));

    // A new window of the same names takes the leftover's place ...
    ServedWindow window(bus, "TLumetraForm1", "Lumetra", Answering([](auto&) { return 0; }));
    const auto found = bus.Find("TLumetraForm1", "Lumetra");
    ASSERT_TRUE(found);
    EXPECT_EQ(bus.Send(*found, {0x16, 0, 0}), 0);
    // ... but never the place of a live one.
    EXPECT_THROW(bus.Register("TLumetraForm1", "Lumetra", {}), WindowBusError);
    EXPECT_EQ(bus.Send(*found, {0x16, 0, 0}), 0);
}

TEST_F(WindowBusTest, AWindowTakenOffTheBusIsGoneAndLeavesNothingBehind) {
    auto window = bus.Register("TForm1", "Lumetra Tarvik", {});
    const fs::path socket = UnixWindowBus::SocketPath("TForm1", "Lumetra Tarvik");
    EXPECT_TRUE(fs::exists(socket));
    EXPECT_TRUE(bus.Find("TForm1", "Lumetra Tarvik").has_value());
    window.reset();
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(bus.Find("TForm1", "Lumetra Tarvik").has_value());
}

TEST_F(WindowBusTest, WindowsOfOtherNamesDoNotMixAndNoNameLeavesTheFolder) {
    struct Names {
        const char* windowClass;
        const char* caption;
    };
    const std::vector<Names> names = {
        {"TLumetraForm1", "Lumetra"},
        {"TForm1", "Lumetra Tarvik"},
        {"TForm1", "Lumetra"},
        {"TForm1", "a/b c"},
        {"TForm1", "../../escape"},
        {"TForm1", ".."},
        {"a-b", "c"},
        {"a", "b-c"},
        {"TForm1", ""},
        {"TForm1", "Плеер"},
        {"TForm1", "50%"},
        {"TForm1", "50%25"},
    };
    std::vector<std::unique_ptr<ServedWindow>> windows;
    for (std::size_t i = 0; i < names.size(); ++i) {
        windows.push_back(std::make_unique<ServedWindow>(
            bus, names[i].windowClass, names[i].caption,
            Answering([i](auto&) { return static_cast<std::int64_t>(i); })));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(std::string(names[i].windowClass) + " / " + names[i].caption);
        const auto found = bus.Find(names[i].windowClass, names[i].caption);
        ASSERT_TRUE(found);
        EXPECT_EQ(bus.Send(*found, {1, 0, 0}), static_cast<std::int64_t>(i));
    }
    std::size_t sockets = 0;
    for (const auto& entry : fs::recursive_directory_iterator(RuntimeDir())) {
        if (!entry.is_socket())
            continue;
        ++sockets;
        EXPECT_EQ(entry.path().parent_path(), QuandrelRuntimeFolder());
        EXPECT_NE(entry.path().filename().string().front(), '.');
    }
    EXPECT_EQ(sockets, names.size());
}

TEST_F(WindowBusTest, NamesTooLongForASocketAreRefusedClearly) {
    const std::string caption(200, 'x');
    EXPECT_THROW(bus.Register("TForm1", caption, {}), WindowBusError);
    EXPECT_FALSE(bus.Find("TForm1", caption).has_value());
    EXPECT_FALSE(bus.Send(WindowRef{"/nonexistent/" + caption}, {1, 0, 0}).has_value());
}

TEST_F(WindowBusTest, ASlowSenderNeverHoldsUpTheWindow) {
    std::vector<WindowMessage> posted;
    const auto window =
        bus.Register("TLumetraForm1", "Lumetra",
                     {.onMessage = [&](const WindowMessage& m, auto) { posted.push_back(m); },
                      .onBringToFront = {}});
    // A sender that writes part of a request and then stalls.
    const int slow = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, UnixWindowBus::SocketPath("TLumetraForm1", "Lumetra").c_str());
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(slow, "LMB1\1\0\0\0", 8), 8);
    ASSERT_TRUE(bus.Post(*bus.Find("TLumetraForm1", "Lumetra"), {0x401, 1, 2}));

    const auto started = Clock::now();
    for (int round = 0; round < 20 && posted.empty(); ++round) {
        HandleArrivals(*window, 20ms);
    }
    EXPECT_LT(Clock::now() - started, 300ms);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], (WindowMessage{0x401, 1, 2}));
    close(slow);
}

// A client that connects to the window and never says anything.
int IdleConnection(std::string_view windowClass, std::string_view caption) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, UnixWindowBus::SocketPath(windowClass, caption).c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Whether the window hangs up on `fd` within `limit` (the client reads the end of the stream).
bool HungUpWithin(int fd, std::chrono::milliseconds limit) {
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    return poll(&ready, 1, static_cast<int>(limit.count())) == 1 && read(fd, &byte, 1) == 0;
}

TEST_F(WindowBusTest, IdleConnectionsNeitherShutOutRequestsNorStayForever) {
    ServedWindow window(bus, "TLumetraForm1", "Lumetra",
                        Answering([](const WindowMessage&) { return 0; }));
    // Far more idle clients than the window takes in at once, all ahead of the close request.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(IdleConnection("TLumetraForm1", "Lumetra"));
    UnixWindowBus patient(60s);
    const auto found = patient.Find("TLumetraForm1", "Lumetra");
    ASSERT_TRUE(found);
    EXPECT_EQ(patient.Send(*found, {0x16, 0, 0}), 0) << "the close request was shut out";
    for (const int fd : idle) close(fd);

    // With nothing else arriving, an idle client is let go when its second is up.
    const int late = IdleConnection("TLumetraForm1", "Lumetra");
    EXPECT_TRUE(HungUpWithin(late, 30s)) << "an idle connection stays for ever";
    close(late);
}

TEST_F(WindowBusTest, AHandlerMayTakeItsWindowOffTheBus) {
    std::unique_ptr<RegisteredWindow> window;
    int handled = 0;
    window = bus.Register("TLumetraForm1", "Lumetra",
                          {.onMessage =
                               [&](const WindowMessage&, std::shared_ptr<MessageReply> reply) {
                                   ++handled;
                                   window.reset();  // the window closes in its handler
                                   reply->Complete(0);
                               },
                           .onBringToFront = {}});
    const auto found = bus.Find("TLumetraForm1", "Lumetra");
    ASSERT_TRUE(found);
    ASSERT_TRUE(bus.Post(*found, {0x16, 0, 0}));
    ASSERT_TRUE(bus.Post(*found, {0x16, 0, 0}));
    RegisteredWindow* raw = window.get();
    ASSERT_TRUE(HandleArrivals(*raw, 1000ms));
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(window, nullptr);
    EXPECT_FALSE(bus.Find("TLumetraForm1", "Lumetra").has_value());
}

TEST_F(WindowBusTest, AConnectionFromAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    int handled = 0;
    const auto window = bus.Register("TLumetraForm1", "Lumetra",
                                     {.onMessage =
                                          [&](const WindowMessage&, auto reply) {
                                              ++handled;
                                              reply->Complete(0);
                                          },
                                      .onBringToFront = [&] { ++handled; }});
    const fs::path socket = UnixWindowBus::SocketPath("TLumetraForm1", "Lumetra");
    // For this test only, let the other user reach the socket; the bus itself would close the
    // folder again on its next use.
    const std::vector<fs::path> opened = {test::SandboxRoot(), RuntimeDir(),
                                          QuandrelRuntimeFolder()};
    for (const fs::path& folder : opened) ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0777), 0);

    // The other user connects and sends a well-formed close request and a front request.
    // Exit 0: refused (closed without an answer); 1: answered; 2: could not even connect.
    const pid_t other = Fork([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 3;
        int refused = 0;
        for (std::uint32_t kind : {1u, 3u}) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, socket.c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return 2;
            const std::uint32_t head[4] = {0x31424d4c, kind, 0x16, 0};
            const std::uint64_t params[2] = {0, 0};
            if (send(fd, head, sizeof head, MSG_NOSIGNAL) != sizeof head ||
                send(fd, params, sizeof params, MSG_NOSIGNAL) != sizeof params) {
                ++refused;  // already shut out
                close(fd);
                continue;
            }
            char answer[16];
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 3000) > 0 && recv(fd, answer, sizeof answer, 0) <= 0)
                ++refused;
            close(fd);
        }
        return refused == 2 ? 0 : 1;
    });
    const int result = WaitForExit(other, window.get());
    for (const fs::path& folder : opened) chmod(folder.c_str(), 0700);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace lumetra::platform
