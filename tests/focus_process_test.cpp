// The real player on a desktop with a window manager (openbox under Xvfb): with "always on top,
// always active" ticked it stays on top, but it never takes the focus from the settings program,
// nor from any program while a screen reader runs; without a screen reader it takes the focus
// back from another program, as it always did.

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
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TestDesktop.h"
#include "TestSandbox.h"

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
        return {{"LUMETRA_CDROM", tray.path().string()},
                {"LUMETRA_AUDIO_SINK", "fakesink"},
                {"LUMETRA_POWEROFF_COMMAND", "true"},
                {"LUMETRA_TRACE", (traceDir / "trace.log").string()}};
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
    std::string ActivateOtherProgram() {
        desktop.Start({"xlogo"});
        const auto window = desktop.FindWindow("xlogo", 30s);
        EXPECT_TRUE(window) << "xlogo did not appear";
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

    // Start (the second tab stop) starts the player beside the settings program.
    ASSERT_TRUE(desktop.Tool({"xdotool", "key", "--window", *tarvik, "Tab", "space"}));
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

TEST_F(FocusTest, WithoutAScreenReaderThePlayerTakesTheFocusBackFromAnotherProgram) {
    const std::string playerWindow = StartPlayer();
    ASSERT_FALSE(playerWindow.empty());
    const std::string other = ActivateOtherProgram();
    ASSERT_FALSE(other.empty());
    EXPECT_TRUE(WaitFor([&] { return desktop.ActiveWindow() == playerWindow; }, 10s));
}

}  // namespace
}  // namespace lumetra::test
