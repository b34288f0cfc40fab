// The real player on a desktop with a window manager (openbox under Xvfb): with "always on top,
// always active" ticked it stays on top, but it never takes the focus from the settings program,
// nor from any program while a screen reader runs; without a screen reader it takes the focus
// back from another program, as it always did. Keys typed into another window are that window's:
// only the keypad's stay the player's, and only behind another program.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QVariantMap>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SoundFiles.h"
#include "TestDesktop.h"
#include "TestSandbox.h"
#include "TraceLog.h"

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;

// AT-SPI's status as a desktop with a running screen reader shows it: org.a11y.Status of
// org.a11y.Bus at /org/a11y/bus with ScreenReaderEnabled true.
class ScreenReaderStatus final : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.DBus.Properties")
            return false;
        const QVariantMap all{{"ScreenReaderEnabled", true}};
        if (message.member() == "Get" && message.arguments().size() == 2 &&
            message.arguments().at(1).toString() == "ScreenReaderEnabled") {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
            return true;
        }
        if (message.member() == "GetAll") {
            connection.send(message.createReply(QVariant::fromValue(all)));
            return true;
        }
        return false;
    }
};

class FocusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!desktop.Ready())
            GTEST_SKIP() << "no desktop for the test: " << desktop.WhyNot();
    }

    void TearDown() override {
        if (screenReader > 0) {
            kill(screenReader, SIGTERM);
            WaitForExit(screenReader, nullptr, 5s);
        }
    }

    std::map<std::string, std::string> ProgramEnvironment() const {
        // In time, as a sound card plays: the tracks last while the test steers them.
        return {
            {"LUMETRA_CDROM", tray.path().string()},
            {"LUMETRA_AUDIO_SINK", "fakesink sync=true"},
            {"LUMETRA_POWEROFF_COMMAND", "touch '" + (traceDir / "switched-off").string() + "'"},
            {"LUMETRA_TRACE", (traceDir / "trace.log").string()}};
    }

    bool SwitchedOff() const { return std::filesystem::exists(traceDir / "switched-off"); }

    // A disc of four quiet WAV tracks of a minute and a half in the tray; the player's defaults
    // play them.
    void InsertDisc() {
        constexpr std::uint32_t kRate = 8000;
        std::vector<std::int16_t> samples(kRate * 90);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(800 * std::sin(2 * M_PI * 330.0 * i / kRate));
        const std::string wav = MonoWav(kRate, samples);
        for (int n = 1; n <= 4; ++n) WriteFile(Track(n), wav);
        WriteFile(tray / "label", "KEYS");
    }
    std::string Track(int n) const {
        return (tray / "disc" / ("track" + std::to_string(n) + ".wav")).string();
    }

    std::vector<TraceLine> Trace() const { return ReadTrace(traceDir / "trace.log"); }
    // The trace from line `from` on, for a failure's message.
    std::string TraceText(std::size_t from) const {
        std::string text;
        const auto lines = Trace();
        for (std::size_t i = from; i < lines.size(); ++i)
            text +=
                std::to_string(lines[i].ms) + " " + lines[i].event + " " + lines[i].detail + "\n";
        return text;
    }
    // The index of the first line of `event` (and `detail`, when given) from `from` on, once one
    // is there within `limit`.
    std::optional<std::size_t> WaitForLine(const std::string& event,
                                           const std::optional<std::string>& detail,
                                           std::size_t from, std::chrono::milliseconds limit) {
        std::optional<std::size_t> found;
        WaitFor(
            [&] {
                const auto lines = Trace();
                for (std::size_t i = from; i < lines.size() && !found; ++i) {
                    if (lines[i].event == event && (!detail || lines[i].detail == *detail))
                        found = i;
                }
                return found.has_value();
            },
            limit);
        return found;
    }
    // The commands the player carried out from line `from` on.
    std::vector<std::string> CommandsSince(std::size_t from) const {
        std::vector<std::string> commands;
        const auto lines = Trace();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].event == "command")
                commands.push_back(lines[i].detail);
        }
        return commands;
    }
    // Types `key` (an xdotool key name) into whatever window has the focus, as a keyboard does,
    // and waits until the player has seen it go down (its trace says "key <seen>").
    void Type(const std::string& key, const std::string& seen) {
        const std::size_t from = Trace().size();
        ASSERT_TRUE(desktop.Tool({"xdotool", "key", key}));
        ASSERT_TRUE(WaitForLine("key", seen, from, 20s)) << "the player did not see " << key;
    }

    // The player with its default settings; its window's id.
    std::string StartPlayer() {
        player =
            desktop.Start({(DistDir() / "Resource" / "Lumetra").string()}, ProgramEnvironment());
        const auto window = desktop.FindWindow("Lumetra", 60s);
        EXPECT_TRUE(window) << "the player's window did not appear";
        return window.value_or("");
    }

    // Puts the status of a running screen reader on the desktop's bus.
    void RunScreenReader() {
        PipeSignal ready;
        const std::string address = desktop.BusAddress();
        screenReader = Fork([&] {
            setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
            int argc = 1;
            char name[] = "a11y-status";
            char* argv[] = {name, nullptr};
            QCoreApplication application(argc, argv);
            ScreenReaderStatus status;
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (!bus.registerVirtualObject("/org/a11y/bus", &status) ||
                !bus.registerService("org.a11y.Bus"))
                return 2;
            ready.Give();
            return QCoreApplication::exec();
        });
        ASSERT_TRUE(ready.Await(20s)) << "the screen reader's status did not come up";
    }

    // Another program's window, activated as by a click; its id.
    std::string ActivateOtherProgram(const std::string& program = "xlogo") {
        desktop.Start({program});
        const auto window = desktop.FindWindow(program, 30s);
        EXPECT_TRUE(window) << program << " did not appear";
        if (!window)
            return {};
        EXPECT_TRUE(desktop.Activate(*window));
        return *window;
    }

    TestDesktop desktop;
    TempDir tray;
    TempDir traceDir;
    pid_t player = -1;
    pid_t screenReader = -1;
};

