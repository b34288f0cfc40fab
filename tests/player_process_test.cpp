// The player as a real process in the sandbox home: its single-instance start, the close and
// reload requests of the other programs, a session's SIGTERM, a machine without a drive, the
// road of a disc through a virtual drive, and the desktop's media controls. Outcomes are read from
// the trace and the registry hive.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SessionBus.h"
#include "SoundFiles.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "UDisks2Double.h"
#include "common/Identities.h"
#include "common/Settings.h"
#include "platform/drive/Drive.h"
#include "platform/ipc/FlockInstanceLock.h"
#include "platform/ipc/UnixWindowBus.h"
#include "platform/registry/Registry.h"
#include "platform/registry/SqliteRegistry.h"

extern char** environ;

namespace lumetra {
namespace {

using test::WaitFor;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TraceLine;

constexpr std::string_view kNoDiscStatus = "Диск с музыкой не найден или не готов";

// ---- Music and discs ----

// A mono 16-bit WAV file of a quiet tone, `seconds` long at 8 kHz: 16 s make 256 KB, above the
// default lower size limit of 200 KB; shorter ones play only with the size filter off.
std::string MakeWav(int seconds) {
    constexpr std::uint32_t kRate = 8000;
    std::vector<std::int16_t> samples(kRate * static_cast<std::uint32_t>(seconds));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2 * M_PI * 440.0 * static_cast<double>(i) / kRate;
        samples[i] = static_cast<std::int16_t>(1000 * std::sin(phase));
    }
    return test::MonoWav(kRate, samples);
}

// A virtual drive's tray (see platform/drive/VirtualDrive.h) and a disc to put into it.
class Tray {
  public:
    Tray() : disc_(dir_ / "disc"), shelf_(dir_ / "shelf") { fs::create_directories(shelf_); }
    const fs::path& Path() const { return dir_.path(); }

    // Lays the files of the disc out on the shelf, `count` tracks in the root.
    void MakeDisc(int count, int seconds = 16) {
        const std::string wav = MakeWav(seconds);
        for (int i = 1; i <= count; ++i)
            test::WriteFile(shelf_ / ("track" + std::to_string(i) + ".wav"), wav);
    }
    // Lays out `folders` folders of `perFolder` empty .mp3 files each.
    void MakeEmptyFiles(int folders, int perFolder) {
        for (int f = 0; f < folders; ++f) {
            const fs::path folder = shelf_ / ("folder" + std::to_string(f));
            fs::create_directory(folder);
            for (int i = 0; i < perFolder; ++i)
                test::WriteFile(folder / ("track" + std::to_string(i) + ".mp3"), "");
        }
    }
    std::vector<std::string> Tracks() const {
        std::vector<std::string> tracks;
        for (const auto& entry : fs::directory_iterator(HeldDisc()))
            tracks.push_back((disc_ / entry.path().filename()).string());
        std::sort(tracks.begin(), tracks.end());
        return tracks;
    }
    // Puts a CD image of `tracks` into the tray instead of a disc folder: its BIN first, then its
    // CUE sheet, whose arrival puts the disc in.
    void InsertCdImage(const std::vector<test::CdImageTrack>& tracks) {
        fs::rename(test::WriteCdImage(shelf_ / "disc.cue", tracks), dir_ / "disc.bin");
        fs::rename(shelf_ / "disc.cue", dir_ / "disc.cue");
    }
    // One more track, on the disc wherever it is (in the tray or on the shelf).
    void AddTrack(const std::string& name, int seconds) {
        test::WriteFile(HeldDisc() / name, MakeWav(seconds));
    }
    // Where the disc's files lie until it is inserted.
    const fs::path& Shelf() const { return shelf_; }
    void Insert() { fs::rename(shelf_, disc_); }
    void Eject() { fs::rename(disc_, shelf_); }

  private:
    const fs::path& HeldDisc() const { return fs::exists(disc_) ? disc_ : shelf_; }

    test::TempDir dir_;
    fs::path disc_;
    fs::path shelf_;
};

// ---- The player process ----

fs::path PlayerProgram() {
    return test::DistDir() / "Resource" / "Lumetra";
}

// One of our programs as a child process.
class ProgramProcess {
  public:
    // Starts `program` with the sandbox's environment and `extra` on top (a value of nullopt
    // removes the variable).
    ProgramProcess(const fs::path& executable,
                   const std::map<std::string, std::optional<std::string>>& extra) {
        std::map<std::string, std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const auto eq = text.find('=');
            if (eq != std::string::npos)
                env[text.substr(0, eq)] = text.substr(eq + 1);
        }
        for (const auto& [name, value] : extra) {
            if (value)
                env[name] = *value;
            else
                env.erase(name);
        }
        std::vector<std::string> texts;
        for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& text : texts) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::string program = executable.string();
        char* argv[] = {program.data(), nullptr};
        const int failed = posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data());
        if (failed != 0)
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
    }

    // Never leaves a program behind: one still running when the test ends is killed.
    ~ProgramProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // The exit status once the process has ended within `limit`; nothing while it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                break;
            }
            if (Clock::now() >= until)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool ExitedWithZero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// ---- The stored settings ----

using StoredValues = std::map<std::string, platform::RegValue>;

platform::RegValue Text(std::string_view text) {
    std::string data(text);
    data.push_back('\0');
    return {platform::ValueType::Sz, data};
}
platform::RegValue Flag(bool on) {
    return {platform::ValueType::Dword, std::string(on ? "\1\0\0\0" : "\0\0\0\0", 4)};
}

// What the hive holds of the settings; nothing when there is no settings key.
std::optional<StoredValues> ReadStored() {
    platform::SqliteRegistry registry;
    const auto key = registry.OpenKeyForRead(kSettingsKey);
    if (!key)
        return std::nullopt;
    StoredValues values;
    for (const SettingDef& setting : kSettings) {
        if (auto value = key->ReadValue(setting.name))
            values[std::string(setting.name)] = *value;
    }
    return values;
}

void Store(const StoredValues& values) {
    platform::SqliteRegistry registry;
    const auto key = registry.OpenKeyForWrite(kSettingsKey);
    ASSERT_TRUE(key);
    for (const auto& [name, value] : values) key->WriteValue(name, value.type, value.data);
}

// The defaults of the settings table, as the player stores them.
StoredValues Defaults() {
    StoredValues values;
    for (const SettingDef& setting : kSettings) {
        values[std::string(setting.name)] = setting.kind == SettingKind::Text
                                                ? Text(setting.textDefault)
                                                : Flag(setting.boolDefault);
    }
    return values;
}

// The defaults, with small files played and no spoken prompts: files that end quickly, one after
// the other.
StoredValues SmallFilesWithoutPrompts() {
    StoredValues values = Defaults();
    values["notPlayWithSize"] = Flag(false);
    values["doMessage"] = Flag(false);
    return values;
}

// A set in which every value differs from its default, with AutoSave on so that a close stores
// what the player holds.
StoredValues AllChanged() {
    return {
        {"FileTypes", Text("wav;mp3")},  {"notPlayWithSize", Flag(false)},
        {"doSizeLess", Flag(false)},     {"SizeLess", Text("0150")},
        {"doSizeMore", Flag(false)},     {"SizeMore", Text("40000")},
        {"notPlayWithType", Flag(true)}, {"NotFileTypes", Text("rmi")},
        {"EndLessPlay", Flag(true)},     {"AutoUpgrade", Flag(false)},
        {"doBeep", Flag(true)},          {"doMessage", Flag(false)},
        {"doRandomSort", Flag(true)},    {"AutoSave", Flag(true)},
        {"AutoPlay", Flag(false)},       {"RemovableDrives", Flag(false)},
        {"ResumePlay", Flag(true)},      {"AnnounceTrack", Flag(true)},
    };
}

// ---- The fixture ----

class PlayerProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts from a machine where the settings were never stored.
        std::error_code ignored;
        fs::remove(platform::SqliteRegistry::DefaultHivePath(), ignored);
        ASSERT_TRUE(fs::exists(PlayerProgram())) << PlayerProgram();
    }

    // Starts a player on the virtual drive of `tray` (nothing: no drive at all).
    std::unique_ptr<ProgramProcess> Start(const Tray* tray,
                                          const fs::path& program = PlayerProgram()) {
        std::map<std::string, std::optional<std::string>> env = {
            {"QT_QPA_PLATFORM", "offscreen"},
            {"LUMETRA_AUDIO_SINK", "fakesink sync=true"},
            {"LUMETRA_TRACE", traceFile_.string()},
            {"LUMETRA_POWEROFF_COMMAND", "true"},
            {"LUMETRA_CDROM",
             tray ? std::optional<std::string>(tray->Path().string()) : std::nullopt},
        };
        if (systemBus_)
            env["DBUS_SYSTEM_BUS_ADDRESS"] = *systemBus_;
        return std::make_unique<ProgramProcess>(program, env);
    }

    // Starts a player on `tray` and waits until its window answers on the bus.
    std::unique_ptr<ProgramProcess> StartRunning(const Tray& tray) {
        auto player = Start(&tray);
        const bool up = WaitFor(
            [this] { return bus_.Find(PlayerWindowClass, PlayerCaption).has_value(); }, 10s);
        EXPECT_TRUE(up) << "the player's window never appeared on the bus";
        return player;
    }

    std::vector<TraceLine> Trace() const { return test::ReadTrace(traceFile_); }

    std::vector<TraceLine> Events(std::string_view event) const {
        std::vector<TraceLine> found;
        for (const auto& line : Trace()) {
            if (line.event == event)
                found.push_back(line);
        }
        return found;
    }

    // Waits for a trace line of `event` (and `detail`, when given) after `after` lines.
    std::optional<TraceLine> WaitForEvent(std::string_view event, std::chrono::milliseconds limit,
                                          std::size_t after = 0,
                                          std::optional<std::string> detail = std::nullopt) {
        std::optional<TraceLine> found;
        WaitFor(
            [&] {
                const auto lines = Trace();
                for (std::size_t i = after; i < lines.size(); ++i) {
                    if (lines[i].event == event && (!detail || lines[i].detail == *detail)) {
                        found = lines[i];
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    bool Close() { return ClosePlayer(lock_, bus_); }

    bool PostReload(std::uint64_t wParam, std::int64_t lParam) {
        const auto window = bus_.Find(PlayerWindowClass, PlayerCaption);
        return window && bus_.Post(*window, {ReloadSettingsMessage, wParam, lParam});
    }

    test::TempDir traceDir_;
    fs::path traceFile_ = traceDir_ / "trace.log";
    // The system bus the players started from now on see (a udisks2 double's); none: the
    // sandbox's, which does not exist.
    std::optional<std::string> systemBus_;
    platform::FlockInstanceLock lock_;
    platform::UnixWindowBus bus_;
};

// ---- Starting ----

TEST_F(PlayerProcessTest, SecondStartBringsTheFirstToTheFrontAndEnds) {
    Tray tray;
    auto first = StartRunning(tray);
    const std::size_t before = Trace().size();

    auto second = Start(&tray);
    EXPECT_TRUE(ExitedWithZero(second->WaitExit(5s)));
    EXPECT_TRUE(WaitForEvent("front", 3s, before)) << "the first player was not asked to the front";
    EXPECT_FALSE(first->WaitExit(0ms)) << "the first player must go on";

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(first->WaitExit(5s)));
}

TEST_F(PlayerProcessTest, WithoutAnOpticalDriveThePlayerWaitsForSticksAndCards) {
    if (platform::FirstCdDrive() != nullptr)
        GTEST_SKIP() << "this machine has an optical drive";
    auto player = Start(nullptr);
    ASSERT_TRUE(
        WaitFor([this] { return bus_.Find(PlayerWindowClass, PlayerCaption).has_value(); }, 10s));
    EXPECT_TRUE(WaitForEvent("drive", 0ms, 0, "removable drives"));
    EXPECT_FALSE(player->WaitExit(1s)) << "the player must wait for a medium";
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

TEST_F(PlayerProcessTest, TheSettingsProgramStartsOnceAndCloses) {
    const fs::path tarvik = test::DistDir() / "Tarvik";
    auto first = Start(nullptr, tarvik);
    ASSERT_TRUE(
        WaitFor([this] { return bus_.Find(TarvikWindowClass, TarvikCaption).has_value(); }, 10s));
    const std::size_t before = Trace().size();

    auto second = Start(nullptr, tarvik);
    EXPECT_TRUE(ExitedWithZero(second->WaitExit(5s)));
    EXPECT_TRUE(WaitForEvent("front", 3s, before));

    ASSERT_EQ(kill(first->Pid(), SIGTERM), 0);
    EXPECT_TRUE(ExitedWithZero(first->WaitExit(5s)));
    EXPECT_FALSE(bus_.Find(TarvikWindowClass, TarvikCaption));
    EXPECT_FALSE(lock_.IsHeld(TarvikMutexName));
}

// ---- Closing ----

struct CloseCase {
    const char* name;
    std::optional<StoredValues> atStart;  // nothing: never stored
    StoredValues expected;                // the hive after the close
};

class PlayerCloseTest : public PlayerProcessTest,
                        public ::testing::WithParamInterface<CloseCase> {};

// While the player runs, another writer changes the hive; the close then stores the player's
// own copy over it exactly when AutoSave is on.
StoredValues WrittenMeanwhile() {
    StoredValues values = AllChanged();
    values["FileTypes"] = Text("ogg");
    values["AutoSave"] = Flag(false);
    return values;
}

StoredValues WithAutoSave(StoredValues values, bool on) {
    values["AutoSave"] = Flag(on);
    return values;
}

TEST_P(PlayerCloseTest, ACloseRequestStoresTheSettingsExactlyWhenAutoSaveIsOn) {
    const CloseCase& c = GetParam();
    if (c.atStart)
        Store(*c.atStart);
    Tray tray;
    auto player = StartRunning(tray);
    Store(WrittenMeanwhile());

    EXPECT_TRUE(Close());
    // By the answer the close path has run: the lock is free, the settings are stored.
    EXPECT_FALSE(TryOpenPlayMutex(lock_));
    EXPECT_EQ(ReadStored(), c.expected);
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
    EXPECT_FALSE(Events("exit").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerCloseTest,
    ::testing::Values(
        CloseCase{"AutoSaveOn", WithAutoSave(AllChanged(), true), WithAutoSave(AllChanged(), true)},
        CloseCase{"AutoSaveOff", WithAutoSave(AllChanged(), false), WrittenMeanwhile()},
        // A fresh installation starts from the defaults, AutoSave on among them.
        CloseCase{"NeverStored", std::nullopt, Defaults()}),
    [](const auto& info) { return std::string(info.param.name); });

// The signals a session's end, a terminal's hang-up or a user sends, alone or one after the
// other as a log-out sends them (the second arrives while the close of the first runs).
struct SignalCase {
    const char* name;
    std::vector<int> signals;
};

class PlayerSignalTest : public PlayerProcessTest,
                         public ::testing::WithParamInterface<SignalCase> {};

TEST_P(PlayerSignalTest, ClosesThroughTheNormalClosePath) {
    Tray tray;
    auto player = StartRunning(tray);
    for (const int signal : GetParam().signals) ASSERT_EQ(kill(player->Pid(), signal), 0);
    const auto status = player->WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "the player did not end";
    EXPECT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_TRUE(ExitedWithZero(status));
    EXPECT_EQ(ReadStored(), Defaults()) << "the close path did not store the settings";
    EXPECT_FALSE(TryOpenPlayMutex(lock_));
    EXPECT_FALSE(Events("exit").empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, PlayerSignalTest,
                         ::testing::Values(SignalCase{"Sigterm", {SIGTERM}},
                                           SignalCase{"Sigint", {SIGINT}},
                                           SignalCase{"Sighup", {SIGHUP}},
                                           SignalCase{"Sigquit", {SIGQUIT}},
                                           SignalCase{"LogOutSigtermThenSighup", {SIGTERM, SIGHUP}},
                                           SignalCase{"SigtermTwice", {SIGTERM, SIGTERM}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reloading ----

struct ReloadCase {
    const char* name;
    std::uint64_t wParam;
    std::int64_t lParam;
    bool reloads;
};

class PlayerReloadTest : public PlayerProcessTest,
                         public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(PlayerReloadTest, ReloadsAllFifteenValuesOnlyOnTheGuardedCommand) {
    const ReloadCase& c = GetParam();
    Store(Defaults());
    Tray tray;
    auto player = StartRunning(tray);

    // The settings program stores a new set and asks for the reload.
    Store(AllChanged());
    const auto window = bus_.Find(PlayerWindowClass, PlayerCaption);
    ASSERT_TRUE(window);
    EXPECT_EQ(bus_.Send(*window, {ReloadSettingsMessage, c.wParam, c.lParam}), 0);
    EXPECT_EQ(!Events("reload").empty(), c.reloads);

    // The close stores what the player holds now (AutoSave is on in both sets), over whatever
    // the hive holds then.
    StoredValues meanwhile = Defaults();
    meanwhile["FileTypes"] = Text("ogg");
    Store(meanwhile);
    EXPECT_TRUE(Close());
    EXPECT_EQ(ReadStored(), c.reloads ? AllChanged() : Defaults());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerReloadTest,
    ::testing::Values(ReloadCase{"GuardAndCommand", ReloadGuard, ReloadCommand, true},
                      ReloadCase{"OtherGuard", ReloadGuard ^ 1, ReloadCommand, false},
                      ReloadCase{"OtherCommand", ReloadGuard, ReloadCommand + 1, false},
                      ReloadCase{"Nothing", 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerProcessTest, APostedReloadWithTheSameTypesInOtherCaseLeavesTheMusicAlone) {
    Store(Defaults());
    Tray tray;
    tray.MakeDisc(2);
    tray.Insert();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("play", 10s));

    StoredValues sameTypes = Defaults();
    sameTypes["FileTypes"] = Text("MP3,Wav,MIDI,mid,RMI");
    Store(sameTypes);
    const std::size_t before = Trace().size();
    ASSERT_TRUE(PostReload(ReloadGuard, ReloadCommand));
    ASSERT_TRUE(WaitForEvent("reload", 5s, before));
    std::this_thread::sleep_for(1s);  // three ticks

    const auto lines = Trace();
    for (std::size_t i = before; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].event + " " + lines[i].detail);
        EXPECT_NE(lines[i].event, "list");
        EXPECT_NE(lines[i].event, "nodisc");
        EXPECT_NE(lines[i].event, "stop");
        EXPECT_NE(lines[i].event, "open");
    }
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

// ---- The road of a disc ----

TEST_F(PlayerProcessTest, ADiscIsAnnouncedPlayedAndLetGo) {
    const fs::path wasLoad = test::DistDir() / "Resource" / "Sounds" / "WasLoad.mp3";
    ASSERT_TRUE(fs::exists(wasLoad)) << "the prompts are made by the build";
    Tray tray;
    tray.MakeDisc(2);
    auto player = StartRunning(tray);

    // No disc at start: the start is announced, once.
    ASSERT_TRUE(WaitForEvent("prompt", 5s, 0, "WasLoad"));
    EXPECT_TRUE(WaitForEvent("open", 1s, 0, wasLoad.string()));

    // A disc put in starts its first playable file within one tick (and the scan).
    std::this_thread::sleep_for(700ms);
    const std::size_t beforeInsert = Trace().size();
    const auto inserted = Clock::now();
    tray.Insert();
    const auto opened = WaitForEvent("open", 5s, beforeInsert, tray.Tracks()[0]);
    ASSERT_TRUE(opened);
    const auto seen = Clock::now();
    const auto disc = WaitForEvent("disc", 0ms, beforeInsert);
    const auto list = WaitForEvent("list", 0ms, beforeInsert);
    ASSERT_TRUE(disc && list);
    EXPECT_EQ(list->detail, "2");
    const auto scan = std::chrono::milliseconds(list->ms - disc->ms);
    // One tick of 300 ms, the scan, and room for starting the file and for this test's polling.
    EXPECT_LE(seen - inserted, 300ms + scan + 700ms);
    const auto play = WaitForEvent("play", 1s, beforeInsert);
    ASSERT_TRUE(play);
    EXPECT_GE(play->ms, opened->ms);
    EXPECT_EQ(Events("prompt").size(), 1u) << "announced once only";

    // Taken out: the music stops, the list empties and the status line says so.
    const std::size_t beforeEject = Trace().size();
    tray.Eject();
    ASSERT_TRUE(WaitForEvent("nodisc", 2s, beforeEject));
    EXPECT_TRUE(WaitForEvent("stop", 1s, beforeEject));
    EXPECT_TRUE(WaitForEvent("status", 1s, beforeEject, std::string(kNoDiscStatus)));

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

TEST_F(PlayerProcessTest, WhenAFileEndsTheNextOneStarts) {
    Store(SmallFilesWithoutPrompts());
    Tray tray;
    tray.MakeDisc(2, 1);
    tray.Insert();
    auto player = StartRunning(tray);
    const auto tracks = tray.Tracks();

    const auto first = WaitForEvent("open", 5s, 0, tracks[0]);
    ASSERT_TRUE(first);
    const auto second = WaitForEvent("open", 5s, 0, tracks[1]);
    ASSERT_TRUE(second);
    // The end of the first file, notified through the window, moved the engine on.
    bool endedInBetween = false;
    for (const auto& line : Trace()) {
        if (line.event == "notify" && line.detail == "successful" && line.ms >= first->ms &&
            line.ms <= second->ms)
            endedInBetween = true;
    }
    EXPECT_TRUE(endedInBetween);

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

TEST_F(PlayerProcessTest, AnAudioCdWhoseFirstTrackCannotBeDecodedPlaysTheNextOne) {
    Tray tray;
    tray.MakeDisc(1, 1);
    // Sorted before track1.wav: the first track of the disc, and no music at all.
    test::WriteFile(tray.Path() / "shelf" / "track0.mp3", "These are words, not music.\n");
    test::WriteFile(tray.Path() / "label", "Audio CD\n");
    tray.Insert();
    auto player = StartRunning(tray);

    ASSERT_TRUE(WaitForEvent("open", 10s, 0, "cdaudio"));
    EXPECT_TRUE(WaitForEvent("track", 10s, 0, "2")) << "the bad first track silenced the disc";
    EXPECT_TRUE(WaitForEvent("notify", 10s, 0, "successful"));

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

TEST_F(PlayerProcessTest, AMixedModeCdImagePlaysItsAudioAndSkipsItsDataTrack) {
    Tray tray;
    // A data track first, as on a mixed-mode disc, then two short audio tracks.
    tray.InsertCdImage({{false, 75}, {true, 75}, {true, 75}});
    auto player = StartRunning(tray);

    ASSERT_TRUE(WaitForEvent("disc", 10s, 0, "Audio CD"));
    ASSERT_TRUE(WaitForEvent("open", 10s, 0, "cdaudio"));
    EXPECT_TRUE(WaitForEvent("track", 10s, 0, "2")) << "the data track silenced the disc";
    EXPECT_TRUE(WaitForEvent("track", 10s, 0, "3"));
    EXPECT_TRUE(WaitForEvent("notify", 10s, 0, "successful"));
    const auto skipped = Events("error");
    ASSERT_FALSE(skipped.empty());
    EXPECT_TRUE(skipped.front().detail.starts_with("track 1: ")) << skipped.front().detail;

    // Taking the sheet away takes the disc out.
    const std::size_t before = Trace().size();
    fs::rename(tray.Path() / "disc.cue", tray.Path() / "disc.cue.out");
    EXPECT_TRUE(WaitForEvent("nodisc", 5s, before));

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

// ---- The desktop's media controls ----

// Runs a client of the session bus named by DBUS_SESSION_BUS_ADDRESS and gives what it printed,
// without the last line break.
std::string RunClient(const std::string& command) {
    FILE* out = popen((command + " 2>&1").c_str(), "r");
    if (out == nullptr)
        return "cannot run " + command;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    pclose(out);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string Playerctl(const std::string& arguments) {
    return RunClient("playerctl -p lumetra " + arguments);
}

// What a desktop should show after the device's last play, pause or stop in `lines`.
std::string StatusByTrace(const std::vector<TraceLine>& lines) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->event == "play")
            return "Playing";
        if (line->event == "pause")
            return "Paused";
        if (line->event == "stop" || line->event == "close")
            return "Stopped";
    }
    return "none";
}

TEST_F(PlayerProcessTest, TheDesktopSteersThePlayerAsItsKeysDo) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    tray.MakeDisc(3, 40);
    tray.Insert();
    const auto tracks = tray.Tracks();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("desktop", 10s, 0, "on"));
    ASSERT_TRUE(WaitForEvent("open", 10s, 0, tracks[0]));
    ASSERT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 10s));

    struct Step {
        const char* arguments;
        const char* command;  // what the player carried out
        const char* status;   // what the desktop then shows
        std::optional<std::string> opens;
    };
    const Step steps[] = {
        {"next", "NextTrack", "Playing", tracks[1]},
        {"play-pause", "PauseOrContinue", "Paused", std::nullopt},
        {"play-pause", "PauseOrContinue", "Playing", std::nullopt},
        {"stop", "PlayOrStop", "Stopped", std::nullopt},
        // Stopped: the track starts again from its beginning.
        {"play", "PlayOrStop", "Playing", tracks[1]},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.arguments);
        const std::size_t before = Trace().size();
        EXPECT_EQ(Playerctl(step.arguments), "");
        ASSERT_TRUE(WaitForEvent("command", 5s, before, step.command));
        if (step.opens) {
            EXPECT_TRUE(WaitForEvent("open", 5s, before, *step.opens));
        }
        EXPECT_TRUE(WaitFor([&] { return Playerctl("status") == step.status; }, 5s))
            << Playerctl("status");
        const auto lines = Trace();
        EXPECT_EQ(StatusByTrace({lines.begin() + static_cast<long>(before), lines.end()}),
                  step.status);
    }
    EXPECT_EQ(Playerctl("metadata xesam:title"), "track2");

    // Level 8 of 15 on both channels: four steps down from the start's level 12.
    std::size_t before = Trace().size();
    EXPECT_EQ(Playerctl("volume 0.5"), "");
    EXPECT_TRUE(WaitForEvent("volume", 5s, before, "88888888"));
    EXPECT_EQ(Playerctl("volume"), "0.533333");

    before = Trace().size();
    EXPECT_EQ(Playerctl("loop Playlist"), "");
    EXPECT_TRUE(WaitForEvent("command", 5s, before, "SwitchEndless"));
    EXPECT_TRUE(WaitForEvent("prompt", 5s, before, "EdlPlayOn"));
    EXPECT_EQ(Playerctl("loop"), "Playlist");

    // The list is shuffled and plays again from its first entry, which the desktop names.
    before = Trace().size();
    EXPECT_EQ(Playerctl("shuffle On"), "");
    EXPECT_TRUE(WaitForEvent("command", 5s, before, "SwitchRandomSort"));
    EXPECT_TRUE(WaitForEvent("prompt", 5s, before, "RandSortOn"));
    EXPECT_EQ(Playerctl("shuffle"), "On");
    std::string playing;
    for (const auto& line : Trace()) {
        if (line.event == "open" && fs::path(line.detail).parent_path() == tray.Path() / "disc")
            playing = fs::path(line.detail).stem().string();
    }
    EXPECT_EQ(Playerctl("metadata xesam:title"), playing);

    // Quit takes the normal close path.
    RunClient(
        "gdbus call --session --dest org.mpris.MediaPlayer2.lumetra --object-path "
        "/org/mpris/MediaPlayer2 --method org.mpris.MediaPlayer2.Quit");
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(10s)));
    EXPECT_EQ(ReadStored(), [] {
        StoredValues saved = Defaults();  // AutoSave is on: the switches are stored
        saved["EndLessPlay"] = Flag(true);
        saved["doRandomSort"] = Flag(true);
        return saved;
    }());
}

// A disc full of would-be distributions: 4,000 folders each with an updater, a manifest of the
// largest size read (1 MiB) and a signature of the right length that holds for no key. Checking
// them keeps neither the music nor the desktop waiting.
TEST_F(PlayerProcessTest, ADiscOfThousandsOfDistributionsKeepsTheDesktopAndTheMusicGoing) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    tray.MakeDisc(3, 40);
    std::string signature(64, '\0');
    for (std::size_t i = 0; i < signature.size(); ++i)
        signature[i] = static_cast<char>(i * 37 + 11);
    // One set of files, linked into every folder: the same bytes, written once.
    const test::TempDir originals;
    test::WriteFile(originals / "Velmo", "not a program");
    test::MakeSparseFile(originals / "Manifest", std::uintmax_t{1} << 20);
    test::WriteFile(originals / "Manifest.sig", signature);
    for (int i = 0; i < 4000; ++i) {
        const fs::path resource = tray.Shelf() / ("dist" + std::to_string(i)) / "Resource";
        fs::create_directories(resource);
        for (const char* name : {"Velmo", "Manifest", "Manifest.sig"})
            fs::create_hard_link(originals / name, resource / name);
    }
    const std::vector<std::string> tracks = {(tray.Path() / "disc/track1.wav").string(),
                                             (tray.Path() / "disc/track2.wav").string()};
    tray.Insert();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("desktop", 10s, 0, "on"));

    // The music starts right after the scan, whatever the checks still have to do.
    const auto disc = WaitForEvent("disc", 30s);
    ASSERT_TRUE(disc);
    const auto opened = WaitForEvent("open", 30s, 0, tracks[0]);
    ASSERT_TRUE(opened);
    EXPECT_LT(opened->ms - disc->ms, 1000);

    // A desktop request is carried out within a second.
    const std::size_t before = Trace().size();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(Playerctl("next"), "");
    ASSERT_TRUE(WaitForEvent("command", 5s, before, "NextTrack"));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_TRUE(WaitForEvent("open", 5s, before, tracks[1]));

    // Only a bounded number were looked at, and the player says so.
    bool saidSo = false;
    for (const auto& line : Events("upgrade"))
        saidSo = saidSo || line.detail.starts_with("3984 more distributions on the disc skipped");
    EXPECT_TRUE(saidSo);
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(10s)));
}

