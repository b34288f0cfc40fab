// The self-upgrade end to end with the real programs in the sandbox home: the installed 1.003
// player finds a signed 1.004 distribution on a disc in the virtual drive, or on a USB stick that
// a udisks2 double offers, starts the medium's updater and closes; the updater copies the
// distribution and starts the installed player, now 1.004, again. A medium whose player was
// changed after signing is only music.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SoundFiles.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "UDisks2Double.h"
#include "XvfbServer.h"
#include "common/Identities.h"
#include "common/InstallFiles.h"
#include "common/Manifest.h"
#include "common/VersionBlock.h"
#include "common/VersionStamp.h"
#include "platform/files/UserDirs.h"
#include "platform/ipc/FlockInstanceLock.h"
#include "platform/ipc/UnixWindowBus.h"

extern char** environ;

namespace lumetra {
namespace {

using test::WaitFor;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A 16 s quiet tone, above the player's default lower size limit.
std::string MakeWav() {
    constexpr std::uint32_t kRate = 8000;
    std::vector<std::int16_t> samples(kRate * 16);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(1000 * std::sin(2 * M_PI * 440.0 * i / kRate));
    return test::MonoWav(kRate, samples);
}

// Where the distribution comes from.
enum class Medium { Disc, Stick };

class UpdateEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installDir_ = InstallDir(platform::DataHome());
        fs::remove_all(installDir_);
        // Install the distribution the build made (1.003), as the settings program does.
        const fs::path dist = test::DistDir();
        TFileAr installed;
        TFileAr source;
        for (std::size_t i = 0; i < ProgramFileNames.size(); ++i) {
            GetInstallFileInfo(installDir_ / ProgramFileNames[i], installed, i);
            GetInstallFileInfo(dist / ProgramFileNames[i], source, i);
        }
        ASSERT_EQ(CopyProductFiles(CopyMode::CopyAll, installed, source, dist,
                                   dist / ResourceFolderName, installDir_),
                  CopyResult::CopyDone);
        ASSERT_EQ(ProductFileVersion(PlayerPath(platform::DataHome())), 1.003L);

        // The disc: the build's distribution with its player stamped 1.004, signed with the
        // build's key, and a piece of music beside it.
        fs::copy(dist, shelf_, fs::copy_options::recursive);
        std::string error;
        ASSERT_TRUE(RestampFileVersion(shelf_ / "Resource/Lumetra", "1.004", error)) << error;
        SignDistribution(shelf_, ReadSigningSeed(LUMETRA_SIGNING_KEY_FILE));
        test::WriteFile(shelf_ / "Music/tune.wav", MakeWav());
        test::WriteFile(tray_ / "label", "LUMETRA");
    }

    void TearDown() override {
        // The player the updater started is no child of ours: ask it to close.
        ClosePlayer(lock_, bus_);
        if (player_ > 0) {
            kill(player_, SIGKILL);
            waitpid(player_, nullptr, 0);
        }
    }

    void InsertDisc() { InsertMedium(Medium::Disc); }

    // Puts the medium in; gives the folder where the player finds its files.
    fs::path InsertMedium(Medium medium) {
        if (medium == Medium::Disc) {
            fs::rename(shelf_, tray_ / "disc");
            return tray_ / "disc";
        }
        // A stick nobody has mounted: the player mounts it through udisks2, on the shelf.
        udisks_ = std::make_unique<test::UDisks2Double>();
        udisks_->Add("sdb1", {.label = "LUMETRA", .mountTarget = shelf_});
        return shelf_;
    }

