// The program identities and signals: on the in-memory doubles for the decisions, and with real
// second processes (fork) on the flock locks and the socket bus for the exchanges between
// programs.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TestSandbox.h"
#include "common/Identities.h"
#include "common/VersionBlock.h"
#include "platform/ipc/FakeInstanceLock.h"
#include "platform/ipc/FakeWindowBus.h"
#include "platform/ipc/FlockInstanceLock.h"
#include "platform/ipc/UnixWindowBus.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace lumetra {
namespace {

using platform::FakeInstanceLock;
using platform::FakeWindowBus;
using platform::MessageReply;
using platform::WindowHandlers;
using platform::WindowMessage;
using test::Fork;
using test::HandleArrivals;
using test::HandleArrivalsUntil;
using test::PipeSignal;
using test::WaitForExit;

// ---- the decisions, on the doubles ----

// How the player's window treats the close request: closes (lets go of its lock, then answers
// 0), answers 0 but keeps running, refuses, or never answers.
enum class PlayerAnswer { Zero, ZeroButRuns, NonZero, Never };

WindowHandlers PlayerWindow(PlayerAnswer answer, FakeInstanceLock& lock,
                            std::vector<std::shared_ptr<MessageReply>>& kept) {
    return {.onMessage =
                [answer, &lock, &kept](const WindowMessage&, std::shared_ptr<MessageReply> reply) {
                    if (answer == PlayerAnswer::Zero)
                        lock.ReleaseElsewhere(PlayerMutexName);
                    if (answer == PlayerAnswer::Zero || answer == PlayerAnswer::ZeroButRuns)
                        reply->Complete(0);
                    if (answer == PlayerAnswer::NonZero)
                        reply->Complete(1);
                    if (answer == PlayerAnswer::Never)
                        kept.push_back(reply);
                },
            .onBringToFront = {}};
}

TEST(ClosePlayer, AsksARunningPlayerAndIsTrueOnlyOnceItHasClosed) {
    struct Case {
        const char* what;
        bool running;
        bool window;
        PlayerAnswer answer;
        bool expected;
        std::size_t sends;
    };
    const Case cases[] = {
        {"no player", false, false, PlayerAnswer::Zero, true, 0},
        {"no player, a window left", false, true, PlayerAnswer::Zero, true, 0},
        {"player closes", true, true, PlayerAnswer::Zero, true, 1},
        {"player answers 0 but keeps its lock", true, true, PlayerAnswer::ZeroButRuns, false, 1},
        {"player answers non-zero", true, true, PlayerAnswer::NonZero, false, 1},
        {"player does not answer", true, true, PlayerAnswer::Never, false, 1},
        {"player's window not found", true, false, PlayerAnswer::Zero, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeInstanceLock lock;
        FakeWindowBus bus;
        if (c.running)
            lock.HoldElsewhere(PlayerMutexName);
        std::vector<std::shared_ptr<MessageReply>> kept;
        std::unique_ptr<platform::RegisteredWindow> window;
        if (c.window) {
            window =
                bus.Register(PlayerWindowClass, PlayerCaption, PlayerWindow(c.answer, lock, kept));
        }
        EXPECT_EQ(ClosePlayer(lock, bus, 100ms), c.expected);
        ASSERT_EQ(bus.Log().size(), c.sends);
        if (c.sends > 0) {
            EXPECT_EQ(bus.Log()[0].kind, FakeWindowBus::Kind::Send);
            EXPECT_EQ(bus.Log()[0].message, (WindowMessage{0x0016, 0, 0}));
        }
    }
}

TEST(ClosePlayer, ALockThatCannotBeLookedAtCountsAsNoPlayer) {
    FakeInstanceLock lock;
    FakeWindowBus bus;
    lock.FailAll(true);
    EXPECT_FALSE(TryOpenPlayMutex(lock));
    EXPECT_TRUE(ClosePlayer(lock, bus));
    EXPECT_TRUE(bus.Log().empty());
}

TEST(TryOpenPlayMutex, SeesAPlayerOfAnyProcessAndOnlyThePlayer) {
    FakeInstanceLock lock;
    EXPECT_FALSE(TryOpenPlayMutex(lock));
    lock.HoldElsewhere(TarvikMutexName);
    EXPECT_FALSE(TryOpenPlayMutex(lock));
    lock.HoldElsewhere(PlayerMutexName);
    EXPECT_TRUE(TryOpenPlayMutex(lock));
    lock.ReleaseElsewhere(PlayerMutexName);
    EXPECT_FALSE(TryOpenPlayMutex(lock));
}

TEST(RequestReload, PostsTheGuardedRequestOnlyToARunningPlayersWindow) {
    struct Case {
        const char* what;
        bool running;
        bool window;
        bool posted;
    };
    const Case cases[] = {
        {"player with window", true, true, true},
        {"no player", false, true, false},
        {"window not found", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeInstanceLock lock;
        FakeWindowBus bus;
        if (c.running)
            lock.HoldElsewhere(PlayerMutexName);
        std::vector<WindowMessage> received;
        std::unique_ptr<platform::RegisteredWindow> window;
        if (c.window) {
            window = bus.Register(
                PlayerWindowClass, PlayerCaption,
                {.onMessage = [&](const WindowMessage& m, auto) { received.push_back(m); },
                 .onBringToFront = {}});
        }
        EXPECT_EQ(RequestReload(lock, bus), c.posted);
        EXPECT_TRUE(received.empty()) << "posted: the player handles it later";
        if (window)
            window->HandleReady();
        ASSERT_EQ(received.size(), c.posted ? 1u : 0u);
        if (c.posted) {
            EXPECT_EQ(received[0].msg, ReloadSettingsMessage);
            EXPECT_TRUE(IsReloadRequest(received[0].wParam, received[0].lParam));
        }
    }
}

TEST(IsReloadRequest, NeedsBothTheGuardAndTheCommand) {
    struct Case {
        std::uint64_t wParam;
        std::int64_t lParam;
        bool accepted;
    };
    const Case cases[] = {
        {ReloadGuard, 21, true},
        {ReloadGuard, 20, false},
        {ReloadGuard, 0, false},
        {ReloadGuard + 1, 21, false},
        {0, 21, false},
        {ReloadGuard | (std::uint64_t{1} << 32), 21, false},  // the guard is all 64 bits
        {21, ReloadGuard, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wParam << ", " << c.lParam);
        EXPECT_EQ(IsReloadRequest(c.wParam, c.lParam), c.accepted);
    }
}

TEST(CheckSingleInstance, TheFirstStartGoesOnAndHoldsItsLock) {
    for (const ProgramIdentity& identity : {PlayerIdentity, TarvikIdentity}) {
        SCOPED_TRACE(identity.mutexName);
        FakeInstanceLock lock;
        FakeWindowBus bus;
        EXPECT_FALSE(CheckSingleInstance(lock, bus, identity));
        EXPECT_TRUE(lock.HeldHere(identity.mutexName));
        EXPECT_TRUE(bus.Log().empty());
    }
}

TEST(CheckSingleInstance, ASecondStartBringsTheFirstToTheFrontAndEnds) {
    for (const ProgramIdentity& identity : {PlayerIdentity, TarvikIdentity}) {
        SCOPED_TRACE(identity.mutexName);
        FakeInstanceLock lock;
        FakeWindowBus bus;
        lock.HoldElsewhere(identity.mutexName);
        int fronts = 0;
        const auto first = bus.Register(identity.windowClass, identity.caption,
                                        {.onMessage = {}, .onBringToFront = [&] { ++fronts; }});
        EXPECT_TRUE(CheckSingleInstance(lock, bus, identity));
        EXPECT_FALSE(lock.HeldHere(identity.mutexName));
        first->HandleReady();
        EXPECT_EQ(fronts, 1);
    }
}

TEST(CheckSingleInstance, ASecondStartWithoutTheFirstsWindowStillEnds) {
    FakeInstanceLock lock;
    FakeWindowBus bus;
    lock.HoldElsewhere(PlayerMutexName);
    // The settings program's window does not count for the player.
    const auto other = bus.Register(TarvikWindowClass, TarvikCaption, {});
    EXPECT_TRUE(CheckSingleInstance(lock, bus, PlayerIdentity));
    EXPECT_TRUE(bus.Log().empty());
}

TEST(CheckSingleInstance, ALockThatCannotBeTakenLetsTheProgramStart) {
    FakeInstanceLock lock;
    FakeWindowBus bus;
    lock.FailAll(true);
    EXPECT_FALSE(CheckSingleInstance(lock, bus, PlayerIdentity));
}

// ---- the file table ----

class FileTableTest : public testing::Test {
  protected:
    test::TempDir dir;

    fs::path Stamped(std::string_view name, std::string_view version) {
        const fs::path file = dir / name;
        fs::create_directories(file.parent_path());
        StampFields fields;
        fields.fileVersion = version;
        EXPECT_TRUE(WriteStampedFile(file, fields));
        return file;
    }
};

TEST_F(FileTableTest, AnIndexAboveTwoChangesNothing) {
    TFileAr table;
    table[2] = {"kept", true, 1.5L};
    const fs::path file = Stamped("Velmo", "1.002");
    EXPECT_FALSE(GetInstallFileInfo(file, table, 3));
    EXPECT_FALSE(GetInstallFileInfo(file, table, 1000));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(table[i].FileName, fs::path());
        EXPECT_FALSE(table[i].Exists);
        EXPECT_EQ(table[i].Version, 0.0L);
    }
    EXPECT_EQ(table[2].FileName, "kept");
    EXPECT_TRUE(table[2].Exists);
    EXPECT_EQ(table[2].Version, 1.5L);
}

TEST_F(FileTableTest, FillsOneEntryFromTheFile) {
    Stamped("Tarvik", "1.002");
    Stamped("Resource/Lumetra", "1.003");
    test::WriteFile(dir / "plain", "a file without any stamp");
    fs::create_directories(dir / "folder");
    test::WriteFile(dir / "target", "x");
    fs::create_symlink(dir / "Resource/Lumetra", dir / "link");

    struct Case {
        const char* name;
        bool exists;
        long double version;  // expected; 0.5 stands for "the previous value is kept"
    };
    const Case cases[] = {
        {"Tarvik", true, 1.002L}, {"Resource/Lumetra", true, 1.003L},
        {"link", true, 1.003L},   // a link to a program file is that file
        {"plain", true, 0.0L},    // there, but not one of ours
        {"folder", false, 0.5L},  // a folder of that name is no file
        {"missing", false, 0.5L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFileAr table;
        table[1] = {"previous", true, 0.5L};
        EXPECT_EQ(GetInstallFileInfo(dir / c.name, table, 1), c.exists);
        EXPECT_EQ(table[1].FileName, dir / c.name);
        EXPECT_EQ(table[1].Exists, c.exists);
        EXPECT_EQ(table[1].Version, c.version);
        EXPECT_EQ(table[0].FileName, fs::path()) << "other entries untouched";
    }
}

TEST(SourceIsNewer, NeedsANewerStampOnAFileBothSidesHave) {
    struct Side {
        bool exists;
        long double version;
    };
    struct Case {
        const char* what;
        Side source;
        Side installed;
        bool newer;
    };
    const Case cases[] = {
        {"1.003 over 1.002", {true, 1.003L}, {true, 1.002L}, true},
        {"same version", {true, 1.002L}, {true, 1.002L}, false},
        {"older source", {true, 1.001L}, {true, 1.002L}, false},
        {"installed file missing", {true, 1.003L}, {false, 1.002L}, false},
        {"source file missing", {false, 1.003L}, {true, 1.002L}, false},
        {"unstamped source", {true, 0.0L}, {true, 1.002L}, false},
        {"unstamped installed file", {true, 1.002L}, {true, 0.0L}, true},
    };
    for (const Case& c : cases) {
        for (std::size_t index = 0; index < 3; ++index) {
            SCOPED_TRACE(testing::Message() << c.what << " at index " << index);
            TFileAr source;
            TFileAr installed;
            for (std::size_t i = 0; i < 3; ++i) {  // the other files: equal on both sides
                source[i] = installed[i] = {"same", true, 1.002L};
            }
            source[index] = {"src", c.source.exists, c.source.version};
            installed[index] = {"inst", c.installed.exists, c.installed.version};
            EXPECT_EQ(SourceIsNewer(source, installed), c.newer);
        }
    }
}

TEST_F(FileTableTest, ADistributionWithANewerPlayerIsNewer) {
    const fs::path source = dir / "disc";
    const fs::path installed = dir / "installed";
    const std::pair<const char*, const char*> versions[] = {
        {"1.002", "1.002"}, {"1.003", "1.002"}, {"1.002", "1.002"}};
    for (std::size_t i = 0; i < 3; ++i) {
        Stamped("disc/" + std::string(ProgramFileNames[i]), versions[i].first);
        Stamped("installed/" + std::string(ProgramFileNames[i]), versions[i].second);
    }
    TFileAr sourceTable;
    TFileAr installedTable;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(GetInstallFileInfo(source / ProgramFileNames[i], sourceTable, i));
        EXPECT_TRUE(GetInstallFileInfo(installed / ProgramFileNames[i], installedTable, i));
    }
    EXPECT_TRUE(SourceIsNewer(sourceTable, installedTable));

    fs::remove(installed / ProgramFileNames[PlayerFileIndex]);
    EXPECT_FALSE(GetInstallFileInfo(installed / ProgramFileNames[PlayerFileIndex], installedTable,
                                    PlayerFileIndex));
    EXPECT_FALSE(SourceIsNewer(sourceTable, installedTable));
}

TEST(InstallLayout, LiesInTheUsersDataFolder) {
    const fs::path home = "/home/u/.local/share";
    EXPECT_EQ(InstallDir(home), "/home/u/.local/share/Quandrel/Lumetra");
    EXPECT_EQ(ResourceDir(home), "/home/u/.local/share/Quandrel/Lumetra/Resource");
    EXPECT_EQ(PlayerPath(home), "/home/u/.local/share/Quandrel/Lumetra/Resource/Lumetra");
    EXPECT_EQ(InstallDir(home) / ProgramFileNames[UpdaterFileIndex], ResourceDir(home) / "Velmo");
}

// ---- between real processes ----

TEST(SingleInstanceAcrossProcesses, ASecondStartBringsTheFirstToTheFrontAndEnds) {
    platform::FlockInstanceLock lock;
    platform::UnixWindowBus bus;
    ASSERT_FALSE(CheckSingleInstance(lock, bus, PlayerIdentity));
    int fronts = 0;
    auto window = bus.Register(PlayerWindowClass, PlayerCaption,
                               {.onMessage = {}, .onBringToFront = [&] { ++fronts; }});

    // Exit 0: the second start decided to end; 1: it would have started.
    const auto secondStart = [] {
        platform::FlockInstanceLock ownLock;
        platform::UnixWindowBus ownBus;
        return CheckSingleInstance(ownLock, ownBus, PlayerIdentity) ? 0 : 1;
    };
    EXPECT_EQ(WaitForExit(Fork(secondStart), window.get()), 0);
    // The second start has ended once its request is sent, not once the first has handled it.
    EXPECT_TRUE(HandleArrivalsUntil(*window, [&] { return fronts > 0; }));
    EXPECT_EQ(fronts, 1);

    // The settings program is another program: it starts beside the player.
    EXPECT_EQ(WaitForExit(Fork([] {
                  platform::FlockInstanceLock ownLock;
                  platform::UnixWindowBus ownBus;
                  return CheckSingleInstance(ownLock, ownBus, TarvikIdentity) ? 0 : 1;
              })),
              1);

    window.reset();
    lock.Release(PlayerMutexName);
    EXPECT_EQ(WaitForExit(Fork(secondStart)), 1) << "once the first has closed, a start goes on";
}

// When a player's window is on the bus while it holds its lock.
enum class WindowTime {
    AtOnce,
    AfterTheWork,  // a player that is starting: the lock comes first
    Never,         // a player that is closing: the window has gone, the lock goes after the work
};

// A player in a child process: holds the player's lock, puts its window on the bus (as `window`
// says), tells the parent, spends `busy` on a long piece of work (a disc scan, a mount, the
// power-off wait) during which it handles nothing, and on the close request behaves as `answer`
// says; a player that never answers hangs on for `hang`. Exit 0 when it was asked to close, or
// when it had no window and ended by itself.
pid_t StartPlayer(PlayerAnswer answer, const PipeSignal& ready,
                  std::chrono::milliseconds busy = 0ms, std::chrono::milliseconds hang = 0ms,
                  WindowTime windowTime = WindowTime::AtOnce) {
    return Fork([=, &ready] {
        platform::FlockInstanceLock lock;
        platform::UnixWindowBus bus;
        if (CheckSingleInstance(lock, bus, PlayerIdentity))
            return 2;
        bool closeRequested = false;
        std::shared_ptr<MessageReply> unanswered;
        const platform::WindowHandlers handlers{
            .onMessage =
                [&](const WindowMessage& message, std::shared_ptr<MessageReply> reply) {
                    if (message.msg != EndSessionMessage)
                        return;
                    closeRequested = true;
                    if (answer == PlayerAnswer::Never) {
                        unanswered = reply;  // hung in its close path
                        return;
                    }
                    // The close path lets go of the lock before the answer goes out.
                    if (answer == PlayerAnswer::Zero)
                        lock.Release(PlayerMutexName);
                    reply->Complete(answer == PlayerAnswer::NonZero ? 1 : 0);
                },
            .onBringToFront = {}};
        std::unique_ptr<platform::RegisteredWindow> window;
        if (windowTime == WindowTime::AtOnce)
            window = bus.Register(PlayerWindowClass, PlayerCaption, handlers);
        if (!ready.Give())
            return 3;
        std::this_thread::sleep_for(busy);
        if (windowTime == WindowTime::Never)
            return 0;
        if (!window)
            window = bus.Register(PlayerWindowClass, PlayerCaption, handlers);
        const auto deadline = Clock::now() + 30s;
        while (!closeRequested && Clock::now() < deadline) HandleArrivals(*window, 10ms);
        std::this_thread::sleep_for(hang);
        return closeRequested ? 0 : 4;
    });
}

TEST(ClosePlayerAcrossProcesses, TrueOnlyOnceThePlayerHasClosedAndThenNoPlayerRuns) {
    // The sender's own wait for an answer is short, so a busy player overruns it.
    constexpr auto kSendLimit = 300ms;
    constexpr auto kLimit = 3s;
    struct Case {
        const char* what;
        PlayerAnswer answer;
        std::chrono::milliseconds busy;
        std::chrono::milliseconds hang;
        bool closed;
        WindowTime window = WindowTime::AtOnce;
    };
    const Case cases[] = {
        {"closes at once", PlayerAnswer::Zero, 0ms, 0ms, true},
        {"closes after a long piece of work", PlayerAnswer::Zero, 1500ms, 0ms, true},
        {"refuses", PlayerAnswer::NonZero, 0ms, 0ms, false},
        {"hangs in its close path", PlayerAnswer::Never, 0ms, kLimit + 2s, false},
        {"still starting: its window comes late", PlayerAnswer::Zero, 1500ms, 0ms, true,
         WindowTime::AfterTheWork},
        {"already closing: no window, the lock about to go", PlayerAnswer::Zero, 1500ms, 0ms, true,
         WindowTime::Never},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PipeSignal ready;
        const pid_t player = StartPlayer(c.answer, ready, c.busy, c.hang, c.window);
        ASSERT_TRUE(ready.Await());

        platform::FlockInstanceLock lock;
        platform::UnixWindowBus bus(kSendLimit);
        ASSERT_TRUE(TryOpenPlayMutex(lock));
        const auto started = Clock::now();
        EXPECT_EQ(ClosePlayer(lock, bus, kLimit), c.closed);
        const auto took = Clock::now() - started;
        if (c.closed) {
            EXPECT_FALSE(TryOpenPlayMutex(lock)) << "right after: no player runs";
            if (c.busy > 0ms) {
                EXPECT_GT(took, kSendLimit) << "the wait went on past the sender's own limit";
            }
        }
        if (c.hang > 0ms) {
            EXPECT_GE(took, kLimit) << "gave up on a player before the time limit";
            EXPECT_LT(took, kLimit + 2s) << "waited for a hung player beyond the time limit";
        }
        EXPECT_EQ(WaitForExit(player, nullptr, 30s), 0) << "the player was asked to close";
    }
}

}  // namespace
}  // namespace lumetra