// What a property reads through gdbus, as it prints it ("(<'Playing'>,)").
std::string GetProperty(const std::string& property) {
    return RunClient(
        "gdbus call --session --dest org.mpris.MediaPlayer2.lumetra --object-path "
        "/org/mpris/MediaPlayer2 --method org.freedesktop.DBus.Properties.Get "
        "org.mpris.MediaPlayer2.Player " +
        property);
}

// The player's PropertiesChanged signals, and its Seeked signals, as dbus-monitor matches them.
constexpr const char* kChangesRule =
    "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
    "path='/org/mpris/MediaPlayer2'";
constexpr const char* kSeekedRule =
    "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked'";

// dbus-monitor watching the session bus for what `rule` matches, its output in a file; ended (by
// its process id) with the object.
class BusMonitor {
  public:
    explicit BusMonitor(const char* rule = kChangesRule)
        : program_({"dbus-monitor", "--session", rule}, output_) {
        // The monitor has subscribed once it printed its own NameAcquired.
        WaitFor([this] { return Text().find("NameAcquired") != std::string::npos; }, 10s);
    }

    std::string Text() const { return fs::exists(output_) ? test::ReadFile(output_) : ""; }
    // How often `text` occurs in what was seen.
    int Count(const std::string& text) const {
        const std::string seen = Text();
        int count = 0;
        for (auto at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1))
            ++count;
        return count;
    }
    // The first message seen that carries `text`, whole; empty when none did.
    std::string FirstMessageWith(const std::string& text) const {
        const std::string seen = Text();
        const auto at = seen.find(text);
        if (at == std::string::npos)
            return {};
        // Each message starts on a line of its own, its fields indented below it.
        const auto head = seen.rfind("\nsignal ", at);
        const auto begin = head == std::string::npos ? 0 : head + 1;
        const auto next = seen.find("\nsignal ", at);
        return seen.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
    }
    // The 64-bit numbers the messages seen carried, in order.
    std::vector<long long> Numbers() const {
        std::vector<long long> numbers;
        const std::string seen = Text();
        for (auto at = seen.find("int64 "); at != std::string::npos;
             at = seen.find("int64 ", at + 1))
            numbers.push_back(std::stoll(seen.substr(at + 6)));
        return numbers;
    }

  private:
    test::TempDir dir_;
    fs::path output_ = dir_ / "monitor.txt";
    test::BackgroundProgram program_;
};

