// The settings program as a real process in the sandbox home, worked from the keyboard under an
// X server of its own (xdotool), beside the real player: its single-instance start, the Tab walk
// through the groups, the size field that refuses letters, Accept that makes a running player
// reload, install, removal and update from a distribution folder. Outcomes are read from the
// traces, the registry hive and the installed files.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SoundFiles.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "XvfbServer.h"
#include "common/Identities.h"
#include "common/Manifest.h"
#include "common/Settings.h"
#include "common/VersionBlock.h"
#include "platform/files/UserDirs.h"
#include "platform/ipc/FlockInstanceLock.h"
#include "platform/ipc/UnixWindowBus.h"
#include "platform/registry/SqliteRegistry.h"
#include "settings/logic/Autostart.h"

extern char** environ;

namespace lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One of our programs, started with the test's environment and its own trace file.
class Program {
  public:
    Program(const fs::path& executable, fs::path trace) : trace_(std::move(trace)) {
        test::ScopedEnv traceEnv("LUMETRA_TRACE", trace_.string());
        std::string path = executable.string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~Program() {
        if (pid_ > 0 && !exit_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The exit code once the program has ended within `limit`; nothing when it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds limit = 20s) {
        test::WaitFor(
            [this] {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_)
                    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_.has_value();
            },
            limit);
        return exit_;
    }
    void Terminate() const { kill(pid_, SIGTERM); }

    std::vector<test::TraceLine> Trace() const { return test::ReadTrace(trace_); }
    // The whole trace, for a failure's message.
    std::string Text() const { return fs::exists(trace_) ? test::ReadFile(trace_) : ""; }
    // Waits for a line of `event` (with `detail` when given) at or after line `from`.
    std::optional<std::size_t> WaitFor(const std::string& event,
                                       const std::optional<std::string>& detail = {},
                                       std::size_t from = 0,
                                       std::chrono::milliseconds limit = 20s) const {
        std::optional<std::size_t> found;
        test::WaitFor(
            [&] {
                const auto lines = Trace();
                for (std::size_t i = from; i < lines.size(); ++i) {
                    if (lines[i].event == event && (!detail || lines[i].detail == *detail)) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // The control that has the keyboard now, as the program last traced it.
    std::string Focus() const {
        const auto lines = Trace();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->event == "focus")
                return line->detail;
        }
        return {};
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_;
    fs::path trace_;
};

bool Xdotool(const std::string& args) {
    return std::system(("timeout 20 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// A settings set of the defaults, stored as the player and the settings program store them.
class DefaultSettings final : public SettingsCopy {
  public:
    void PutText(SettingId, const std::string&) override {}
    void PutBool(SettingId, bool) override {}
    std::string GetText(SettingId id) const override {
        return std::string(Setting(id).textDefault);
    }
    bool GetBool(SettingId id) const override { return Setting(id).boolDefault; }
};

std::string StoredText(std::string_view name) {
    platform::SqliteRegistry registry;
    auto key = registry.OpenKeyForRead(kSettingsKey);
    return key ? ReadStrDef(*key, name, "?") : "no key";
}

class TarvikProcessTest : public ::testing::Test {
  protected:
    TarvikProcessTest()
        : display_("DISPLAY", xvfb.Display()),
          platform_("QT_QPA_PLATFORM", "xcb"),
          tray_("LUMETRA_CDROM", (dir / "tray").string()),
          sink_("LUMETRA_AUDIO_SINK", "fakesink") {
        fs::create_directories(dir / "tray");
    }

    // Starts the settings program from `folder` and gives its window the keyboard, which opens
    // on the first setting.
    std::unique_ptr<Program> StartTarvik(const fs::path& folder) {
        auto tarvik = std::make_unique<Program>(
            folder / "Tarvik", dir / ("tarvik" + std::to_string(++starts) + ".trace"));
        EXPECT_TRUE(
            Xdotool("search --sync --onlyvisible --name '^Lumetra Tarvik$' windowfocus --sync"));
        EXPECT_TRUE(test::WaitFor([&] { return tarvik->Focus() == "Edit1"; }));
        return tarvik;
    }

    // Tabs on until `control` has the keyboard (at most once round the window).
    static bool TabTo(const Program& tarvik, const std::string& control) {
        for (int i = 0; i < 30 && tarvik.Focus() != control; ++i) {
            const std::string before = tarvik.Focus();
            if (!Xdotool("key Tab") || !test::WaitFor([&] { return tarvik.Focus() != before; }, 5s))
                return false;
        }
        return tarvik.Focus() == control;
    }

    // Presses a key on the focused control, waits for the question `text` the program asks, and
    // answers it with `answer` (a key of the question box: Return for its default, No; y for Yes).
    static bool PressAndAnswer(const Program& tarvik, const std::string& key,
                               const std::string& text, const std::string& answer) {
        const std::size_t from = tarvik.Trace().size();
        return Xdotool("key " + key) && tarvik.WaitFor("ask", text, from, 60s) &&
               Xdotool("search --sync --onlyvisible --name '^Confirm$' windowfocus --sync") &&
               Xdotool("key " + answer);
    }

    // Presses a key on the focused control and waits for the box `text` the program shows, then
    // closes the box with Enter.
    static bool PressAndConfirm(const Program& tarvik, const std::string& key,
                                const std::string& text) {
        const std::size_t from = tarvik.Trace().size();
        if (!Xdotool("key " + key) || !tarvik.WaitFor("box", text, from, 60s))
            return false;
        // Without a window manager a window gets the keyboard only when asked to: the box, then
        // the settings window again once the box has gone.
        const std::size_t shown = tarvik.Trace().size();
        const auto settingsFocused = [&] {
            const auto lines = tarvik.Trace();
            return lines.size() > shown && lines.back().event == "focus" &&
                   !lines.back().detail.empty();
        };
        // On a busy machine the box may still be on its way to the screen when it is looked for
        // (xdotool then fails at once): asked again until the settings window has its focus back.
        // Return goes only to a box that was found and focused.
        return test::WaitFor(
            [&] {
                if (Xdotool("search --onlyvisible --name '^(Information|Error)$' windowfocus "
                            "--sync"))
                    Xdotool("key Return");
                Xdotool("search --onlyvisible --name '^Lumetra Tarvik$' windowfocus --sync");
                return test::WaitFor(settingsFocused, 2s);
            },
            60s);
    }

    test::XvfbServer xvfb;
    test::TempDir dir;
    int starts = 0;

  private:
    test::ScopedEnv display_;
    test::ScopedEnv platform_;
    test::ScopedEnv tray_;
    test::ScopedEnv sink_;
};

TEST_F(TarvikProcessTest, ASecondStartBringsTheFirstWindowToTheFrontAndEnds) {
    ASSERT_FALSE(xvfb.Display().empty());
    auto first = StartTarvik(test::DistDir());
    Program second(test::DistDir() / "Tarvik", dir / "second.trace");
    EXPECT_EQ(second.WaitExit(), 0);
    EXPECT_TRUE(first->WaitFor("front"));
    first->Terminate();
    EXPECT_EQ(first->WaitExit(), 0);
    platform::FlockInstanceLock lock;
    EXPECT_FALSE(lock.IsHeld(TarvikMutexName));
}

// Help opens beside the window: while the desktop's opener is watched, the window answers keys;
// an opener that fails says so in a box once it has, one that works says nothing.
TEST_F(TarvikProcessTest, HelpOpensBesideTheWindowWhichAnswersKeysMeanwhile) {
    ASSERT_FALSE(xvfb.Display().empty());
    const test::TempDir bin;
    const test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    const fs::path opener = bin / "xdg-open";
    auto tarvik = StartTarvik(test::DistDir());
    struct Case {
        const char* what;
        const char* script;
        bool fails;
    };
    // The one that fails comes last: its box stays open.
    const Case cases[] = {
        {"shows the page after a while", "sleep 2\nexit 0\n", false},
        {"finds no application after a while", "sleep 2\nexit 3\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFile(opener, std::string("#!/bin/sh\n") + c.script);
        fs::permissions(opener, fs::perms::owner_all);
        ASSERT_TRUE(TabTo(*tarvik, "Button5"));
        const std::size_t from = tarvik->Trace().size();
        ASSERT_TRUE(Xdotool("key space"));
        // The next key is taken while the opener is still watched.
        const auto pressed = Clock::now();
        ASSERT_TRUE(Xdotool("key Tab"));
        const auto moved = tarvik->WaitFor("focus", "Label5", from, 5s);
        ASSERT_TRUE(moved) << tarvik->Text();
        EXPECT_LT(Clock::now() - pressed, 1s);
        const auto verdict = tarvik->WaitFor("shell", std::nullopt, from, 10s);
        ASSERT_TRUE(verdict) << tarvik->Text();
        EXPECT_LT(*moved, *verdict) << tarvik->Text();
        const auto box =
            tarvik->WaitFor("box", "Не удалось открыть файл справки!", from, c.fails ? 10s : 1s);
        EXPECT_EQ(box.has_value(), c.fails) << tarvik->Text();
    }
}

TEST_F(TarvikProcessTest, KeyboardWalkThroughTheGroupsThenAcceptMakesTheRunningPlayerReload) {
    ASSERT_FALSE(xvfb.Display().empty());
    {
        platform::SqliteRegistry registry;
        ASSERT_TRUE(SetMyReg(registry, DefaultSettings()));
    }
    std::vector<std::int16_t> tone(8000 * 30, 100);  // 30 s: above the lower size limit
    test::WriteFile(dir / "tray" / "disc" / "a.wav", test::MonoWav(8000, tone));
    test::WriteFile(dir / "tray" / "disc" / "b.mp3", "not really music");
    // The player's window, always on top and active, would take the keyboard from the settings
    // window: it is drawn off screen.
    std::optional<test::ScopedEnv> offscreen{std::in_place, "QT_QPA_PLATFORM", "offscreen"};
    Program player(test::DistDir() / "Resource" / "Lumetra", dir / "player.trace");
    offscreen.reset();
    ASSERT_TRUE(player.WaitFor("list", "2")) << player.Text();

    auto tarvik = StartTarvik(test::DistDir());
    // Round the window once, group by group; controls out of use are passed over (Button6: no
    // update; Edit4: the type filter is off).
    // The window opens on the first setting.
    std::vector<std::string> walked{tarvik->Focus()};
    for (int i = 0; i < 24; ++i) {
        const std::string before = tarvik->Focus();
        ASSERT_TRUE(Xdotool("key Tab"));
        ASSERT_TRUE(test::WaitFor([&] { return tarvik->Focus() != before; }, 5s)) << before;
        walked.push_back(tarvik->Focus());
    }
    const std::vector<std::string> expected = {
        "Edit1",      "CheckBox1",  "CheckBox2",  "Edit2",      "CheckBox3",
        "Edit3",      "CheckBox4",  "CheckBox11", "CheckBox8",  "CheckBox5",
        "CheckBox6",  "CheckBox9",  "CheckBox7",  "CheckBox10", "CheckBox12",
        "CheckBox13", "CheckBox14", "ListView1",  "Button3",    "Button4",
        "Button5",    "Label5",     "Button1",    "Button2",    "Edit1"};
    EXPECT_EQ(walked, expected);

    // Tab selects a field's text; typed text replaces it, letters in a size field do nothing.
    ASSERT_TRUE(TabTo(*tarvik, "Edit1"));
    ASSERT_TRUE(Xdotool("type --delay 30 wav"));
    ASSERT_TRUE(TabTo(*tarvik, "Edit2"));
    ASSERT_TRUE(Xdotool("type --delay 30 'ab -x'"));
    ASSERT_TRUE(Xdotool("type --delay 30 5"));
    ASSERT_TRUE(TabTo(*tarvik, "Button3"));
    const std::size_t from = player.Trace().size();
    ASSERT_TRUE(Xdotool("key space"));
    EXPECT_EQ(tarvik->WaitExit(), 0);
    EXPECT_EQ(StoredText("FileTypes"), "wav");
    EXPECT_EQ(StoredText("SizeLess"), "5");
    const auto reload = player.WaitFor("reload", {}, from);
    ASSERT_TRUE(reload);
    EXPECT_TRUE(player.WaitFor("list", "1", *reload));
    player.Terminate();
    EXPECT_EQ(player.WaitExit(), 0);
}

// Every file of `from` is in `to` with the same bytes.
void ExpectCopied(const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const fs::path relative = fs::relative(entry.path(), from);
        // The manifest and its signature vouch for the distribution; they are not installed.
        const bool manifest = relative.parent_path() == "Resource" &&
                              relative.filename().string().starts_with("Manifest");
        if (!entry.is_regular_file() || manifest)
            continue;
        EXPECT_EQ(test::ReadFile(to / relative), test::ReadFile(entry.path())) << relative;
    }
}

TEST_F(TarvikProcessTest, InstallRemoveAndUpdateFromADistributionFolder) {
    ASSERT_FALSE(xvfb.Display().empty());
    const fs::path installed = InstallDir(platform::DataHome());
    const fs::path entry = settings::AutostartEntryPath(platform::ConfigHome());

    auto tarvik = StartTarvik(test::DistDir());
    ASSERT_TRUE(TabTo(*tarvik, "Button1"));
    ASSERT_TRUE(PressAndConfirm(*tarvik, "space", "Установка успешно завершена")) << tarvik->Text();
    ExpectCopied(test::DistDir(), installed);
    EXPECT_TRUE(settings::EntryStartsPlayer(entry, PlayerPath(platform::DataHome())));
    const std::string validate = "desktop-file-validate '" + entry.string() + "'";
    EXPECT_EQ(std::system(validate.c_str()), 0);

    ASSERT_EQ(tarvik->Focus(), "Button1");  // back where the keyboard user left it
    // Removal asks first; Enter, the default, keeps the installation.
    std::size_t asked = tarvik->Trace().size();
    ASSERT_TRUE(PressAndAnswer(*tarvik, "space", "Удалить программу Lumetra?", "Return"));
    ASSERT_TRUE(tarvik->WaitFor("remove", "not confirmed", asked));
    EXPECT_TRUE(settings::EntryStartsPlayer(entry, PlayerPath(platform::DataHome())));
    ASSERT_TRUE(
        Xdotool("search --sync --onlyvisible --name '^Lumetra Tarvik$' windowfocus --sync"));
    ASSERT_TRUE(test::WaitFor([&] { return tarvik->Focus() == "Button1"; }, 20s));
    asked = tarvik->Trace().size();
    ASSERT_TRUE(PressAndAnswer(*tarvik, "space", "Удалить программу Lumetra?", "y"));
    ASSERT_TRUE(tarvik->WaitFor("box", "Деинсталляция успешно завершена", asked, 60s));
    ASSERT_TRUE(Xdotool("search --sync --onlyvisible --name '^Information$' windowfocus --sync"));
    ASSERT_TRUE(Xdotool("key Return"));
    ASSERT_TRUE(
        Xdotool("search --sync --onlyvisible --name '^Lumetra Tarvik$' windowfocus --sync"));
    EXPECT_FALSE(fs::exists(entry));
    ExpectCopied(test::DistDir(), installed);

    ASSERT_TRUE(TabTo(*tarvik, "Button4"));
    ASSERT_TRUE(Xdotool("key space"));
    EXPECT_EQ(tarvik->WaitExit(), 0);

    // A distribution folder with a newer updater: Update copies that one file and puts the
    // player back into autostart.
    const fs::path newer = dir / "newer";
    fs::copy(test::DistDir(), newer, fs::copy_options::recursive);
    StampFields stamp;
    stamp.fileVersion = "1.009";
    stamp.originalFilename = "Velmo";
    fs::remove(newer / "Resource" / "Velmo");
    ASSERT_TRUE(WriteStampedFile(newer / "Resource" / "Velmo", stamp));
    test::WriteFile(newer / "Resource" / "Sounds" / "Extra.mp3", "a new prompt");
    SignDistribution(newer, ReadSigningSeed(LUMETRA_TEST_SIGNING_KEY));
    const auto playerTime = fs::last_write_time(installed / "Resource" / "Lumetra");
    const auto tarvikTime = fs::last_write_time(installed / "Tarvik");
    std::this_thread::sleep_for(20ms);
    tarvik = StartTarvik(newer);
    ASSERT_TRUE(TabTo(*tarvik, "Button6"));
    ASSERT_TRUE(PressAndConfirm(*tarvik, "space", "Обновление успешно завершено"))
        << tarvik->Text();
    EXPECT_EQ(test::ReadFile(installed / "Resource" / "Velmo"),
              test::ReadFile(newer / "Resource" / "Velmo"));
    EXPECT_EQ(fs::last_write_time(installed / "Resource" / "Lumetra"), playerTime);
    EXPECT_EQ(fs::last_write_time(installed / "Tarvik"), tarvikTime);
    EXPECT_EQ(test::ReadFile(installed / "Resource" / "Sounds" / "Extra.mp3"), "a new prompt");
    EXPECT_TRUE(settings::EntryStartsPlayer(entry, PlayerPath(platform::DataHome())));
    tarvik->Terminate();
    EXPECT_EQ(tarvik->WaitExit(), 0);
}

}  // namespace
}  // namespace lumetra
