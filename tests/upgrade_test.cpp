// The self-upgrade on the doubles: which distribution on a disc counts as newer, which updater
// the control tick hands over to, and how the player answers when it cannot. A distribution
// counts only when it is signed by the player's key and untouched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Distribution.h"
#include "TestSandbox.h"
#include "common/InstallFiles.h"
#include "platform/drive/FakeDrive.h"
#include "platform/ipc/FakeInstanceLock.h"
#include "platform/ipc/FakeWindowBus.h"
#include "platform/media/FakeMediaDevice.h"
#include "platform/registry/MemoryRegistry.h"
#include "platform/text/FakeCollator.h"
#include "player/cycle/ControlCycle.h"
#include "player/logic/DistributionChecks.h"
#include "player/logic/MainMedi.h"
#include "player/logic/fakes/FakeEngineHost.h"
#include "updater/UpdaterRun.h"

namespace lumetra::player {
namespace {

namespace fs = std::filesystem;
using test::DistSpec;
using test::TestKey;

class FakeWindow final : public CycleWindow {
  public:
    bool AlwaysActive() const override { return false; }
    bool HoldsKeyboardFocus() const override { return true; }
    bool IsMinimised() const override { return false; }
    void ShowMaximisedInFront() override {}
};

// Sleeps return at once; the waits are kept, and `duringSleep` runs inside each.
class RecordingClock final : public platform::Clock {
  public:
    std::uint32_t MillisecondsSinceMidnight() const override { return 1234; }
    void Sleep(int milliseconds) override {
        sleeps.push_back(milliseconds);
        if (duringSleep)
            duringSleep();
    }
    std::vector<int> sleeps;
    std::function<void()> duringSleep;
};

enum class Signing {
    Maker,
    Unsigned,
    OtherKey,
    TamperedManifest,
    TamperedFile,
    UpdaterUnlisted,  // signed without a Velmo line; the Velmo put beside it afterwards
    HelpOnly,         // a signed manifest that lists only the help page
    PlayerPagemap,    // the listed player replaced by a link to /proc/self/pagemap
    PlayerFifo,       // the listed player replaced by a FIFO
};

// When a script is renamed over the disc's Velmo: after the scan's check, during the wait after
// the "BeginUpDate" prompt, or once the player has opened the Velmo it is about to start; or
// when the Velmo is written over in place (same file) once the player has checked it.
enum class Swap { None, AfterScan, DuringWait, AfterOpen, InPlace };

const std::string kScript = "#!/bin/sh\necho owned > /tmp/owned\n";

void RewriteInPlace(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, kScript.data(), kScript.size(), 0),
              static_cast<ssize_t>(kScript.size()));
    ::close(fd);
}

void RenameScriptOver(const fs::path& file) {
    test::WriteFile(file.string() + ".new", kScript);
    fs::permissions(file.string() + ".new", fs::perms::owner_all);
    fs::rename(file.string() + ".new", file);
}

std::string ReadOpenFile(const platform::OpenFile& file) {
    std::string bytes(file.Size() + 1, '\0');
    std::size_t got = 0;
    std::string error;
    EXPECT_TRUE(file.ReadAt(
        0, std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()), got, error))
        << error;
    bytes.resize(got);
    return bytes;
}

struct DiscDistribution {
    const char* folder;  // below the disc's root; "" for the root itself
    DistSpec spec;
    Signing signing = Signing::Maker;
};

struct Case {
    const char* what;
    DistSpec install;
    std::vector<DiscDistribution> disc;
    bool autoUpgrade = true;
    bool playerOnDisc = false;  // the player runs from the disc's own Resource folder
    bool forced = false;        // Shift+F8 once the disc is in
    bool startWorks = true;
    Swap swap = Swap::None;
    bool failedBefore = false;      // an update from the disc's distribution failed before
    const char* started = nullptr;  // the updater started, relative to the disc
    bool musicPlays = false;
    const char* answer = "";  // "CantUpDate", "beep" or nothing
};