    void StartInstalledPlayer() {
        std::vector<std::string> texts;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!udisks_ || !std::string_view(*entry).starts_with("DBUS_SYSTEM_BUS_ADDRESS="))
                texts.emplace_back(*entry);
        }
        // The updater and the player it starts again inherit it.
        if (udisks_)
            texts.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + udisks_->Address());
        texts.push_back("QT_QPA_PLATFORM=offscreen");
        // Keys come from the X server's keyboard, as on a desktop.
        if (xvfb_)
            texts.push_back("DISPLAY=" + xvfb_->Display());
        texts.push_back("LUMETRA_AUDIO_SINK=fakesink sync=true");
        texts.push_back("LUMETRA_TRACE=" + trace_.string());
        texts.push_back("LUMETRA_CDROM=" + tray_.path().string());
        std::vector<char*> envp;
        for (auto& text : texts) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::string program = PlayerPath(platform::DataHome()).string();
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(posix_spawn(&player_, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    }

    // The index of the first trace line of `event` whose detail starts with `detail`, from
    // line `from` on, waiting for it up to `limit`.
    std::optional<std::size_t> WaitForLine(std::string_view event, std::string_view detail,
                                           std::size_t from, std::chrono::milliseconds limit) {
        std::optional<std::size_t> found;
        WaitFor(
            [&] {
                const auto lines = test::ReadTrace(trace_);
                for (std::size_t i = from; i < lines.size(); ++i) {
                    if (lines[i].event == event && lines[i].detail.starts_with(detail)) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    std::string TraceText() const { return test::ReadFile(trace_); }

    fs::path installDir_;
    test::TempDir tray_;
    fs::path shelf_ = tray_ / "shelf";
    test::TempDir traceDir_;
    fs::path trace_ = traceDir_ / "trace.log";
    pid_t player_ = -1;
    std::unique_ptr<test::UDisks2Double> udisks_;
    // An X server whose keys the player reads; none: no keys.
    std::unique_ptr<test::XvfbServer> xvfb_;
    platform::FlockInstanceLock lock_;
    platform::UnixWindowBus bus_;
};

// The same road from a disc and from a stick.
class MediumUpdateTest : public UpdateEndToEndTest, public ::testing::WithParamInterface<Medium> {};

TEST_P(MediumUpdateTest, ASignedNewerDistributionUpdatesTheInstallationAndThePlayerRunsAgain) {
    const fs::path disc = InsertMedium(GetParam());
    StartInstalledPlayer();

    // The installed player hands over to the disc's updater and ends.
    const auto handOver =
        WaitForLine("upgrade", "start " + (disc / "Resource/Velmo").string(), 0, 60s);
    ASSERT_TRUE(handOver) << TraceText();
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(player_, &status, WNOHANG) == player_; }, 30s));
    player_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The updater copies and starts the installed player, which is now 1.004 and plays.
    const auto copied = WaitForLine("copy", "CopyDone", *handOver, 60s);
    ASSERT_TRUE(copied) << TraceText();
    const auto started =
        WaitForLine("start", PlayerPath(platform::DataHome()).string(), *copied, 30s);
    ASSERT_TRUE(started) << TraceText();
    EXPECT_EQ(ProductFileVersion(PlayerPath(platform::DataHome())), 1.004L);
    EXPECT_EQ(test::ReadFile(PlayerPath(platform::DataHome())),
              test::ReadFile(disc / "Resource/Lumetra"));
    EXPECT_TRUE(WaitForLine("open", (disc / "Music/tune.wav").string(), *started, 60s))
        << TraceText();
    EXPECT_FALSE(WaitForLine("upgrade", "start", *started, 0ms)) << TraceText();
}

TEST_P(MediumUpdateTest, AMediumWithAChangedPlayerIsOnlyMusic) {
    const fs::path player = shelf_ / "Resource/Lumetra";
    std::string bytes = test::ReadFile(player);
    bytes[bytes.size() / 2] ^= 0x01;
    test::WriteFile(player, bytes);
    const fs::path disc = InsertMedium(GetParam());
    const std::string installedBefore = test::ReadFile(PlayerPath(platform::DataHome()));
    StartInstalledPlayer();

    EXPECT_TRUE(WaitForLine("open", (disc / "Music/tune.wav").string(), 0, 60s)) << TraceText();
    // The distributions are checked while the music already plays.
    EXPECT_TRUE(WaitForLine("upgrade", "no distribution: ", 0, 30s)) << TraceText();
    const std::string trace = TraceText();
    EXPECT_FALSE(WaitForLine("upgrade", "start", 0, 0ms)) << trace;
    EXPECT_FALSE(WaitForLine("copy", "", 0, 0ms)) << trace;
    EXPECT_EQ(waitpid(player_, nullptr, WNOHANG), 0) << "the player must go on";
    EXPECT_EQ(test::ReadFile(PlayerPath(platform::DataHome())), installedBefore);
}

// A script renamed over the disc's Velmo the moment the player has read it: after the scan's
// check (the first close), after the check before the start (the second close), or as the
// player opens the Velmo it is about to start (the third open). The player never starts the
// script: whatever it starts is the file it checked.
class SwappedUpdaterTest : public UpdateEndToEndTest,
                           public ::testing::WithParamInterface<std::pair<std::uint32_t, int>> {};

TEST_P(SwappedUpdaterTest, AVelmoRenamedOverAfterThePlayersReadsNeverRuns) {
    const auto [event, count] = GetParam();
    InsertDisc();
    const fs::path disc = tray_ / "disc";
    const fs::path velmo = disc / "Resource/Velmo";
    const fs::path marker = traceDir_ / "script-ran";
    const std::string checked = test::ReadFile(velmo);
    const std::string installedBefore = test::ReadFile(PlayerPath(platform::DataHome()));
    test::WriteFile(disc / "Resource/.script", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    fs::permissions(disc / "Resource/.script", fs::perms::owner_all);

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, velmo.parent_path().c_str(), event), 0);
    std::atomic<bool> swapped = false;
    std::thread swapper([&, event = event, count = count] {
        int seen = 0;
        alignas(inotify_event) char buffer[4096];
        const auto until = Clock::now() + 90s;
        while (!swapped && Clock::now() < until) {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const ssize_t got = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if ((e->mask & event) && e->len > 0 && std::string(e->name) == "Velmo" &&
                    ++seen == count && !swapped) {
                    fs::rename(velmo.parent_path() / ".script", velmo);
                    swapped = true;
                }
            }
        }
    });
    StartInstalledPlayer();

    // The player either hands over (to the file it checked) or, having found the swap, does
    // not; in both cases it comes to rest: a player runs again, or this one beeps and stays, or
    // its check of the disc refused the distribution and the disc is only music.
    const bool settled = WaitFor(
        [&] {
            const std::string trace = TraceText();
            return trace.find(" beep") != std::string::npos ||
                   trace.find("upgrade no distribution: ") != std::string::npos ||
                   trace.find("start " + PlayerPath(platform::DataHome()).string()) !=
                       std::string::npos;
        },
        90s);
    swapper.join();
    ::close(watch);
    ASSERT_TRUE(settled) << TraceText();
    EXPECT_TRUE(swapped) << TraceText();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(marker)) << TraceText();
    // The installation holds what it held or the signed distribution's player, nothing else.
    const std::string installed = test::ReadFile(PlayerPath(platform::DataHome()));
    EXPECT_TRUE(installed == installedBefore ||
                installed == test::ReadFile(disc / "Resource/Lumetra"));
    EXPECT_NE(checked, test::ReadFile(velmo));
}