TEST_F(PlayerProcessTest, TheDesktopDecidesOnTheMusicAndShowsWhatPlayWillDo) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    tray.MakeDisc(3, 40);
    tray.Insert();
    const auto tracks = tray.Tracks();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("open", 10s, 0, tracks[0]));
    ASSERT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 10s));

    // Next while paused: the paused track will not continue, so the desktop shows the next one
    // stopped, and Play starts it from its beginning.
    EXPECT_EQ(Playerctl("pause"), "");
    ASSERT_TRUE(WaitFor([] { return Playerctl("status") == "Paused"; }, 5s));
    std::size_t before = Trace().size();
    EXPECT_EQ(Playerctl("next"), "");
    ASSERT_TRUE(WaitForEvent("command", 5s, before, "NextTrack"));
    EXPECT_TRUE(WaitFor([] { return Playerctl("metadata xesam:title") == "track2"; }, 5s));
    EXPECT_EQ(Playerctl("status"), "Stopped");
    before = Trace().size();
    EXPECT_EQ(Playerctl("play"), "");
    EXPECT_TRUE(WaitForEvent("open", 5s, before, tracks[1]));
    EXPECT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 5s));

    // Stopped, then a prompt (switching endless play on): the desktop still reads "Stopped", and
    // Play starts the music instead of stopping the prompt.
    EXPECT_EQ(Playerctl("stop"), "");
    ASSERT_TRUE(WaitFor([] { return Playerctl("status") == "Stopped"; }, 5s));
    before = Trace().size();
    EXPECT_EQ(Playerctl("loop Playlist"), "");
    ASSERT_TRUE(WaitForEvent("prompt", 5s, before, "EdlPlayOn"));
    EXPECT_EQ(Playerctl("status"), "Stopped");
    before = Trace().size();
    EXPECT_EQ(Playerctl("play"), "");
    EXPECT_TRUE(WaitForEvent("command", 5s, before, "PlayOrStop"));
    EXPECT_TRUE(WaitForEvent("open", 5s, before, tracks[1])) << "Play stopped the prompt only";
    EXPECT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 5s));

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(10s)));
}