const Case kCases[] = {
    {.what = "two distributions: the later one with the higher player wins",
     .disc = {{"A", {.player = "1.004"}}, {"x/B", {.player = "1.005"}}},
     .started = "x/B/Resource/Velmo"},
    {.what = "two distributions: a later one with a lower player does not",
     .disc = {{"A", {.player = "1.005"}}, {"x/B", {.player = "1.004", .updater = "1.009"}}},
     .started = "A/Resource/Velmo"},
    {.what = "only the updater is newer",
     .disc = {{"", {.updater = "1.003"}}},
     .started = "Resource/Velmo"},
    {.what = "the settings program is missing from the installation",
     .install = {.tarvik = ""},
     .disc = {{"", {}}},
     .started = "Resource/Velmo"},
    {.what = "AutoUpgrade off: the music plays",
     .disc = {{"", {.player = "1.004"}}},
     .autoUpgrade = false,
     .musicPlays = true},
    {.what = "AutoUpgrade off, then Shift+F8",
     .disc = {{"", {.player = "1.004"}}},
     .autoUpgrade = false,
     .forced = true,
     .started = "Resource/Velmo",
     .musicPlays = true},
    {.what = "a player started from the disc's own Resource folder",
     .disc = {{"", {.player = "1.004"}}},
     .playerOnDisc = true,
     .answer = "beep"},
    {.what = "same versions: no upgrade, the music plays", .disc = {{"", {}}}, .musicPlays = true},
    {.what = "same versions: Shift+F8 still starts the disc's updater",
     .disc = {{"", {}}},
     .forced = true,
     .started = "Resource/Velmo",
     .musicPlays = true},
    {.what = "unsigned: no distribution",
     .disc = {{"", {.player = "1.004"}, Signing::Unsigned}},
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "tampered manifest: no distribution",
     .disc = {{"", {.player = "1.004"}, Signing::TamperedManifest}},
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "tampered file: no distribution",
     .disc = {{"", {.player = "1.004"}, Signing::TamperedFile}},
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "signed by another key: no distribution",
     .disc = {{"", {.player = "1.004"}, Signing::OtherKey}},
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "a signed one wins over an unsigned one with a higher player",
     .disc = {{"A", {.player = "1.004"}}, {"x/B", {.player = "1.009"}, Signing::Unsigned}},
     .started = "A/Resource/Velmo"},
    {.what = "Shift+F8 without a distribution",
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "the updater cannot be started",
     .disc = {{"", {.player = "1.004"}}},
     .startWorks = false,
     .answer = "beep"},
    {.what = "the disc's updater changed after the scan",
     .disc = {{"", {.player = "1.004"}}},
     .swap = Swap::AfterScan,
     .answer = "beep"},
    {.what = "Shift+F8: a Velmo renamed over during the wait is checked and never started",
     .disc = {{"", {.player = "1.004"}}},
     .autoUpgrade = false,
     .forced = true,
     .swap = Swap::DuringWait,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "a Velmo renamed over once opened: the checked file is the one started",
     .disc = {{"", {.player = "1.004"}}},
     .swap = Swap::AfterOpen,
     .started = "Resource/Velmo"},
    {.what = "a Velmo written over in place once checked: the checked bytes are started",
     .disc = {{"", {.player = "1.004"}}},
     .swap = Swap::InPlace,
     .started = "Resource/Velmo"},
    {.what = "Shift+F8, a Velmo written over in place once checked: the checked bytes run",
     .disc = {{"", {}}},
     .forced = true,
     .swap = Swap::InPlace,
     .started = "Resource/Velmo",
     .musicPlays = true},
    {.what = "Shift+F8 with an older signed release: its Velmo is never started",
     .install = {.updater = "1.003"},
     .disc = {{"", {.updater = "1.002"}}},
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "a newer player beside an older Velmo: no hand-over, the music plays",
     .install = {.updater = "1.003"},
     .disc = {{"", {.player = "1.009", .updater = "1.002"}}},
     .musicPlays = true},
    {.what = "an older Velmo after a newer one on the disc: Shift+F8 starts the newer one",
     .install = {.updater = "1.003"},
     .disc = {{"A", {.updater = "1.003"}}, {"x/B", {.updater = "1.001"}}},
     .forced = true,
     .started = "A/Resource/Velmo",
     .musicPlays = true},
    {.what = "Shift+F8, a Velmo renamed over once opened: the checked file is started",
     .disc = {{"", {}}},
     .forced = true,
     .swap = Swap::AfterOpen,
     .started = "Resource/Velmo",
     .musicPlays = true},
    {.what = "a signed manifest without the Velmo beside it: no distribution",
     .disc = {{"", {.updater = "1.009"}, Signing::UpdaterUnlisted}},
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "a signed manifest of the help page only: no distribution",
     .disc = {{"", {.player = "1.009", .helpName = "Help1.009.htm"}, Signing::HelpOnly}},
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "the player a link to /proc/self/pagemap: refused at once, the music plays",
     .disc = {{"", {.player = "1.004"}, Signing::PlayerPagemap}},
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "the player a FIFO: refused at once, the music plays",
     .disc = {{"", {.player = "1.004"}, Signing::PlayerFifo}},
     .forced = true,
     .musicPlays = true,
     .answer = "CantUpDate"},
    {.what = "an update from this distribution failed before: not armed, the music plays",
     .disc = {{"", {.player = "1.004"}}},
     .failedBefore = true,
     .musicPlays = true},
    {.what = "an update that failed before: Shift+F8 still starts it",
     .disc = {{"", {.player = "1.004"}}},
     .forced = true,
     .failedBefore = true,
     .started = "Resource/Velmo",
     .musicPlays = true},
};

