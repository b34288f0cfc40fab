// The updater's run on the doubles: what it copies from the distribution beside it, and that it
// starts the installed player again on every path, with one beep when it cannot.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Distribution.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "platform/ipc/FakeInstanceLock.h"
#include "platform/ipc/FakeWindowBus.h"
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

}  // namespace
}  // namespace lumetra::updater