TEST_F(PlayerProcessTest, AtTheEndOfTheListTheDesktopIsToldNothingMoreCanPlay) {
    Store(SmallFilesWithoutPrompts());
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    tray.MakeDisc(2, 1);
    tray.Insert();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("open", 10s, 0, tray.Tracks()[1]));
    ASSERT_TRUE(WaitFor([this] { return Events("notify").size() >= 2; }, 10s));

    for (const char* can : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious"}) {
        SCOPED_TRACE(can);
        EXPECT_TRUE(WaitFor([&] { return GetProperty(can) == "(<false>,)"; }, 2s))
            << GetProperty(can);
    }
    EXPECT_EQ(Playerctl("status"), "Stopped");
    // playerctl believes it and does not even ask; asked all the same, Play plays nothing there.
    EXPECT_EQ(Playerctl("play"), "No player could handle this command");
    const std::size_t before = Trace().size();
    EXPECT_EQ(RunClient("gdbus call --session --dest org.mpris.MediaPlayer2.lumetra "
                        "--object-path /org/mpris/MediaPlayer2 "
                        "--method org.mpris.MediaPlayer2.Player.Play"),
              "()");
    ASSERT_TRUE(WaitForEvent("command", 5s, before, "PlayOrStop"));
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = before; i < Trace().size(); ++i)
        EXPECT_NE(Trace()[i].event, "open") << Trace()[i].detail;

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(10s)));
}

TEST_F(PlayerProcessTest, TheDesktopShowsWhatTheMusicSaysOfItself) {
    StoredValues values = Defaults();
    values["FileTypes"] = Text("mp3");
    values["notPlayWithSize"] = Flag(false);
    values["doMessage"] = Flag(false);
    Store(values);
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    test::TempDir work;
    test::WriteFile(work / "tone.wav", MakeWav(30));
    const std::string lame = "lame --nohist --quiet -b 32 '" + (work / "tone.wav").string() +
                             "' '" + (work / "tone.mp3").string() + "'";
    ASSERT_EQ(std::system(lame.c_str()), 0) << "lame could not encode the MP3";
    test::WriteFile(tray.Path() / "shelf" / "01.mp3",
                    test::Id3v2(3, "Звезда по имени Солнце", "Кино", "Звезда", "2/9") +
                        test::ReadFile(work / "tone.mp3"));
    tray.Insert();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 10s));
    EXPECT_TRUE(
        WaitFor([] { return Playerctl("metadata xesam:title") == "Звезда по имени Солнце"; }, 5s))
        << Playerctl("metadata");
    EXPECT_EQ(Playerctl("metadata xesam:artist"), "Кино");
    EXPECT_EQ(Playerctl("metadata xesam:album"), "Звезда");
    EXPECT_EQ(Playerctl("metadata xesam:trackNumber"), "2");
    EXPECT_TRUE(Playerctl("metadata xesam:url").starts_with("file:///")) << Playerctl("metadata");

    // The disc goes; a CD image with CD-TEXT comes: its track's own title, and no address.
    tray.Eject();
    ASSERT_TRUE(WaitForEvent("nodisc", 10s));
    EXPECT_TRUE(
        WaitFor([] { return Playerctl("metadata xesam:title") != "Звезда по имени Солнце"; }, 5s))
        << "the file's title outlived its disc: " << Playerctl("metadata");
    fs::remove_all(tray.Path() / "shelf");
    fs::create_directories(tray.Path() / "shelf");
    const fs::path bin = test::WriteCdImage(work / "disc.cue", test::AudioCdTracks(2, 10));
    std::string sheet =
        "TITLE \"Группа крови\"\nPERFORMER \"Кино\"\n" + test::ReadFile(work / "disc.cue");
    const std::size_t first =
        sheet.find("TRACK 01 AUDIO\n") + std::string("TRACK 01 AUDIO\n").size();
    sheet.insert(first, "    TITLE \"Война\"\n");
    fs::rename(bin, tray.Path() / "disc.bin");
    test::WriteFile(work / "disc.cue", sheet);
    fs::rename(work / "disc.cue", tray.Path() / "disc.cue");
    ASSERT_TRUE(WaitForEvent("open", 10s, 0, "cdaudio"));
    EXPECT_TRUE(WaitFor([] { return Playerctl("metadata xesam:title") == "Война"; }, 10s))
        << Playerctl("metadata");
    EXPECT_EQ(Playerctl("metadata xesam:artist"), "Кино");
    EXPECT_EQ(Playerctl("metadata xesam:album"), "Группа крови");
    EXPECT_EQ(Playerctl("metadata").find("xesam:url"), std::string::npos) << Playerctl("metadata");

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(10s)));
}

TEST_F(PlayerProcessTest, OnAnAudioCdTheDesktopShowsTheTrackThatPlays) {
    StoredValues values = Defaults();
    values["doMessage"] = Flag(false);
    Store(values);
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    tray.InsertCdImage(test::AudioCdTracks(3, 4));
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("open", 10s, 0, "cdaudio"));
    ASSERT_TRUE(WaitFor([] { return Playerctl("metadata xesam:trackNumber") == "1"; }, 10s));
    const BusMonitor monitor;

    // The disc goes on to its second track by itself: the desktop follows, and is told.
    ASSERT_TRUE(WaitForEvent("track", 10s, 0, "2"));
    EXPECT_TRUE(WaitFor([] { return Playerctl("metadata xesam:trackNumber") == "2"; }, 1s));
    EXPECT_TRUE(WaitFor([&] { return monitor.Count("/org/quandrel/lumetra/cd/2") > 0; }, 2s))
        << monitor.Text();
    // Its length comes with its first news: the table of contents tells it (4 s).
    const std::string firstNews = monitor.FirstMessageWith("/org/quandrel/lumetra/cd/2");
    EXPECT_NE(firstNews.find("\"mpris:length\""), std::string::npos) << firstNews;
    EXPECT_NE(firstNews.find("int64 4000000"), std::string::npos) << firstNews;
    // Next goes to the third, which the desktop shows too.
    EXPECT_EQ(Playerctl("next"), "");
    EXPECT_TRUE(WaitFor([] { return Playerctl("metadata xesam:trackNumber") == "3"; }, 2s));
    EXPECT_EQ(Playerctl("metadata mpris:trackid"), "'/org/quandrel/lumetra/cd/3'");

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(10s)));
}

TEST_F(PlayerProcessTest, OneVolumeChangeIsOneSignalAndWrongValuesGetTheStandardError) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    tray.MakeDisc(1, 40);
    tray.Insert();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 10s));

    {
        const BusMonitor monitor;
        const std::size_t before = Trace().size();
        EXPECT_EQ(Playerctl("volume 0.5"), "");
        EXPECT_TRUE(WaitForEvent("volume", 5s, before, "88888888"));
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(monitor.Count("string \"Volume\""), 1) << monitor.Text();
    }
    EXPECT_EQ(Playerctl("volume"), "0.533333");

    const std::string wrong = RunClient(
        "gdbus call --session --dest org.mpris.MediaPlayer2.lumetra --object-path "
        "/org/mpris/MediaPlayer2 --method org.freedesktop.DBus.Properties.Set "
        "org.mpris.MediaPlayer2.Player Volume \"<'loud'>\"");
    EXPECT_NE(wrong.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << wrong;
    EXPECT_EQ(Playerctl("volume"), "0.533333");

    const std::string introspection = RunClient(
        "gdbus introspect --session --dest org.mpris.MediaPlayer2.lumetra --object-path "
        "/org/mpris/MediaPlayer2");
    for (const char* argument : {"in  x Offset", "in  o TrackId", "in  x Position", "in  s Uri"})
        EXPECT_NE(introspection.find(argument), std::string::npos) << argument << introspection;
}