TEST_F(FocusTest, TheSettingsProgramKeepsTheFocusAlsoWhenItsStartButtonStartsThePlayer) {
    desktop.Start({(DistDir() / "Tarvik").string()}, ProgramEnvironment());
    const auto tarvik = desktop.FindWindow("Lumetra Tarvik", 60s);
    ASSERT_TRUE(tarvik);
    ASSERT_TRUE(desktop.Activate(*tarvik));

    // Start (the tab stop before the first setting, where the window opens) starts the player
    // beside the settings program.
    ASSERT_TRUE(desktop.Tool({"xdotool", "key", "--window", *tarvik, "shift+Tab", "space"}));
    const auto playerWindow = desktop.FindWindow("Lumetra", 60s);
    ASSERT_TRUE(playerWindow) << "Start did not start the player";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(desktop.ActiveWindow(), *tarvik);

    // The user goes to the player and back: the settings program keeps the focus again.
    ASSERT_TRUE(desktop.Activate(*playerWindow));
    ASSERT_TRUE(desktop.Activate(*tarvik));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(desktop.ActiveWindow(), *tarvik);
    // The player still stays on top.
    const auto state = desktop.Tool({"xprop", "-id", *playerWindow, "_NET_WM_STATE"});
    ASSERT_TRUE(state);
    EXPECT_NE(state->find("_NET_WM_STATE_ABOVE"), std::string::npos) << *state;

    // Stop closes the player the settings program started (it is no child of the test).
    ASSERT_TRUE(desktop.Tool({"xdotool", "key", "--window", *tarvik, "space"}));
    const bool closed = WaitFor([&] { return !desktop.FindWindow("Lumetra", 100ms); }, 30s);
    if (!closed) {
        if (const auto pid = desktop.Tool({"xdotool", "getwindowpid", *playerWindow}))
            kill(std::stoi(*pid), SIGTERM);
    }
    EXPECT_TRUE(closed);
}

TEST_F(FocusTest, WhileAScreenReaderRunsAnotherProgramKeepsTheFocus) {
    RunScreenReader();
    const std::string playerWindow = StartPlayer();
    ASSERT_FALSE(playerWindow.empty());
    const std::string other = ActivateOtherProgram();
    ASSERT_FALSE(other.empty());
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(desktop.ActiveWindow(), other);
    EXPECT_TRUE(desktop.Runs(player));
}