class UpgradeTest : public ::testing::TestWithParam<Case> {};

TEST_P(UpgradeTest, HandsOverToTheRightUpdaterOrAnswers) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.what);
    static const TestKey maker;
    static const TestKey other;
    test::TempDir home;
    test::TempDir disc;
    test::TempDir sounds;
    test::WriteFile(sounds / "BeginUpDate.mp3", "prompt");
    test::WriteFile(sounds / "CantUpDate.mp3", "prompt");
    test::WriteFile(disc / "music.mp3", "music");

    PlayerUnit unit;
    unit.InstallDir = home / "Quandrel/Lumetra";
    unit.DistributionKey = maker.publicKey;
    unit.ProgramDir = c.playerOnDisc ? disc / "Resource" : unit.InstallDir / "Resource";
    unit.SoundsDir = sounds.path();
    test::MakeDistribution(unit.InstallDir, c.install);
    for (const DiscDistribution& d : c.disc) {
        const fs::path root = disc / d.folder;
        if (d.signing == Signing::UpdaterUnlisted || d.signing == Signing::HelpOnly) {
            // Signed while only part of it was there; the rest put beside it afterwards.
            DistSpec part = d.spec;
            part.updater = "";
            if (d.signing == Signing::HelpOnly)
                part.tarvik = part.player = "";
            test::MakeDistribution(root, part);
            SignDistribution(root, maker.seed);
            test::MakeDistribution(root, d.spec);
            continue;
        }
        test::MakeDistribution(root, d.spec);
        if (d.signing == Signing::Unsigned)
            continue;
        SignDistribution(root, d.signing == Signing::OtherKey ? other.seed : maker.seed);
        if (d.signing == Signing::PlayerPagemap) {
            fs::remove(root / "Resource/Lumetra");
            fs::create_symlink("/proc/self/pagemap", root / "Resource/Lumetra");
        } else if (d.signing == Signing::PlayerFifo) {
            fs::remove(root / "Resource/Lumetra");
            ASSERT_EQ(::mkfifo((root / "Resource/Lumetra").c_str(), 0644), 0);
        } else if (d.signing == Signing::TamperedManifest) {
            test::WriteFile(root / kManifestPath, test::ReadFile(root / kManifestPath) + "\n");
        } else if (d.signing == Signing::TamperedFile) {
            test::WriteFile(root / "Resource/Velmo",
                            test::ReadFile(root / "Resource/Velmo") + "payload");
        }
    }

    platform::FakeMediaDevice device;
    platform::FakeDrive drive;
    FakeEngineHost host;
    host.SetDevice(&device);
    RecordingClock clock;
    platform::FakeCollator collator;
    auto engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
    engine->ApplyDefaults();
    engine->notPlayWithSize = false;
    engine->doBeep = false;
    engine->AutoUpgrade = c.autoUpgrade;
    FakeWindow window;
    ControlCycle cycle{engine, unit, window};
    if (c.failedBefore) {
        std::string reason;
        const auto manifest = VerifyDistribution(disc.path(), maker.publicKey, reason);
        ASSERT_TRUE(manifest) << reason;
        unit.FailedDistribution = manifest->Digest();
    }
    const fs::path velmo = disc / (c.started ? c.started : "Resource/Velmo");
    const std::string velmoChecked = fs::exists(velmo) ? test::ReadFile(velmo) : "";
    // What would run: the bytes of the file the start is given, read after any swap.
    std::vector<fs::path> started;
    std::vector<std::string> startedBytes;
    std::vector<std::vector<std::string>> startedArguments;
    int closes = 0;
    cycle.SetRunUpdater([&](const fs::path& updater) {
        return engine->RunUpdater(
            updater.string(),
            {[&](const platform::OpenFile& program, const std::vector<std::string>& arguments) {
                 if (c.swap == Swap::AfterOpen)
                     RenameScriptOver(velmo);
                 if (c.swap == Swap::InPlace)
                     RewriteInPlace(velmo);
                 started.push_back(program.Path());
                 startedBytes.push_back(ReadOpenFile(program));
                 startedArguments.push_back(arguments);
                 return c.startWorks;
             },
             [&] { ++closes; }});
    });
    if (c.swap == Swap::DuringWait)
        clock.duringSleep = [&] { RenameScriptOver(velmo); };

    drive.InsertDataDisc(disc.path());
    const auto tickStart = std::chrono::steady_clock::now();
    cycle.Tick();
    // Nothing on the disc holds the player up: a hostile file is refused at once.
    EXPECT_LT(std::chrono::steady_clock::now() - tickStart, std::chrono::seconds(1));
    EXPECT_EQ(engine->Active, c.musicPlays);
    EXPECT_EQ(device.Opened() == (disc / "music.mp3").string(), c.musicPlays);
    if (c.swap == Swap::AfterScan)
        RenameScriptOver(velmo);
    if (c.forced) {
        unit.UpgradeRequest = std::string(kForcedUpgradeRequest);
        engine->UpgradePending = true;
    }
    device.ClearCalls();
    cycle.Tick();

    const std::vector<fs::path> expected =
        c.started ? std::vector<fs::path>{disc / c.started} : std::vector<fs::path>{};
    if (c.startWorks) {
        EXPECT_EQ(started, expected);
        EXPECT_EQ(closes, c.started ? 1 : 0);
    }
    // Only the bytes that were checked ever run.
    for (const std::string& bytes : startedBytes) {
        EXPECT_EQ(bytes, velmoChecked);
        EXPECT_EQ(bytes.find(kScript), std::string::npos);
    }
    // The updater is told its distribution and the manifest that was handed over to.
    if (c.started && c.startWorks) {
        const fs::path root = (disc / c.started).parent_path().parent_path();
        std::string reason;
        // The manifest as signed (the disc's Velmo may have been changed since).
        const auto manifest = ReadSignedManifest(root, maker.publicKey, reason);
        ASSERT_TRUE(manifest) << reason;
        EXPECT_EQ(startedArguments,
                  (std::vector<std::vector<std::string>>{{root.string(), manifest->Digest()}}));
    }
    const auto opened = [&](const char* prompt) {
        const auto& calls = device.Calls();
        return std::find(calls.begin(), calls.end(),
                         "open " + (sounds / (std::string(prompt) + ".mp3")).string()) !=
               calls.end();
    };
    // The forced hand-over is announced and waits for the announcement; the automatic one not.
    const bool announced = c.forced && (c.started || c.swap == Swap::DuringWait);
    EXPECT_EQ(opened("BeginUpDate"), announced);
    EXPECT_EQ(clock.sleeps, announced ? std::vector<int>{9000} : std::vector<int>{});
    EXPECT_EQ(opened("CantUpDate"), std::string(c.answer) == "CantUpDate");
    EXPECT_EQ(device.Beeps(), std::string(c.answer) == "beep" ? 1 : 0);
    EXPECT_FALSE(engine->UpgradePending);
    EXPECT_TRUE(unit.UpgradeRequest.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UpgradeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// The player and the updater in turn, as the real programs hand over: each round a player
// starts (reading the record of failed updates), weighs the disc and, when it hands over, the
// updater copies and the next round is the restarted player.
TEST(HandOver, ACopyThatAlwaysFailsIsHandedOverToAtMostOnce) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& disc, const fs::path& installDir)> arrange;
        bool updated;  // the installation holds the disc's player at the end
        // The updater does not find the distribution where it is told it is (whatever the
        // reason): its refusal counts as a failed update.
        bool lost = false;
    } cases[] = {
        {"a file in the way of the installed player: the copy always fails",
         [](const fs::path&, const fs::path& installDir) {
             fs::remove(installDir / "Resource/Lumetra");
             fs::create_directories(installDir / "Resource/Lumetra/in the way");
         },
         false},
        {"an unlisted help page beside the listed one: it is not taken, the update works",
         [](const fs::path& disc, const fs::path&) {
             for (const char* name : {"Help0.htm", "Help9.htm", "HelpA.htm"})
                 test::WriteFile(disc / name, "unlisted");
         },
         true},
        {"the updater finds no distribution where it is told: refused, handed over to once",
         [](const fs::path&, const fs::path&) {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TestKey maker;
        test::TempDir home;
        test::TempDir disc;
        test::TempDir sounds;
        test::WriteFile(disc / "music.mp3", "music");
        const fs::path installDir = InstallDir(home.path());
        test::MakeDistribution(installDir, {.helpName = "Help1.003.htm"});
        test::MakeDistribution(disc.path(),
                               {.player = "1.004", .helpName = "Help1.004.htm", .build = "b"});
        SignDistribution(disc.path(), maker.seed);
        c.arrange(disc.path(), installDir);
        platform::MemoryRegistry registry;

        int handOvers = 0;
        int musicRounds = 0;
        for (int round = 0; round < 6; ++round) {
            PlayerUnit unit;
            unit.InstallDir = installDir;
            unit.DistributionKey = maker.publicKey;
            unit.ProgramDir = installDir / "Resource";
            unit.SoundsDir = sounds.path();
            unit.FailedDistribution = ReadFailedDistribution(registry);
            platform::FakeMediaDevice device;
            platform::FakeDrive drive;
            FakeEngineHost host;
            host.SetDevice(&device);
            RecordingClock clock;
            platform::FakeCollator collator;
            auto engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
            engine->ApplyDefaults();
            engine->notPlayWithSize = false;
            engine->AutoUpgrade = true;
            FakeWindow window;
            ControlCycle cycle{engine, unit, window};
            bool handedOver = false;
            std::vector<std::string> told;  // the updater's arguments
            cycle.SetRunUpdater([&](const fs::path& updater) {
                return engine->RunUpdater(
                    updater.string(),
                    {[&](const platform::OpenFile&, const std::vector<std::string>& arguments) {
                         handedOver = true;
                         told = arguments;
                         return true;
                     },
                     [] {}});
            });
            drive.InsertDataDisc(disc.path());
            cycle.Tick();
            cycle.Tick();
            if (engine->Active)
                ++musicRounds;
            if (!handedOver)
                continue;
            ++handOvers;
            platform::FakeInstanceLock lock;
            platform::FakeWindowBus bus;
            RecordingClock updaterClock;
            ASSERT_EQ(told.size(), 2u);
            // Started from memory, as the player starts it: it goes by what it is told.
            updater::RunUpdate(
                {.lock = lock,
                 .bus = bus,
                 .clock = updaterClock,
                 .ownDir = "/",
                 .dataHome = home.path(),
                 .sourceRoot = c.lost ? fs::path(told[0]) / "elsewhere" : fs::path(told[0]),
                 .handedOverDigest = told[1],
                 .key = maker.publicKey,
                 .registry = &registry,
                 .start = [](const fs::path&) { return true; },
                 .beep = [] {}});
        }
        EXPECT_EQ(handOvers, 1);
        EXPECT_EQ(musicRounds, 5);
        EXPECT_EQ(fs::is_regular_file(installDir / "Resource/Lumetra") &&
                      test::ReadFile(installDir / "Resource/Lumetra") ==
                          test::ReadFile(disc / "Resource/Lumetra"),
                  c.updated);
    }
}

// Checks that are done only when the test says so, as those of a large disc take their time.
class HeldChecks final : public DistributionChecks {
  public:
    void Start(std::vector<std::string> roots, const PublicKey& key) override {
        started.push_back(roots);
        pending_ = std::move(roots);
        key_ = key;
        running_ = true;
        verdicts_.reset();
    }
    std::optional<std::vector<DistributionVerdict>> TakeVerdicts() override {
        return std::exchange(verdicts_, std::nullopt);
    }
    void Drop() override {
        running_ = false;
        verdicts_.reset();
    }
    // The checks under way are done now.
    void Finish() {
        if (running_)
            verdicts_ = CheckDistributions(pending_, key_);
        running_ = false;
    }
    std::vector<std::vector<std::string>> started;

  private:
    std::vector<std::string> pending_;
    PublicKey key_{};
    bool running_ = false;
    std::optional<std::vector<DistributionVerdict>> verdicts_;
};

// The disc's distributions are checked while its music plays: the scan hands them over (a
// bounded number), the tick that finds the verdicts in arms the hand-over (the music stops), and
// the tick after it starts the updater. A disc taken out meanwhile leaves nothing behind.
TEST(DistributionChecks, TheMusicPlaysWhileTheyRunAndTheirVerdictsMayStillHandOver) {
    struct Case {
        const char* what;
        int distributions;  // signed, newer than the installation, in folders d0, d1, ...
        bool autoUpgrade;
        bool ejectWhileChecking;
        std::size_t checked;  // how many the checks are given
        bool handedOver;      // the updater of the first one the scan found is started
        bool musicPlaysAtEnd;
    } cases[] = {
        {"a newer distribution: music, then the hand-over", 1, true, false, 1, true, false},
        {"AutoUpgrade off: the music goes on", 1, false, false, 1, false, true},
        {"the disc taken out while checking: nothing follows", 1, true, true, 1, false, false},
        {"twenty distributions: the first sixteen are checked", 20, true, false, 16, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TestKey maker;
        test::TempDir home;
        test::TempDir disc;
        test::TempDir sounds;
        test::WriteFile(disc / "music.mp3", "music");
        PlayerUnit unit;
        unit.InstallDir = home / "Quandrel/Lumetra";
        unit.DistributionKey = maker.publicKey;
        unit.ProgramDir = unit.InstallDir / "Resource";
        unit.SoundsDir = sounds.path();
        test::MakeDistribution(unit.InstallDir, {});
        test::MakeDistribution(disc / "d0", {.player = "1.004"});
        SignDistribution(disc / "d0", maker.seed);
        // The copies are the same distribution, checked once.
        for (int i = 1; i < c.distributions; ++i)
            fs::copy(disc / "d0", disc / ("d" + std::to_string(i)), fs::copy_options::recursive);

        platform::FakeMediaDevice device;
        platform::FakeDrive drive;
        FakeEngineHost host;
        host.SetDevice(&device);
        RecordingClock clock;
        platform::FakeCollator collator;
        HeldChecks checks;
        auto engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
        engine->SetDistributionChecks(&checks);
        engine->ApplyDefaults();
        engine->notPlayWithSize = false;
        engine->AutoUpgrade = c.autoUpgrade;
        FakeWindow window;
        ControlCycle cycle{engine, unit, window};
        std::vector<fs::path> started;
        cycle.SetRunUpdater([&](const fs::path& updater) {
            return engine->RunUpdater(updater.string(), {[&](const platform::OpenFile& program,
                                                             const std::vector<std::string>&) {
                                                             started.push_back(program.Path());
                                                             return true;
                                                         },
                                                         [] {}});
        });

        drive.InsertDataDisc(disc.path());
        cycle.Tick();
        EXPECT_TRUE(engine->Active);
        EXPECT_EQ(device.Opened(), (disc / "music.mp3").string());
        EXPECT_TRUE(engine->CheckingDistributions());
        ASSERT_EQ(checks.started.size(), 1u);
        EXPECT_EQ(checks.started[0].size(), c.checked);
        if (c.ejectWhileChecking) {
            drive.Eject();
            cycle.Tick();
        }
        checks.Finish();
        cycle.Tick();
        cycle.Tick();
        // The first distribution in the scan's order.
        const fs::path first = fs::path(checks.started[0][0]) / "Resource/Velmo";
        EXPECT_EQ(started, c.handedOver ? std::vector<fs::path>{first} : std::vector<fs::path>{});
        EXPECT_EQ(engine->Active, c.musicPlaysAtEnd);
        EXPECT_FALSE(engine->CheckingDistributions());
        // Unless the disc went, its updater stays at hand (for Shift+F8 with AutoUpgrade off).
        EXPECT_EQ(engine->UpdaterPath, c.ejectWhileChecking ? "" : first.string());
    }
}

TEST(CheckDistributions, ChecksEachManifestOnceAndOnlySignedOnesCostHashing) {
    const TestKey maker;
    const TestKey other;
    test::TempDir disc;
    test::MakeDistribution(disc / "a", {.player = "1.004"});
    SignDistribution(disc / "a", other.seed);
    test::MakeDistribution(disc / "b", {.player = "1.004"});
    SignDistribution(disc / "b", maker.seed);
    fs::copy(disc / "b", disc / "c", fs::copy_options::recursive);
    // A copy of b whose player is changed: as a copy of a manifest checked already it is not
    // looked at again (it could be no newer than b).
    fs::copy(disc / "b", disc / "d", fs::copy_options::recursive);
    test::WriteFile(disc / "d/Resource/Lumetra", "changed");
    test::MakeDistribution(disc / "e", {.player = "1.005"});
    SignDistribution(disc / "e", maker.seed);
    test::WriteFile(disc / "e/Tarvik", test::ReadFile(disc / "e/Tarvik") + "x");

    const std::vector<std::string> roots = {(disc / "a").string(), (disc / "b").string(),
                                            (disc / "c").string(), (disc / "d").string(),
                                            (disc / "e").string()};
    const auto verdicts = CheckDistributions(roots, maker.publicKey);
    ASSERT_EQ(verdicts.size(), roots.size());
    const char* const reasons[] = {"not signed by the maker", nullptr, "a copy", "a copy",
                                   "(size)"};
    for (std::size_t i = 0; i < roots.size(); ++i) {
        SCOPED_TRACE(roots[i]);
        EXPECT_EQ(verdicts[i].root, roots[i]);
        EXPECT_EQ(verdicts[i].manifest.has_value(), reasons[i] == nullptr) << verdicts[i].reason;
        if (reasons[i] != nullptr) {
            EXPECT_NE(verdicts[i].reason.find(reasons[i]), std::string::npos) << verdicts[i].reason;
        }
    }

    // On a thread of its own the verdicts are the same, and a dropped batch gives none.
    BackgroundDistributionChecks background;
    background.Start(roots, maker.publicKey);
    std::optional<std::vector<DistributionVerdict>> later;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(later = background.TakeVerdicts()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(later);
    ASSERT_EQ(later->size(), verdicts.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i)
        EXPECT_EQ((*later)[i].reason, verdicts[i].reason);
    EXPECT_FALSE(background.TakeVerdicts());
    background.Start(roots, maker.publicKey);
    background.Drop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(background.TakeVerdicts());
}

TEST(ReadFileInfo, CountsOnlyFilesStampedByTheMaker) {
    test::TempDir dir;
    test::MakeDistribution(dir.path(), {.player = "1.004"});
    test::WriteFile(dir / "Resource/Velmo", "no stamp");
    platform::FakeMediaDevice device;
    platform::FakeDrive drive;
    FakeEngineHost host;
    RecordingClock clock;
    platform::FakeCollator collator;
    PlayerUnit unit;
    unit.InstallDir = dir.path();
    TMainMedi engine(device, drive, host, clock, collator, unit);
    EXPECT_TRUE(engine.InstalledFiles[0].Exists);
    EXPECT_EQ(engine.InstalledFiles[1].Version, 1.004L);
    EXPECT_FALSE(engine.InstalledFiles[2].Exists);
    EXPECT_EQ(engine.InstalledFiles[2].Version, 0);
    engine.ReadFileInfo((dir / "missing").string(), engine.InstalledFiles, 1);
    EXPECT_FALSE(engine.InstalledFiles[1].Exists);
    EXPECT_EQ(engine.InstalledFiles[1].Version, 0);
    engine.ReadFileInfo((dir / "Tarvik").string(), engine.InstalledFiles, 3);
    EXPECT_EQ(engine.InstalledFiles[1].FileName, dir / "missing");
}

}  // namespace
}  // namespace lumetra::player