TEST_F(PlayerProcessTest, TheDesktopSteersAnAudioCdImageAsItsKeysDo) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    tray.InsertCdImage(test::AudioCdTracks(3, 20));
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("desktop", 10s, 0, "on"));
    ASSERT_TRUE(WaitForEvent("track", 10s, 0, "1"));
    ASSERT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 10s));
    EXPECT_EQ(Playerctl("metadata xesam:album"), "Audio CD");

    struct Step {
        const char* arguments;
        const char* command;               // what the player carried out
        const char* status;                // what the desktop then shows
        std::optional<std::string> track;  // the track the CD then goes to
    };
    const Step steps[] = {
        {"next", "NextTrack", "Playing", "2"},
        {"play-pause", "PauseOrContinue", "Paused", std::nullopt},
        {"play-pause", "PauseOrContinue", "Playing", std::nullopt},
        {"next", "NextTrack", "Playing", "3"},
        {"stop", "PlayOrStop", "Stopped", std::nullopt},
        // Stopped: the CD plays again from the track of its start position, track 1.
        {"play", "PlayOrStop", "Playing", "1"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.arguments);
        const std::size_t before = Trace().size();
        EXPECT_EQ(Playerctl(step.arguments), "");
        ASSERT_TRUE(WaitForEvent("command", 5s, before, step.command));
        if (step.track) {
            EXPECT_TRUE(WaitForEvent("track", 5s, before, *step.track));
        }
        EXPECT_TRUE(WaitFor([&] { return Playerctl("status") == step.status; }, 5s))
            << Playerctl("status");
    }

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(10s)));
}

// Seconds in what playerctl prints ("30.021000"); -1 when it printed something else.
double Seconds(const std::string& text) {
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return -1;
    }
}

// The seconds at the end of a trace detail ("track3.wav 40.2"); -1 when there are none.
double TrailingSeconds(const std::string& detail) {
    const std::size_t space = detail.rfind(' ');
    return space == std::string::npos ? -1 : Seconds(detail.substr(space + 1));
}

TEST_F(PlayerProcessTest, TheDesktopSeesWhereInTheTrackPlayingStandsAndMovesIt) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    tray.MakeDisc(1, 60);
    tray.Insert();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("desktop", 10s, 0, "on"));
    ASSERT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 10s));
    // On a busy machine the file may still be loading when play has begun: the length comes with
    // it.
    EXPECT_TRUE(WaitFor([] { return Playerctl("metadata mpris:length") == "60000000"; }, 5s))
        << Playerctl("metadata");
    const double start = Seconds(Playerctl("position"));
    EXPECT_GE(start, 0.0);
    EXPECT_LT(start, 15.0);

    const BusMonitor seeked(kSeekedRule);
    struct Step {
        const char* arguments;  // SetPosition when absolute, Seek when relative
        double lands;
    };
    for (const Step& step : {Step{"position 30", 30.0}, Step{"position 10-", 20.0}}) {
        SCOPED_TRACE(step.arguments);
        const std::size_t seeks = seeked.Numbers().size();
        EXPECT_EQ(Playerctl(step.arguments), "");
        // Within 0.2 s of the place asked for, plus what played since.
        EXPECT_TRUE(WaitFor([&] { return seeked.Numbers().size() > seeks; }, 5s)) << seeked.Text();
        if (seeked.Numbers().size() > seeks) {
            const double told = seeked.Numbers()[seeks] / 1e6;
            EXPECT_GE(told, step.lands - 0.2);
            EXPECT_LT(told, step.lands + 2.0);
        }
        const double now = Seconds(Playerctl("position"));
        EXPECT_GE(now, step.lands - 0.2);
        EXPECT_LT(now, step.lands + 3.0);
    }
    EXPECT_EQ(Playerctl("status"), "Playing");

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

// ---- Resume ----

class ResumeProcessTest : public PlayerProcessTest {
  protected:
    void StoreResume(bool on) {
        StoredValues values = Defaults();
        values["ResumePlay"] = Flag(on);
        Store(values);
    }

    // Steers the running player through the desktop into the third file, 40 s into it.
    void PlayThirdAt40(const std::vector<std::string>& tracks) {
        ASSERT_TRUE(WaitForEvent("desktop", 10s, 0, "on"));
        ASSERT_TRUE(WaitForEvent("open", 10s, 0, tracks[0]));
        for (int next = 1; next <= 2; ++next) {
            const std::size_t before = Trace().size();
            EXPECT_EQ(Playerctl("next"), "");
            ASSERT_TRUE(WaitForEvent("open", 10s, before, tracks[next]));
        }
        ASSERT_TRUE(WaitFor([] { return Playerctl("metadata xesam:title") == "track3"; }, 10s));
        const std::size_t before = Trace().size();
        EXPECT_EQ(Playerctl("position 40"), "");
        ASSERT_TRUE(WaitForEvent("seek", 10s, before, "40000"));
    }

    // After trace line `before`: the disc plays `file` from about 40 s, or from its beginning.
    void ExpectStart(std::size_t before, const std::string& file, bool resumed) {
        ASSERT_TRUE(WaitForEvent("open", 10s, before, file)) << file;
        ASSERT_TRUE(WaitForEvent("play", 10s, before));
        const auto resume = WaitForEvent("resume", 0ms, before);
        EXPECT_EQ(resume.has_value(), resumed);
        if (!resumed)
            return;
        const double at = TrailingSeconds(resume->detail);
        EXPECT_EQ(resume->detail.substr(0, resume->detail.rfind(' ')),
                  fs::path(file).filename().string());
        EXPECT_GE(at, 40.0);
        EXPECT_LT(at, 46.0);
        const double now = Seconds(Playerctl("position"));
        EXPECT_GE(now, 40.0 - 0.2);
        EXPECT_LT(now, 50.0);
    }
};

TEST_F(ResumeProcessTest, ADiscTakenOutOrAPlayerClosedPlaysOnWhereItStopped) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    StoreResume(true);
    Tray tray;
    tray.MakeDisc(3, 60);
    tray.Insert();
    const auto tracks = tray.Tracks();
    auto player = StartRunning(tray);
    PlayThirdAt40(tracks);

    // Out and back in.
    std::size_t before = Trace().size();
    tray.Eject();
    const auto remembered = WaitForEvent("remember", 10s, before);
    ASSERT_TRUE(remembered);
    EXPECT_GE(TrailingSeconds(remembered->detail), 40.0);
    ASSERT_TRUE(WaitForEvent("nodisc", 10s, before));
    before = Trace().size();
    tray.Insert();
    ExpectStart(before, tracks[2], true);

    // Closed and started again with the disc in the drive.
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
    before = Trace().size();
    player = StartRunning(tray);
    ExpectStart(before, tracks[2], true);
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

TEST_F(ResumeProcessTest, WithTheSettingOffOrAnotherDiscOfTheSameLabelTheFirstFilePlays) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    struct Case {
        const char* name;
        bool resume;
        bool anotherDisc;
    };
    for (const Case& c : {Case{"SettingOff", false, false}, Case{"AnotherDisc", true, true}}) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(platform::SqliteRegistry::DefaultHivePath(), ignored);
        StoreResume(c.resume);
        Tray tray;
        tray.MakeDisc(3, 60);
        tray.Insert();
        const auto tracks = tray.Tracks();
        const std::size_t started = Trace().size();
        auto player = StartRunning(tray);
        ASSERT_TRUE(WaitForEvent("desktop", 10s, started, "on"));
        PlayThirdAt40(tracks);

        std::size_t before = Trace().size();
        tray.Eject();
        ASSERT_TRUE(WaitForEvent("nodisc", 10s, before));
        EXPECT_EQ(WaitForEvent("remember", 0ms, before).has_value(), c.resume);
        if (c.anotherDisc)
            tray.AddTrack("track4.wav", 60);  // the same label, other contents
        before = Trace().size();
        tray.Insert();
        ExpectStart(before, tracks[0], false);
        EXPECT_TRUE(Close());
        EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
    }
}

// ---- Another program holds the settings file ----