TEST_F(FocusTest, KeysTypedIntoAnotherWindowAreItsOwnAndOnlyTheKeypadReachesThePlayerBehindIt) {
    InsertDisc();
    // A screen reader's user, who may keep another program in front.
    RunScreenReader();
    const std::string playerWindow = StartPlayer();
    ASSERT_FALSE(playerWindow.empty());
    ASSERT_TRUE(WaitForLine("open", Track(1), 0, 60s)) << "the disc did not play";
    ASSERT_TRUE(WaitForLine("keyboard", "x11", 0, 0s)) << "no background keys";

    // The settings program in front: what is typed into it is its own, the keypad's keys and Esc
    // included.
    desktop.Start({(DistDir() / "Tarvik").string()}, ProgramEnvironment());
    const auto tarvik = desktop.FindWindow("Lumetra Tarvik", 60s);
    ASSERT_TRUE(tarvik);
    ASSERT_TRUE(desktop.Activate(*tarvik));
    std::size_t from = Trace().size();
    for (const auto& [key, seen] :
         std::vector<std::pair<std::string, std::string>>{{"End", ""},
                                                          {"Left", "Left"},
                                                          {"Right", "Right"},
                                                          {"space", "Space"},
                                                          {"Escape", "Escape"},
                                                          {"KP_Right", "Numpad6"}}) {
        SCOPED_TRACE(key);
        if (seen.empty()) {
            ASSERT_TRUE(desktop.Tool({"xdotool", "key", key}));
        } else {
            Type(key, seen);
        }
    }
    // A tick or two for whatever the keys would do.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(CommandsSince(from), std::vector<std::string>{}) << TraceText(from);
    EXPECT_FALSE(SwitchedOff());
    EXPECT_TRUE(desktop.Runs(player));
    EXPECT_EQ(desktop.ActiveWindow(), *tarvik);

    // Another program in front: the keypad still steers the player, the main keys are that
    // program's.
    ASSERT_TRUE(WaitForLine("screen-reader", "on", 0, 20s));
    // (An editor, which takes the keys and outlives Esc: xlogo ends on it.)
    const std::string other = ActivateOtherProgram("xedit");
    ASSERT_FALSE(other.empty());
    from = Trace().size();
    Type("Right", "Right");
    Type("Escape", "Escape");
    Type("KP_Right", "Numpad6");
    ASSERT_TRUE(WaitForLine("command", "NextTrack", from, 20s))
        << TraceText(0) << "active " << desktop.ActiveWindow() << ", the other " << other;
    ASSERT_TRUE(WaitForLine("open", Track(2), from, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(CommandsSince(from), std::vector<std::string>{"NextTrack"});
    EXPECT_EQ(desktop.ActiveWindow(), other);

    // The player in front: every key is its own again, Esc included.
    ASSERT_TRUE(desktop.Activate(playerWindow));
    from = Trace().size();
    Type("Right", "Right");
    ASSERT_TRUE(WaitForLine("open", Track(3), from, 20s));
    Type("space", "Space");
    ASSERT_TRUE(WaitForLine("pause", std::nullopt, from, 20s));
    Type("Escape", "Escape");
    EXPECT_TRUE(WaitForLine("command", "PowerOff", from, 20s));
    EXPECT_EQ(CommandsSince(from),
              (std::vector<std::string>{"NextTrack", "PauseOrContinue", "PowerOff"}));
    // The rest of the power-off (its 13 s) is not waited for: the desktop ends the player.
}

TEST_F(FocusTest, WithoutAScreenReaderThePlayerTakesTheFocusBackFromAnotherProgram) {
    const std::string playerWindow = StartPlayer();
    ASSERT_FALSE(playerWindow.empty());
    ASSERT_TRUE(WaitFor([&] { return desktop.ActiveWindow() == playerWindow; }, 10s));
    ASSERT_TRUE(WaitForLine("focus", std::nullopt, 0, 10s));
    const std::size_t from = Trace().size();
    // The other program is put in front; the player may take the front back before anyone looks,
    // so what shows that it had lost the focus is that its control is given the focus again.
    desktop.Start({"xlogo"});
    const auto other = desktop.FindWindow("xlogo", 30s);
    ASSERT_TRUE(other) << "xlogo did not appear";
    ASSERT_TRUE(desktop.Tool({"xdotool", "windowactivate", *other}));
    EXPECT_TRUE(WaitForLine("focus", std::nullopt, from, 10s)) << TraceText(from);
    EXPECT_TRUE(WaitFor([&] { return desktop.ActiveWindow() == playerWindow; }, 10s));
}

}  // namespace
}  // namespace lumetra::test