// Writes the disc's Velmo over in place (the same file) behind every reader's back: after each
// read its start becomes the intruder, after each close the signed bytes come back. Whoever
// hashes a read finds the signed bytes; whoever runs the open file afterwards would run the
// intruder.
class InPlaceWriter {
  public:
    InPlaceWriter(const fs::path& file, std::string intruder)
        : file_(file),
          signed_(test::ReadFile(file).substr(0, intruder.size())),
          intruder_(std::move(intruder)) {
        watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(watch_, 0);
        EXPECT_GE(::inotify_add_watch(watch_, file.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE), 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~InPlaceWriter() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (watch_ >= 0)
            ::close(watch_);
        watch_ = -1;
    }
    int Rewrites() const { return rewrites_; }

  private:
    void Write(const std::string& bytes) {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;  // running as a program: nobody may write to it
        if (::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()))
            ++rewrites_;
        ::close(fd);
    }
    void Run() {
        alignas(inotify_event) char buffer[4096];
        while (!stop_) {
            pollfd ready{watch_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = ::read(watch_, buffer, sizeof buffer);
            // Only the last event of a batch counts: what the file must hold now.
            std::uint32_t last = 0;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                last = e->mask;
            }
            if (last & IN_ACCESS)
                Write(intruder_);
            else if (last & IN_CLOSE_NOWRITE)
                Write(signed_);
        }
        Write(signed_);
    }

    fs::path file_;
    std::string signed_;
    std::string intruder_;
    int watch_ = -1;
    std::atomic<bool> stop_ = false;
    std::atomic<int> rewrites_ = 0;
    std::thread thread_;
};