// The hive taken by another program (a backup tool, a file-sync client, a second program of ours)
// in an exclusive transaction, until LetGo or the end of the scope.
class HeldHive {
  public:
    // `readersToo`: nobody who opens it from now on can even read it (the holder keeps the file
    // to itself); otherwise only writers wait.
    explicit HeldHive(bool readersToo) {
        const fs::path hive = platform::SqliteRegistry::DefaultHivePath();
        EXPECT_EQ(sqlite3_open_v2(hive.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        std::vector<const char*> hold = {"BEGIN EXCLUSIVE", "UPDATE reg_values SET type = type"};
        if (readersToo)
            hold.insert(hold.begin(), "PRAGMA locking_mode = EXCLUSIVE");
        for (const char* sql : hold)
            EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    ~HeldHive() { LetGo(); }
    HeldHive(const HeldHive&) = delete;
    HeldHive& operator=(const HeldHive&) = delete;

    // The holder ends, as a program that ends does: whatever it held is free.
    void LetGo() {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
};

struct HeldStartCase {
    const char* name;
    bool readersToo;
    // Closed while the hive is still held (let go 1.5 s after the close request), or after it.
    bool closedWhileHeld;
};

class HeldAtStartTest : public PlayerProcessTest,
                        public ::testing::WithParamInterface<HeldStartCase> {};

// Held longer than any wait of the player while it starts: whatever the player could not read it
// never writes back, so after its close every stored value is what the user stored.
TEST_P(HeldAtStartTest, NothingTheUserStoredIsOverwritten) {
    const HeldStartCase& c = GetParam();
    Store(AllChanged());
    Tray tray;
    auto hold = std::make_unique<HeldHive>(c.readersToo);
    auto player = StartRunning(tray);
    if (c.readersToo) {
        EXPECT_TRUE(WaitForEvent(
            "settings", 10s, 0,
            "the store is held by another program: the defaults apply until it can be read"));
    }

    if (c.closedWhileHeld) {
        std::thread letGo([&hold] {
            std::this_thread::sleep_for(1500ms);
            hold.reset();
        });
        EXPECT_TRUE(Close());
        letGo.join();
    } else {
        // Longer than the store's own wait for a lock.
        std::this_thread::sleep_for(platform::SqliteRegistry::kDefaultBusyTimeout + 1s);
        hold.reset();
        if (c.readersToo) {
            EXPECT_TRUE(WaitForEvent("settings", 10s, 0, "read now that the store is free"));
        }
        EXPECT_TRUE(Close());
    }
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(15s)));
    EXPECT_EQ(ReadStored(), AllChanged());
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldAtStartTest,
                         ::testing::Values(HeldStartCase{"WritersWaitClosedAfter", false, false},
                                           HeldStartCase{"NobodyReadsClosedAfter", true, false},
                                           HeldStartCase{"WritersWaitClosedWhileHeld", false, true},
                                           HeldStartCase{"NobodyReadsClosedWhileHeld", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hive held while a disc is taken out: the window goes on at once, and the place it remembers
// is the one the disc plays on from when it comes back, also after the player started again.
TEST_F(ResumeProcessTest, AHeldStoreNeitherStopsThePlayerNorLosesTheNewestPlace) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    StoreResume(true);
    Tray tray;
    tray.MakeDisc(3, 60);
    tray.Insert();
    const auto tracks = tray.Tracks();
    auto player = StartRunning(tray);
    PlayThirdAt40(tracks);
    // An older place stored first, at 40 s.
    std::size_t before = Trace().size();
    tray.Eject();
    ASSERT_TRUE(WaitForEvent("nodisc", 10s, before));
    before = Trace().size();
    tray.Insert();
    ExpectStart(before, tracks[2], true);
    before = Trace().size();
    EXPECT_EQ(Playerctl("position 10"), "");
    ASSERT_TRUE(WaitForEvent("seek", 10s, before, "10000"));

    // Now, held (by a writer: the running player still reads): the newer place, at 10 s.
    auto hold = std::make_unique<HeldHive>(false);
    before = Trace().size();
    tray.Eject();
    const auto remembered = WaitForEvent("remember", 10s, before);
    const auto gone = WaitForEvent("nodisc", 10s, before);
    ASSERT_TRUE(remembered && gone);
    EXPECT_GE(TrailingSeconds(remembered->detail), 10.0);
    EXPECT_LT(TrailingSeconds(remembered->detail), 20.0);
    // The window thread did not wait for the store (it waited 5 s for it once).
    EXPECT_LT(gone->ms - remembered->ms, 1000) << "the window waited for the held store";

    const auto expectResumedAt10 = [&](std::size_t after) {
        ASSERT_TRUE(WaitForEvent("open", 10s, after, tracks[2]));
        const auto resume = WaitForEvent("resume", 10s, after);
        ASSERT_TRUE(resume);
        EXPECT_GE(TrailingSeconds(resume->detail), 10.0);
        EXPECT_LT(TrailingSeconds(resume->detail), 30.0);
    };
    before = Trace().size();
    tray.Insert();
    expectResumedAt10(before);

    hold.reset();
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(15s)));
    before = Trace().size();
    player = StartRunning(tray);
    expectResumedAt10(before);
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(15s)));
}

// Every audio CD is labelled "Audio CD": a CD image of as many tracks but other lengths is
// another CD and starts at track 1; the first, when it comes back, plays on where it stopped.
TEST_F(ResumeProcessTest, AnAudioCdIsKnownByItsTableOfContents) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    StoreResume(true);
    Tray tray;
    const test::TempDir shelf;
    test::WriteCdImage(shelf / "first/disc.cue", test::AudioCdTracks(3, 20));
    test::WriteCdImage(shelf / "second/disc.cue",
                       {{true, 20 * 75}, {true, 20 * 75}, {true, 25 * 75}});
    // The image goes in BIN first, and its sheet's arrival puts the disc in; out the other way.
    const auto insert = [&](const char* cd) {
        fs::rename(shelf / cd / "disc.bin", tray.Path() / "disc.bin");
        fs::rename(shelf / cd / "disc.cue", tray.Path() / "disc.cue");
    };
    const auto eject = [&](const char* cd) {
        fs::rename(tray.Path() / "disc.cue", shelf / cd / "disc.cue");
        fs::rename(tray.Path() / "disc.bin", shelf / cd / "disc.bin");
    };
    // After trace line `before`: the CD starts in `track`; the trace of its first play.
    const auto started = [&](std::size_t before, const std::string& track) {
        EXPECT_TRUE(WaitForEvent("track", 10s, before, track));
        EXPECT_TRUE(WaitForEvent("status", 10s, before, "Текущий трек: Трек №" + track + "\\3"));
        return WaitForEvent("resume", 0ms, before);
    };

    insert("first");
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("desktop", 10s, 0, "on"));
    ASSERT_TRUE(WaitForEvent("track", 10s, 0, "1"));
    for (int next = 2; next <= 3; ++next) {
        const std::size_t before = Trace().size();
        EXPECT_EQ(Playerctl("next"), "");
        ASSERT_TRUE(WaitForEvent("track", 10s, before, std::to_string(next)));
    }
    std::size_t before = Trace().size();
    ASSERT_TRUE(WaitFor(
        [&] {
            // Refused while the track is still loading ("No player could handle this command").
            Playerctl("position 10");
            return WaitForEvent("seek", 1s, before, "10000").has_value();
        },
        10s));
    before = Trace().size();
    eject("first");
    const auto remembered = WaitForEvent("remember", 10s, before);
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->detail.substr(0, 2), "3 ");
    ASSERT_TRUE(WaitForEvent("nodisc", 10s, before));

    before = Trace().size();
    insert("second");
    EXPECT_FALSE(started(before, "1")) << "another CD of three tracks";
    before = Trace().size();
    eject("second");
    ASSERT_TRUE(WaitForEvent("nodisc", 10s, before));

    before = Trace().size();
    insert("first");
    const auto resumed = started(before, "3");
    ASSERT_TRUE(resumed) << "the first CD, back in the drive";
    EXPECT_EQ(resumed->detail.substr(0, 2), "3 ");
    EXPECT_GE(TrailingSeconds(resumed->detail), 10.0);
    EXPECT_LT(TrailingSeconds(resumed->detail), 16.0);
    EXPECT_GE(Seconds(Playerctl("position")), 10.0 - 0.2);

    // After an image has played, a sheet that cannot be read still says which line and why.
    before = Trace().size();
    eject("first");
    ASSERT_TRUE(WaitForEvent("nodisc", 10s, before));
    test::WriteFile(shelf / "first/disc.cue", "FILE disc.bin BINARY\nBANANA\n");
    insert("first");
    EXPECT_TRUE(
        WaitForEvent("disc-probe", 10s, before,
                     (tray.Path() / "disc.cue").string() + " line 2: unknown command BANANA"));

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(10s)));
}

