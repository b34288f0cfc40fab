// The updater's run on the doubles: what it copies from the distribution beside it, and that it
// starts the installed player again on every path, with one beep when it cannot.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Distribution.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "common/InstallFiles.h"
#include "platform/ipc/FakeInstanceLock.h"
#include "platform/ipc/FakeWindowBus.h"
#include "platform/registry/MemoryRegistry.h"
#include "updater/UpdaterRun.h"

namespace lumetra::updater {
namespace {

namespace fs = std::filesystem;

class CountingClock final : public platform::Clock {
  public:
    std::uint32_t MillisecondsSinceMidnight() const override { return 0; }
    void Sleep(int milliseconds) override { slept += milliseconds; }
    int slept = 0;
};

enum class Disc { Signed, Unsigned, Tampered, OtherKey, Installed };

TEST(RunUpdate, CopiesOnlyASignedDistributionAndAlwaysStartsThePlayer) {
    struct Case {
        const char* what;
        Disc disc;
        bool startWorks;
        const char* copy;  // the traced copy result; nullptr: none traced
        bool updated;      // the installed player is the disc's afterwards
        bool started;
    } cases[] = {
        {"a signed distribution", Disc::Signed, true, "CopyDone", true, true},
        {"unsigned: nothing copied, the player still starts", Disc::Unsigned, true, "refused",
         false, true},
        {"a tampered player: nothing copied", Disc::Tampered, true, "refused", false, true},
        {"signed by another key: nothing copied", Disc::OtherKey, true, "refused", false, true},
        {"the player cannot be started: one beep", Disc::Signed, false, "CopyDone", true, true},
        {"the installed updater itself does nothing", Disc::Installed, true, nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TestKey maker;
        const test::TestKey other;
        test::TempDir home;
        test::TempDir disc;
        const fs::path installDir = InstallDir(home.path());
        test::MakeDistribution(installDir, {});
        test::MakeDistribution(disc.path(), {.player = "1.004", .build = "b"});
        if (c.disc != Disc::Unsigned)
            SignDistribution(disc.path(), c.disc == Disc::OtherKey ? other.seed : maker.seed);
        if (c.disc == Disc::Tampered)
            test::WriteFile(disc / "Resource/Lumetra", "#!/bin/sh\n");
        const std::string installedBefore = test::ReadFile(installDir / "Resource/Lumetra");

        platform::FakeInstanceLock lock;
        platform::FakeWindowBus bus;
        CountingClock clock;
        std::vector<fs::path> started;
        int beeps = 0;
        const std::string trace = test::TraceOfChild([&] {
            RunUpdate(
                {.lock = lock,
                 .bus = bus,
                 .clock = clock,
                 .ownDir = c.disc == Disc::Installed ? installDir / "Resource" : disc / "Resource",
                 .dataHome = home.path(),
                 .key = maker.publicKey,
                 .start =
                     [&](const fs::path& program) {
                         started.push_back(program);
                         return c.startWorks;
                     },
                 .beep = [&] { ++beeps; }});
            // The child reports what the parent cannot see.
            const bool ok = started == (c.started ? std::vector<fs::path>{PlayerPath(home.path())}
                                                  : std::vector<fs::path>{}) &&
                            beeps == (c.started && !c.startWorks ? 1 : 0) &&
                            clock.slept == (c.started ? 500 : 0);
            if (!ok)
                std::_Exit(3);
        });
        const auto events = test::TraceEvents(trace);
        const auto has = [&](const std::string& line) {
            return std::find(events.begin(), events.end(), line) != events.end();
        };
        if (c.copy) {
            EXPECT_TRUE(has(std::string("copy ") + c.copy)) << trace;
        } else {
            EXPECT_EQ(trace.find("copy"), std::string::npos) << trace;
        }
        EXPECT_EQ(has("start " + PlayerPath(home.path()).string()), c.started) << trace;
        const std::string installedAfter = test::ReadFile(installDir / "Resource/Lumetra");
        EXPECT_EQ(installedAfter == test::ReadFile(disc / "Resource/Lumetra"), c.updated);
        EXPECT_EQ(installedAfter == installedBefore, !c.updated);
    }
}

// Traced in a child, before any test of this program traces in its own process.
// Started from a sealed memory copy, the updater has no folder of its own: the player tells it
// the distribution's root and the digest of the manifest it handed over to. A failure is noted
// whatever its cause, except a medium whose files no longer match their manifest: that one is
// written to, and the untouched disc must still update later.
TEST(RunUpdate, TakesTheDistributionItIsToldOfAndNotesOnlyFailuresThatWouldRepeat) {
    enum class Told { Disc, Nowhere, Installation };
    struct Case {
        const char* what;
        Told told;
        bool promptChanged;  // a listed prompt written to after signing
        const char* copy;    // the traced copy result; nullptr: none traced
        bool updated;
        const char* noted;  // "disc": the disc's manifest, "told": the handed-over digest
    } cases[] = {
        {"the disc it is told of", Told::Disc, false, "CopyDone", true, ""},
        {"told of a place without a distribution: refused and noted", Told::Nowhere, false,
         "refused", false, "told"},
        {"a prompt changed on the medium: refused, not noted", Told::Disc, true, "refused", false,
         ""},
        {"told of the installation itself: nothing", Told::Installation, false, nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TestKey maker;
        test::TempDir home;
        test::TempDir disc;
        const fs::path installDir = InstallDir(home.path());
        test::MakeDistribution(installDir, {});
        test::MakeDistribution(disc.path(),
                               {.player = "1.004", .sounds = {{"Stop.mp3", "s"}}, .build = "b"});
        SignDistribution(disc.path(), maker.seed);
        std::string reason;
        const auto manifest = VerifyDistribution(disc.path(), maker.publicKey, reason);
        ASSERT_TRUE(manifest) << reason;
        if (c.promptChanged)
            test::WriteFile(disc / "Resource/Sounds/Stop.mp3", "S");
        const std::string told(64, 'd');
        const std::string installedBefore = test::ReadFile(installDir / "Resource/Lumetra");
        platform::MemoryRegistry registry;
        platform::FakeInstanceLock lock;
        platform::FakeWindowBus bus;
        CountingClock clock;
        const fs::path root = c.told == Told::Disc      ? disc.path()
                              : c.told == Told::Nowhere ? disc / "nowhere"
                                                        : installDir;
        const std::string trace = test::TraceOfChild([&] {
            RunUpdate({.lock = lock,
                       .bus = bus,
                       .clock = clock,
                       // What a program started from memory reads as its own place.
                       .ownDir = "/",
                       .dataHome = home.path(),
                       .sourceRoot = root / "",
                       .handedOverDigest = told,
                       .key = maker.publicKey,
                       .registry = &registry,
                       .start = [](const fs::path&) { return true; },
                       .beep = [] {}});
            const std::string expected = std::string(c.noted) == "disc"   ? manifest->Digest()
                                         : std::string(c.noted) == "told" ? told
                                                                          : "";
            if (ReadFailedDistribution(registry) != expected)
                std::_Exit(3);
        });
        const auto events = test::TraceEvents(trace);
        if (c.copy) {
            EXPECT_NE(std::find(events.begin(), events.end(), std::string("copy ") + c.copy),
                      events.end())
                << trace;
        } else {
            EXPECT_EQ(trace.find("copy"), std::string::npos) << trace;
        }
        EXPECT_EQ(test::ReadFile(installDir / "Resource/Lumetra") ==
                      test::ReadFile(disc / "Resource/Lumetra"),
                  c.updated);
        EXPECT_EQ(test::ReadFile(installDir / "Resource/Lumetra") == installedBefore, !c.updated);
    }
}

// The updater's run from the disc's Resource folder on the doubles, with a registry or none.
void RunFromDisc(const fs::path& disc, const fs::path& home, const PublicKey& key,
                 platform::Registry* registry, const std::function<bool(const fs::path&)>& start) {
    platform::FakeInstanceLock lock;
    platform::FakeWindowBus bus;
    CountingClock clock;
    RunUpdate({.lock = lock,
               .bus = bus,
               .clock = clock,
               .ownDir = disc / "Resource",
               .dataHome = home,
               .key = key,
               .registry = registry,
               .start = start,
               .beep = [] {}});
}

TEST(RunUpdate, NeverInstallsAnOlderProgramAndRemembersADistributionWhoseCopyFailed) {
    struct Case {
        const char* what;
        test::DistSpec install;
        test::DistSpec disc;
        bool inTheWay;        // a folder where the installed player belongs
        bool failedBefore;    // the record names another distribution beforehand
        const char* origins;  // Tarvik, Lumetra, Velmo: 'S' the disc's, 'I' as installed
        bool noted;           // the record names this distribution afterwards
    } cases[] = {
        {"a newer updater beside an older player: the player stays",
         {.player = "1.004"},
         {.player = "1.003", .updater = "1.005", .build = "b"},
         false,
         false,
         "SIS",
         false},
        {"an older release by hand: nothing replaced",
         {.tarvik = "1.004", .player = "1.004", .updater = "1.004"},
         {.build = "b"},
         false,
         false,
         "III",
         true},
        {"the same release again", {}, {.build = "b"}, false, false, "SSS", false},
        {"a copy that fails is noted",
         {},
         {.player = "1.004", .build = "b"},
         true,
         false,
         "S-I",
         true},
        {"a copy that works forgets an earlier failure",
         {},
         {.player = "1.004", .build = "b"},
         false,
         true,
         "SSS",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TestKey maker;
        test::TempDir home;
        test::TempDir disc;
        const fs::path installDir = InstallDir(home.path());
        test::MakeDistribution(installDir, c.install);
        test::MakeDistribution(disc.path(), c.disc);
        SignDistribution(disc.path(), maker.seed);
        std::string reason;
        const auto manifest = VerifyDistribution(disc.path(), maker.publicKey, reason);
        ASSERT_TRUE(manifest) << reason;
        if (c.inTheWay) {
            fs::remove(installDir / "Resource/Lumetra");
            fs::create_directories(installDir / "Resource/Lumetra/in the way");
        }
        std::map<std::string, std::string> before;
        for (const std::string_view name : ProgramFileNames) {
            if (fs::is_regular_file(installDir / name))
                before[std::string(name)] = test::ReadFile(installDir / name);
        }
        platform::MemoryRegistry registry;
        if (c.failedBefore)
            NoteUpdateOutcome(registry, std::string(64, 'f'), true);

        RunFromDisc(disc.path(), home.path(), maker.publicKey, &registry,
                    [](const fs::path&) { return true; });

        std::string origins;
        for (const std::string_view name : ProgramFileNames) {
            const fs::path file = installDir / name;
            if (!fs::is_regular_file(file))
                origins += '-';
            else if (test::ReadFile(file) == test::ReadFile(disc / name))
                origins += 'S';
            else if (test::ReadFile(file) == before[std::string(name)])
                origins += 'I';
            else
                origins += '?';
        }
        EXPECT_EQ(origins, c.origins);
        EXPECT_EQ(ReadFailedDistribution(registry), c.noted ? manifest->Digest() : "");
    }
}

TEST(RunUpdate, AFifoOrALinkOnTheDiscHoldsNothingUp) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link to /proc/self/pagemap");
        const test::TestKey maker;
        test::TempDir home;
        test::TempDir disc;
        const fs::path installDir = InstallDir(home.path());
        test::MakeDistribution(installDir, {});
        test::MakeDistribution(disc.path(),
                               {.player = "1.004", .sounds = {{"Stop.mp3", "s"}}, .build = "b"});
        SignDistribution(disc.path(), maker.seed);
        const fs::path prompt = disc / "Resource/Sounds/Stop.mp3";
        fs::remove(prompt);
        if (fifo)
            ASSERT_EQ(::mkfifo(prompt.c_str(), 0644), 0);
        else
            fs::create_symlink("/proc/self/pagemap", prompt);
        const std::string installedBefore = test::ReadFile(installDir / "Resource/Lumetra");

        std::vector<fs::path> started;
        const auto start = std::chrono::steady_clock::now();
        RunFromDisc(disc.path(), home.path(), maker.publicKey, nullptr,
                    [&](const fs::path& program) {
                        started.push_back(program);
                        return true;
                    });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(test::ReadFile(installDir / "Resource/Lumetra"), installedBefore);
        EXPECT_EQ(started, std::vector<fs::path>{PlayerPath(home.path())});
    }
}

}  // namespace
}  // namespace lumetra::updater