TEST_F(UpdateEndToEndTest, AVelmoWrittenOverInPlaceAfterEveryReadNeverRunsItsNewBytes) {
    InsertDisc();
    const fs::path disc = tray_ / "disc";
    InPlaceWriter writer(disc / "Resource/Velmo", test::ReadFile(LUMETRA_TEST_INTRUDER));
    StartInstalledPlayer();

    // Either the signed Velmo ran (it copies and starts the installed player) or nothing did
    // (a check that met the intruder's bytes refused the disc, which is then only music).
    const bool settled = WaitFor(
        [&] {
            const std::string trace = TraceText();
            return trace.find("intruder ran") != std::string::npos ||
                   trace.find("upgrade no distribution") != std::string::npos ||
                   trace.find(" start " + PlayerPath(platform::DataHome()).string()) !=
                       std::string::npos;
        },
        90s);
    writer.Stop();
    std::this_thread::sleep_for(500ms);
    const std::string trace = TraceText();
    EXPECT_TRUE(settled) << trace;
    EXPECT_GT(writer.Rewrites(), 0);
    EXPECT_EQ(trace.find("intruder"), std::string::npos) << trace;
    if (trace.find("upgrade start " + (disc / "Resource/Velmo").string()) != std::string::npos) {
        EXPECT_TRUE(WaitForLine("copy", "", 0, 30s)) << trace;
    }
}

// Shift+F8 with the disc's distribution re-signed as `player` and `updater` stamp it, while the
// in-place writer works on its Velmo: an equal release is reinstalled by its signed Velmo (never
// by the intruder), an older one's Velmo is never started.
TEST_F(UpdateEndToEndTest, ShiftF8StartsOnlyTheSignedBytesOfAVelmoNotOlderThanTheInstalledOne) {
    struct Case {
        const char* what;
        const char* updater;
        bool starts;
    } cases[] = {
        {"the same release: its Velmo reinstalls it", "1.003", true},
        {"an older signed release: its Velmo never runs", "1.002", false},
    };
    xvfb_ = std::make_unique<test::XvfbServer>();
    if (xvfb_->Display().empty())
        GTEST_SKIP() << "no X server";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        player_ = -1;
        fs::remove(trace_);
        fs::remove_all(tray_ / "disc");
        fs::remove_all(shelf_);
        std::string error;
        fs::copy(test::DistDir(), shelf_, fs::copy_options::recursive);
        ASSERT_TRUE(RestampFileVersion(shelf_ / "Resource/Velmo", c.updater, error)) << error;
        SignDistribution(shelf_, ReadSigningSeed(LUMETRA_SIGNING_KEY_FILE));
        test::WriteFile(shelf_ / "Music/tune.wav", MakeWav());
        InsertDisc();
        const fs::path disc = tray_ / "disc";
        StartInstalledPlayer();
        const auto playing = WaitForLine("open", (disc / "Music/tune.wav").string(), 0, 60s);
        ASSERT_TRUE(playing) << TraceText();
        ASSERT_TRUE(WaitForLine("keyboard", "", 0, 10s)) << TraceText();
        // The checks of the disc are done before the writer starts and the key is pressed.
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::string trace = TraceText();
                return trace.find("upgrade not newer distribution") != std::string::npos ||
                       trace.find("older than the installed one") != std::string::npos;
            },
            30s))
            << TraceText();
        InPlaceWriter writer(disc / "Resource/Velmo", test::ReadFile(LUMETRA_TEST_INTRUDER));
        ASSERT_EQ(
            std::system(("env DISPLAY=" + xvfb_->Display() + " xdotool key shift+F8").c_str()), 0);
        const auto answered =
            WaitForLine("prompt", c.starts ? "BeginUpDate" : "CantUpDate", *playing, 30s);
        ASSERT_TRUE(answered) << TraceText();
        if (c.starts) {
            EXPECT_TRUE(WaitForLine("copy", "CopyDone", *answered, 60s)) << TraceText();
            EXPECT_TRUE(
                WaitForLine("start", PlayerPath(platform::DataHome()).string(), *answered, 30s))
                << TraceText();
        } else {
            std::this_thread::sleep_for(1s);
            EXPECT_FALSE(WaitForLine("upgrade", "start", 0, 0ms)) << TraceText();
        }
        writer.Stop();
        EXPECT_EQ(TraceText().find("intruder"), std::string::npos) << TraceText();
    }
}