// A file replaced by a shorter one while the disc was out: the remembered second lies past its
// end, and the file plays from its beginning instead of standing silent at its end.
TEST_F(ResumeProcessTest, AFileNowShorterThanTheRememberedSecondPlaysFromItsBeginning) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    StoreResume(true);
    Tray tray;
    tray.MakeDisc(3, 60);
    tray.Insert();
    const auto tracks = tray.Tracks();
    auto player = StartRunning(tray);
    PlayThirdAt40(tracks);
    std::size_t before = Trace().size();
    tray.Eject();
    ASSERT_TRUE(WaitForEvent("nodisc", 10s, before));
    tray.AddTrack("track3.wav", 20);  // still large enough for the size filter

    before = Trace().size();
    tray.Insert();
    ExpectStart(before, tracks[2], false);
    const auto refused = WaitForEvent("noresume", 0ms, before);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->detail.starts_with("track3.wav 4")) << refused->detail;
    EXPECT_TRUE(refused->detail.ends_with(": it is only 20.0 s long now")) << refused->detail;
    EXPECT_LT(Seconds(Playerctl("position")), 5.0);
    EXPECT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 5s));

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

TEST_F(PlayerProcessTest, WithoutASessionBusThePlayerPlaysAndSaysDesktopControlIsOff) {
    const test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    Tray tray;
    tray.MakeDisc(1);
    tray.Insert();
    auto player = StartRunning(tray);
    EXPECT_TRUE(WaitForEvent("play", 10s));
    EXPECT_TRUE(WaitForEvent("desktop", 0ms, 0, "off: no session bus"));
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
    EXPECT_EQ(Events("desktop").size(), 1u);
}

// A session bus whose daemon takes connections but answers nothing (stopped, swapped out, hung)
// holds up neither the music, nor the requests of the other programs, nor the close; desktop
// control comes on once the bus answers again.
TEST_F(PlayerProcessTest, ASessionBusThatDoesNotAnswerHoldsUpNeitherTheMusicNorTheClose) {
    Store(Defaults());
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    Tray tray;
    tray.MakeDisc(2, 40);
    tray.Insert();
    ASSERT_TRUE(session.Pause());
    auto player = StartRunning(tray);
    // The first sound comes as soon as without the bus (ms since the player's start).
    const auto played = WaitForEvent("play", 10s);
    ASSERT_TRUE(played);
    EXPECT_LT(played->ms, 3000);
    std::size_t before = Trace().size();
    const auto asked = Clock::now();
    ASSERT_TRUE(PostReload(ReloadGuard, ReloadCommand));
    EXPECT_TRUE(WaitForEvent("reload", 5s, before));
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_TRUE(Events("desktop").empty());

    ASSERT_TRUE(session.Resume());
    EXPECT_TRUE(WaitForEvent("desktop", 10s, 0, "on"));
    EXPECT_TRUE(WaitFor([] { return Playerctl("status") == "Playing"; }, 5s));

    // Stopped again while the player holds the name: the close still ends the player at once.
    ASSERT_TRUE(session.Pause());
    const auto closing = Clock::now();
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
    EXPECT_LT(Clock::now() - closing, 2s);
}

// ---- Memory ----

// A field of /proc/<pid>/status in kilobytes ("VmRSS", "VmHWM"); -1 when it is not there.
long StatusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

TEST_F(PlayerProcessTest, AHundredThousandFileDiscKeepsThePlayerWithinEightyMegabytes) {
    StoredValues values = Defaults();
    values["notPlayWithSize"] = Flag(false);  // the empty files are on the list
    values["AutoPlay"] = Flag(false);         // and none of them is opened
    Store(values);
    Tray tray;
    tray.MakeEmptyFiles(1000, 100);
    tray.Insert();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("list", 120s, 0, "100000"));
    // The list view lays its rows out after the list is built.
    std::this_thread::sleep_for(1s);
    const long resident = StatusKilobytes(player->Pid(), "VmRSS");
    const long peak = StatusKilobytes(player->Pid(), "VmHWM");
    std::printf("player on 100k files: %ld KB resident, %ld KB at the peak\n", resident, peak);
    EXPECT_GT(resident, 0);
    EXPECT_LE(peak, 80 * 1024);
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(30s)));
}

// ---- Removable drives ----

// A stick's files: a folder of the test that the udisks2 double gives as its mount point.
class StickFolder {
  public:
    StickFolder() { test::WriteFile(Song(), MakeWav(16)); }
    const fs::path& Path() const { return dir_.path(); }
    fs::path Song() const { return dir_ / "Songs" / "song.wav"; }

  private:
    test::TempDir dir_;
};

TEST_F(PlayerProcessTest, ADiscAndAStickPlayOneAfterTheOtherInTheOrderTheyCame) {
    test::UDisks2Double udisks;
    systemBus_ = udisks.Address();
    StickFolder stick;
    Tray tray;
    tray.MakeDisc(1);
    // Nobody has mounted the stick: the player mounts it through udisks2.
    udisks.Add("sdb1", {.label = "STICK", .mountTarget = stick.Path()});
    auto player = StartRunning(tray);

    // The stick came first: it plays.
    ASSERT_TRUE(WaitForEvent("open", 20s, 0, stick.Song().string()));
    EXPECT_TRUE(WaitForEvent("disc", 0ms, 0, "STICK"));
    EXPECT_TRUE(WaitForEvent("medium", 0ms, 0, "chosen stick STICK at " + stick.Path().string()));
    EXPECT_EQ(udisks.MountCalls("sdb1"), 1);

    // A disc put in meanwhile waits.
    std::size_t mark = Trace().size();
    tray.Insert();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(WaitForEvent("nodisc", 0ms, mark));

    // The stick goes: let go as a disc taken out, then the disc plays.
    mark = Trace().size();
    udisks.Remove("sdb1");
    ASSERT_TRUE(WaitForEvent("nodisc", 5s, mark));
    ASSERT_TRUE(WaitForEvent("open", 10s, mark, tray.Tracks()[0]));
    EXPECT_TRUE(WaitForEvent("disc", 0ms, mark, "LUMETRA"));

    // A stick put in while the disc plays waits until the disc is taken out.
    mark = Trace().size();
    udisks.Add("sdb1", {.label = "STICK", .mountPoint = stick.Path()});
    ASSERT_TRUE(WaitForEvent("medium", 5s, mark, "arrived stick STICK"));
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(WaitForEvent("nodisc", 0ms, mark));
    tray.Eject();
    ASSERT_TRUE(WaitForEvent("nodisc", 5s, mark));
    ASSERT_TRUE(WaitForEvent("open", 10s, mark, stick.Song().string()));
    EXPECT_EQ(udisks.MountCalls("sdb1"), 0) << "it was mounted already";

    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

TEST_F(PlayerProcessTest, SticksAreLeftAloneWhileTheSettingIsOffAndPlayOnceAReloadSwitchesItOn) {
    StoredValues off = Defaults();
    off["RemovableDrives"] = Flag(false);
    Store(off);
    test::UDisks2Double udisks;
    systemBus_ = udisks.Address();
    StickFolder stick;
    udisks.Add("sdb1", {.label = "STICK", .mountTarget = stick.Path()});
    Tray tray;
    auto player = StartRunning(tray);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(Events("disc").empty());
    EXPECT_EQ(udisks.MountCalls("sdb1"), 0);

    Store(Defaults());
    const std::size_t mark = Trace().size();
    ASSERT_TRUE(PostReload(ReloadGuard, ReloadCommand));
    ASSERT_TRUE(WaitForEvent("open", 20s, mark, stick.Song().string()));

    // Switched off again: the stick is let go at once.
    const std::size_t again = Trace().size();
    Store(off);
    ASSERT_TRUE(PostReload(ReloadGuard, ReloadCommand));
    ASSERT_TRUE(WaitForEvent("nodisc", 5s, again));
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

TEST_F(PlayerProcessTest, WithoutUdisks2DiscsPlayAsBeforeAndTheReasonIsTracedOnce) {
    Tray tray;
    tray.MakeDisc(1);
    tray.Insert();
    auto player = StartRunning(tray);
    ASSERT_TRUE(WaitForEvent("open", 10s, 0, tray.Tracks()[0]));
    std::this_thread::sleep_for(1s);  // more ticks, which must not say it again
    std::vector<std::string> reasons;
    for (const TraceLine& line : Events("removable")) {
        if (line.detail.starts_with("unavailable: "))
            reasons.push_back(line.detail);
    }
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_TRUE(reasons[0].starts_with("unavailable: cannot reach the system bus: ")) << reasons[0];
    EXPECT_TRUE(reasons[0].ends_with("; discs play as before")) << reasons[0];
    EXPECT_TRUE(Close());
    EXPECT_TRUE(ExitedWithZero(player->WaitExit(5s)));
}

}  // namespace
}  // namespace lumetra