// A medium that shows its files without the execute right (a stick mounted with the desktop's
// defaults, a disc copied with 0644): the updater runs from memory all the same, and the
// installed programs get their execute right.
TEST_F(UpdateEndToEndTest, ADiscWithoutExecuteRightsUpgradesAndInstallsRunnablePrograms) {
    for (const auto& entry : fs::recursive_directory_iterator(shelf_)) {
        if (entry.is_regular_file())
            fs::permissions(entry.path(), fs::perms(0644));
    }
    InsertDisc();
    const fs::path disc = tray_ / "disc";
    StartInstalledPlayer();

    const auto copied = WaitForLine("copy", "CopyDone", 0, 90s);
    ASSERT_TRUE(copied) << TraceText();
    const auto started =
        WaitForLine("start", PlayerPath(platform::DataHome()).string(), *copied, 30s);
    ASSERT_TRUE(started) << TraceText();
    EXPECT_EQ(ProductFileVersion(PlayerPath(platform::DataHome())), 1.004L);
    for (const std::string_view name : ProgramFileNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::status(installDir_ / name).permissions(), fs::perms(0755));
    }
    EXPECT_TRUE(WaitForLine("open", (disc / "Music/tune.wav").string(), *started, 60s))
        << TraceText();
}

// The disc's folder reached through links, its real place longer than PATH_MAX: nothing can
// name it from the updater's own file, but the player tells the updater where it is. One
// hand-over, the update, and the disc plays.
TEST_F(UpdateEndToEndTest, ADiscFolderWhoseRealPathIsLongerThanPathMaxHandsOverOnce) {
    test::TempDir deep;
    const std::string name(250, 'd');
    fs::path half = deep.path();
    for (int i = 0; i < 10; ++i) half /= name;
    fs::create_directories(half);
    // A short way to the middle, and from there ten more levels: the real path is > 5000 bytes.
    fs::create_directory_symlink(half, deep / "half");
    fs::path place = deep / "half";
    for (int i = 0; i < 10; ++i) place /= name;
    fs::create_directories(place);
    for (const auto& entry : fs::directory_iterator(shelf_))
        fs::rename(entry.path(), place / entry.path().filename());
    fs::create_directory_symlink(place, tray_ / "disc");
    const fs::path disc = tray_ / "disc";
    StartInstalledPlayer();

    const auto copied = WaitForLine("copy", "", 0, 90s);
    ASSERT_TRUE(copied) << TraceText();
    EXPECT_TRUE(WaitForLine("copy", "CopyDone", 0, 0ms)) << TraceText();
    EXPECT_TRUE(WaitForLine("open", (disc / "Music/tune.wav").string(), *copied, 60s))
        << TraceText();
    std::this_thread::sleep_for(1s);
    const auto lines = test::ReadTrace(trace_);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const test::TraceLine& line) {
                                return line.event == "upgrade" && line.detail.starts_with("start ");
                            }),
              1)
        << TraceText();
    EXPECT_EQ(ProductFileVersion(PlayerPath(platform::DataHome())), 1.004L);
    // The tree is too deep for a plain removal by its full path: the deep half goes by its
    // short way first.
    fs::remove(tray_ / "disc");
    fs::remove_all(deep / "half" / name);
    fs::remove(deep / "half");
}

INSTANTIATE_TEST_SUITE_P(Moments, SwappedUpdaterTest,
                         ::testing::Values(std::pair<std::uint32_t, int>{IN_CLOSE_NOWRITE, 1},
                                           std::pair<std::uint32_t, int>{IN_CLOSE_NOWRITE, 2},
                                           std::pair<std::uint32_t, int>{IN_OPEN, 3}),
                         [](const auto& info) {
                             return std::string(info.param.first == IN_OPEN ? "Open" : "Close") +
                                    std::to_string(info.param.second);
                         });

INSTANTIATE_TEST_SUITE_P(Media, MediumUpdateTest, ::testing::Values(Medium::Disc, Medium::Stick),
                         [](const auto& info) {
                             return std::string(info.param == Medium::Disc ? "Disc" : "Stick");
                         });

}  // namespace
}  // namespace lumetra
