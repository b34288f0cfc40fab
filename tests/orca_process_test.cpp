// The settings program read by the real screen reader: Orca under Xvfb with a window manager
// (openbox), AT-SPI's bus, and a speech-dispatcher whose only output module is the generic one,
// writing every utterance to a file. The test works the window from the keyboard as a blind user
// does and asserts what is spoken. Each test has its own desktop, bus, speech server and Orca,
// and ends all of them by their process ids.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kOrca = "/usr/bin/orca";
// The system's Python, which has Orca's modules (another python3 may come first on PATH).
const fs::path kPython = "/usr/bin/python3";
const fs::path kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
const fs::path kGenericModule = "/usr/lib/speech-dispatcher-modules/sd_generic";

std::string Joined(const std::vector<std::string>& lines, std::size_t from = 0) {
    std::string all;
    for (std::size_t i = from; i < lines.size(); ++i) all += lines[i] + "\n";
    return all;
}

class OrcaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const fs::path& needed : {kOrca, kPython, kBusLauncher, kGenericModule}) {
            if (!fs::exists(needed))
                GTEST_SKIP() << needed << " is not installed (scripts/setup-deps)";
        }
        if (!desktop.Ready())
            GTEST_SKIP() << "no desktop for the test: " << desktop.WhyNot();
        StartAccessibilityBus();
        if (!HasFatalFailure())
            StartSpeech();
        if (!HasFatalFailure())
            StartOrca();
    }

    void TearDown() override {
        // Orca first, so that it never speaks to a server that has gone; the desktop ends the
        // rest by their ids.
        if (orca > 0)
            desktop.Stop(orca);
        if (speech > 0)
            desktop.Stop(speech);
        // What Orca said, for whoever reads the test's output.
        std::cerr << "---- spoken ----\n" << Joined(Spoken()) << "---- end ----\n";
    }

    void StartAccessibilityBus() {
        desktop.Start({kBusLauncher.string(), "--launch-immediately"}, {}, logs / "at-spi.log");
        const bool up = WaitFor(
            [this] {
                // Asked without starting it: the bus would otherwise start a launcher of its own.
                const auto owned =
                    desktop.Tool({"dbus-send", "--session", "--print-reply",
                                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"});
                return owned && owned->find("boolean true") != std::string::npos;
            },
            60s);
        ASSERT_TRUE(up) << "AT-SPI's bus did not come up";
    }

    // speech-dispatcher with one output module, the generic one, whose "synthesis" appends the
    // text to spoken.txt, one utterance a line.
    void StartSpeech() {
        const fs::path conf = speechConf.path();
        // The module must open an audio output, though it plays nothing: ALSA's null device.
        WriteFile(conf / "speechd.conf",
                  "AddModule \"logger\" \"sd_generic\" \"logger.conf\"\n"
                  "DefaultModule logger\n"
                  "DefaultLanguage \"en\"\n"
                  "AudioOutputMethod \"alsa\"\n"
                  "AudioALSADevice \"null\"\n"
                  "LogLevel 3\n");
        const std::string logger = "GenericExecuteSynth \"printf '%s\\\\n' \\'$DATA\\' >> " +
                                   SpokenFile().string() +
                                   "\"\n"
                                   "GenericMaxChunkLength 100000\n"
                                   // Orca asks for the language of its locale (en, then en-US); the
                                   // text goes on in UTF-8, Russian included.
                                   "GenericLanguage \"en\" \"english\" \"UTF-8\"\n"
                                   "GenericLanguage \"en-US\" \"english\" \"UTF-8\"\n"
                                   "GenericLanguage \"ru\" \"russian\" \"UTF-8\"\n"
                                   "AddVoice \"en\" \"MALE1\" \"logger\"\n"
                                   "AddVoice \"ru\" \"MALE1\" \"logger\"\n";
        WriteFile(conf / "logger.conf", logger);
        WriteFile(conf / "modules" / "logger.conf", logger);
        speechSocket = speechConf / "speechd.sock";
        speech = desktop.Start(
            {"speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", conf.string(),
             "--socket-path", speechSocket.string(), "--log-dir", logs.path().string(),
             "--pid-file", (speechConf / "speechd.pid").string()},
            {}, logs / "speechd.out");
        if (!WaitFor([this] { return fs::exists(speechSocket); }, 60s) || !desktop.Runs(speech)) {
            const fs::path out = logs / "speechd.out";
            FAIL() << "speech-dispatcher did not open its socket\n"
                   << (fs::exists(out) ? ReadFile(out) : "");
        }
    }

    // Orca on this desktop only: its own settings, the speech server above, and no look for
    // other Orcas of the user (a stand-in pgrep finds none), since tests side by side each run
    // one. Started through python3, so that no other Orca's check finds this one either.
    void StartOrca() {
        WriteFile(stubs / "pgrep", "#!/bin/sh\nexit 1\n");
        fs::permissions(stubs / "pgrep", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        orca = desktop.Start(
            {kPython.string(), kOrca.string(), "--debug", "--debug-file=" + DebugFile().string(),
             "--user-prefs=" + orcaPrefs.path().string()},
            {{"SPEECHD_ADDRESS", "unix_socket:" + speechSocket.string()},
             {"PATH", stubs.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"LANG", "en_US.UTF-8"},
             {"LANGUAGE", "en"}},
            logs / "orca.out");
        // Orca says that it runs.
        WaitFor([this] { return !Spoken().empty() || !desktop.Runs(orca); }, 90s);
        ASSERT_FALSE(Spoken().empty())
            << "Orca did not speak\n"
            << (fs::exists(logs / "orca.out") ? ReadFile(logs / "orca.out") : "");
        Settle();
    }

    fs::path SpokenFile() const { return logs / "spoken.txt"; }
    fs::path DebugFile() const { return logs / "orca-debug.txt"; }

    std::vector<std::string> Spoken() const {
        std::vector<std::string> lines;
        std::ifstream in(SpokenFile());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Waits until nothing new has been spoken for a second (at most 20 s); gives what was
    // spoken since `from`.
    std::string Settle(std::size_t from = 0) {
        const auto until = Clock::now() + 20s;
        std::size_t count = Spoken().size();
        auto quietSince = Clock::now();
        while (Clock::now() < until && Clock::now() - quietSince < 1500ms) {
            std::this_thread::sleep_for(100ms);
            const std::size_t now = Spoken().size();
            if (now != count) {
                count = now;
                quietSince = Clock::now();
            }
        }
        return Joined(Spoken(), from);
    }

    // Types `keys` (xdotool names, through the X server as a keyboard does) and gives what Orca
    // said about it.
    std::string Press(const std::vector<std::string>& keys) {
        const std::size_t from = Spoken().size();
        for (const std::string& key : keys) {
            desktop.Tool({"xdotool", "key", key});
            std::this_thread::sleep_for(300ms);
        }
        // Something is said about every key; then it settles.
        WaitFor([&] { return Spoken().size() > from; }, 15s);
        return Settle(from);
    }

    // Types `keys` and gives what Orca said about them once `awaited` is among it (within
    // `limit`: on a busy machine the echo of the keys may come well before the rest).
    std::string PressAwaiting(const std::vector<std::string>& keys, const std::string& awaited,
                              std::chrono::milliseconds limit = 20s) {
        const std::size_t from = Spoken().size();
        for (const std::string& key : keys) {
            desktop.Tool({"xdotool", "key", key});
            std::this_thread::sleep_for(300ms);
        }
        WaitFor([&] { return Joined(Spoken(), from).find(awaited) != std::string::npos; }, limit);
        return Settle(from);
    }

    std::map<std::string, std::string> ProgramEnvironment() const {
        // In time, as a sound card plays: the player's tracks last while the test steers them.
        return {{"LUMETRA_CDROM", tray.path().string()},
                {"LUMETRA_AUDIO_SINK", "fakesink sync=true"},
                {"LUMETRA_POWEROFF_COMMAND", "true"},
                {"LUMETRA_TRACE", (logs / "trace.log").string()},
                {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
    }

    // The settings program, activated; what Orca said when it came.
    std::string OpenSettings(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = ProgramEnvironment();
        env.insert(extra.begin(), extra.end());
        const std::size_t from = Spoken().size();
        tarvik = desktop.Start({(DistDir() / "Tarvik").string()}, env, logs / "tarvik.out");
        const auto window = desktop.FindWindow("Lumetra Tarvik", 60s);
        EXPECT_TRUE(window) << "the settings window did not appear";
        if (window) {
            EXPECT_TRUE(desktop.Activate(*window));
        }
        WaitFor([&] { return Spoken().size() > from; }, 30s);
        return Settle(from);
    }

    // The player on a disc of two tracks in a folder, "Album 2/01 Third.wav" and "Album 2/02
    // Fourth.wav", long enough not to end meanwhile; its window's id once the first plays.
    std::string StartPlayer() {
        constexpr std::uint32_t kRate = 8000;
        std::vector<std::int16_t> samples(kRate * 90);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(800 * std::sin(2 * M_PI * 330.0 * i / kRate));
        const std::string wav = MonoWav(kRate, samples);
        WriteFile(tray / "disc" / "Album 2" / "01 Third.wav", wav);
        WriteFile(tray / "disc" / "Album 2" / "02 Fourth.wav", wav);
        WriteFile(tray / "label", "ALBUMS");
        desktop.Start({(DistDir() / "Resource" / "Lumetra").string()}, ProgramEnvironment(),
                      logs / "player.out");
        const auto window = desktop.FindWindow("Lumetra", 60s);
        EXPECT_TRUE(window) << "the player's window did not appear";
        EXPECT_TRUE(TraceHas("open", (tray / "disc" / "Album 2" / "01 Third.wav").string(), 60s));
        return window.value_or("");
    }

    // Whether the programs' trace has a line of `event` with `detail` within `limit`.
    bool TraceHas(const std::string& event, const std::string& detail,
                  std::chrono::milliseconds limit) const {
        return WaitFor(
            [&] {
                for (const TraceLine& line : ReadTrace(logs / "trace.log")) {
                    if (line.event == event && line.detail == detail)
                        return true;
                }
                return false;
            },
            limit);
    }

    // The id of a visible window whose name holds `part`, within `limit`.
    std::string WindowNamed(const std::string& part, std::chrono::milliseconds limit) const {
        std::string id;
        WaitFor(
            [&] {
                const auto found =
                    desktop.Tool({"xdotool", "search", "--onlyvisible", "--name", part});
                if (found && !found->empty())
                    id = found->substr(0, found->find('\n'));
                return !id.empty();
            },
            limit);
        return id;
    }

    TestDesktop desktop;
    TempDir logs;
    TempDir speechConf;
    TempDir stubs;
    TempDir orcaPrefs;
    TempDir tray;
    fs::path speechSocket;
    pid_t speech = -1;
    pid_t orca = -1;
    pid_t tarvik = -1;
};

TEST_F(OrcaTest, TheSettingsWindowIsReadWholeAndEveryControlToldApart) {
    const std::string opened = OpenSettings();
    EXPECT_NE(opened.find("Lumetra Tarvik"), std::string::npos) << opened;
    // It opens on the first setting.
    EXPECT_NE(opened.find("mp3,wav,midi,mid,rmi"), std::string::npos) << opened;

    // Backwards from the first setting, past Start and Install: the maker's link.
    Press({"shift+Tab", "shift+Tab"});
    const std::string link = Press({"shift+Tab"});
    EXPECT_NE(link.find("Quandrel Program"), std::string::npos) << link;
    EXPECT_NE(link.find("link"), std::string::npos) << link;
    Press({"Tab"});  // Install

    EXPECT_NE(Press({"Tab"}).find("Запустить"), std::string::npos);
    const std::string types = Press({"Tab"});
    EXPECT_NE(types.find("mp3,wav,midi,mid,rmi"), std::string::npos) << types;
    const std::string sizeFilter = Press({"Tab"});
    EXPECT_NE(sizeFilter.find("по размеру"), std::string::npos) << sizeFilter;
    Press({"Tab"});  // Менее
    const std::string less = Press({"Tab"});
    EXPECT_NE(less.find("200"), std::string::npos) << less;
    Press({"Tab"});  // Более
    const std::string more = Press({"Tab"});
    EXPECT_NE(more.find("30000"), std::string::npos) << more;
    const std::string typeFilter = Press({"Tab"});
    EXPECT_NE(typeFilter.find("по типу"), std::string::npos) << typeFilter;
    Press({"space"});  // the type filter on: its field takes the focus next
    const std::string skipped = Press({"Tab"});
    EXPECT_NE(skipped.find("midi,mid,rmi"), std::string::npos) << skipped;

    // Back to the size filter, off, and on to the type filter: a move that is heard.
    Press({"shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab"});
    const std::string sizeOff = Press({"space"});
    const std::string next = Press({"Tab"});
    EXPECT_NE(next.find("по типу"), std::string::npos) << sizeOff << "|" << next;

    // Start, then Stop: the renamed button is spoken with its new caption.
    Press({"shift+Tab", "shift+Tab", "shift+Tab"});  // Start
    const std::string started = Press({"space"});
    EXPECT_NE(started.find("Остановить"), std::string::npos) << started;
    const std::string stopped = Press({"space"});
    EXPECT_NE(stopped.find("Запустить"), std::string::npos) << stopped;
}

TEST_F(OrcaTest, TheInstallProgressIsAnnouncedWhileASlowDiscIsCopied) {
    const fs::path slowReads = fs::path(LUMETRA_TEST_SLOW_READ_LIBRARY);
    OpenSettings(
        {{"LD_PRELOAD", slowReads.string()}, {"LUMETRA_TEST_SLOW_READ_DIR", DistDir().string()}});
    Press({"shift+Tab", "shift+Tab"});  // from the first setting, past Start, to Install
    const std::size_t from = Spoken().size();
    desktop.Tool({"xdotool", "key", "space"});  // Install
    // The dialog is announced by its title while the copy runs, and its progress is read.
    const bool announced = WaitFor(
        [&] {
            return Joined(Spoken(), from).find("Установка программы Lumetra") != std::string::npos;
        },
        60s);
    EXPECT_TRUE(announced) << Joined(Spoken(), from);
    // The copy ends with the box that says so, read as an alert.
    const bool done = WaitFor(
        [&] {
            return Joined(Spoken(), from).find("Установка успешно завершена") != std::string::npos;
        },
        180s);
    EXPECT_TRUE(done) << Joined(Spoken(), from);
    const std::string all = Joined(Spoken(), from);
    EXPECT_NE(all.find("percent"), std::string::npos) << "no progress was read: " << all;
    Press({"Return"});
}

TEST_F(OrcaTest, OrcaStartedByHandKeepsItsPreferencesAndThePlayerWindowIsReadAsItPlays) {
    const std::string player = StartPlayer();
    ASSERT_FALSE(player.empty());
    // Orca here runs as one started from a terminal: the flag stays false, its listeners tell.
    EXPECT_TRUE(TraceHas("screen-reader", "on: a client hears focus changes", 30s));

    // Orca's preferences (Orca+Space, Insert in the desktop layout) keep the focus; Esc closes
    // them and switches nothing off.
    Press({"Insert+space"});
    const std::string preferences = WindowNamed("Preferences", 30s);
    ASSERT_FALSE(preferences.empty()) << "Orca's preferences did not open";
    std::this_thread::sleep_for(3s);  // ten ticks of the player
    EXPECT_EQ(desktop.ActiveWindow(), preferences);
    const std::size_t beforeClose = Spoken().size();
    Press({"Escape"});
    EXPECT_TRUE(WaitFor([&] { return WindowNamed("Preferences", 100ms).empty(); }, 20s));

    // Back in the player's window, the list that holds the focus reads what plays, from the
    // disc's root; Tab goes to the box and on to the list.
    ASSERT_TRUE(desktop.Activate(player));
    WaitFor(
        [&] {
            return Joined(Spoken(), beforeClose).find("Album 2/01 Third.wav") != std::string::npos;
        },
        20s);
    const std::string back = Settle(beforeClose);
    EXPECT_NE(back.find("Album 2/01 Third.wav"), std::string::npos) << back;
    const std::string box = Press({"Tab"});
    EXPECT_NE(box.find("Всегда наверху, всегда активно"), std::string::npos) << box;
    // Space ticks the box off and says so; the box keeps the focus as the window changes size.
    const std::string unticked = Press({"space"});
    EXPECT_NE(unticked.find("not checked"), std::string::npos) << unticked;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(desktop.ActiveWindow(), player);
    const std::string ticked = Press({"space"});
    EXPECT_NE(ticked.find("checked"), std::string::npos) << ticked;
    EXPECT_EQ(ticked.find("not checked"), std::string::npos) << ticked;
    EXPECT_FALSE(TraceHas("command", "PauseOrContinue", 0ms)) << "Space on the box paused";

    const std::string list = Press({"Tab"});
    EXPECT_NE(list.find("Album 2/01 Third.wav"), std::string::npos) << list;
    EXPECT_EQ(list.find(tray.path().string()), std::string::npos) << list;
    // The next track is read as the list's cursor follows it.
    const std::string next = Press({"Right"});
    EXPECT_NE(next.find("Album 2/02 Fourth.wav"), std::string::npos) << next;
    EXPECT_TRUE(TraceHas("command", "NextTrack", 0ms));
}

// Occurrences of `part` in `text`.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(OrcaTest, AFieldIsReadOnceComingAndNothingGoing) {
    OpenSettings();
    const std::string left = Press({"Tab"});
    EXPECT_EQ(left.find("unselected"), std::string::npos) << left;
    const std::string back = Press({"shift+Tab"});
    EXPECT_EQ(Count(back, "mp3,wav,midi,mid,rmi"), 1u) << back;
    EXPECT_EQ(Count(back, "Типы проигрываемых файлов"), 1u) << back;
}

TEST_F(OrcaTest, RemovingTheInstallationAsksFirstAndNoIsTheDefault) {
    OpenSettings();
    Press({"shift+Tab", "shift+Tab"});  // Install
    Press({"space"});
    ASSERT_TRUE(TraceHas("box", "Установка успешно завершена", 60s));
    // The box is closed once it is in front (on a busy machine it comes a while after the trace
    // says so), and the keys go on once the settings window is back in front.
    const std::string settings = desktop.FindWindow("Lumetra Tarvik", 10s).value_or("");
    const std::string done = WindowNamed("Information", 30s);
    ASSERT_FALSE(done.empty()) << "the box that says the installation is done did not appear";
    EXPECT_TRUE(WaitFor([&] { return desktop.ActiveWindow() == done; }, 10s));
    Press({"Return"});
    EXPECT_TRUE(WaitFor([&] { return desktop.ActiveWindow() == settings; }, 10s));
    Settle();
    // Back on the button, now the removal's: one Space only asks. The box may come well after
    // Orca has echoed the key on a busy machine.
    const std::size_t before = Spoken().size();
    Press({"space"});
    WaitFor([&] { return Joined(Spoken(), before).find("Удалить") != std::string::npos; }, 15s);
    const std::string asked = Settle(before);
    EXPECT_NE(asked.find("Удалить программу Lumetra?"), std::string::npos) << asked;
    EXPECT_NE(asked.find("No"), std::string::npos) << asked;
    Press({"Return"});
    EXPECT_TRUE(TraceHas("remove", "not confirmed", 20s));
    EXPECT_FALSE(TraceHas("box", "Деинсталляция успешно завершена", 0ms));
}

// `spoken` without the lines that echo a key's name ("tab ", "left shift "), which end in a space.
std::string WithoutKeyEcho(const std::string& spoken) {
    std::istringstream lines(spoken);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() != ' ')
            kept += line + "\n";
    }
    return kept;
}

// A titled frame around a check box, in the toolkit that Orca is written for: what Orca says of
// it is what a user expects of any group and its box.
constexpr const char* kReferenceWindow = R"(
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title="Reference")
options = Gtk.Frame(label="Музыкальные опции:")
column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
types = Gtk.Entry()
types.set_text("mp3,wav,midi,mid,rmi")
column.pack_start(types, False, False, 0)
group = Gtk.Frame(label="Не проигрывать файлы по размеру:")
inside = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for caption in ("Не проигрывать файлы:", "Менее"):
    box = Gtk.CheckButton(label=caption)
    box.set_active(True)
    inside.pack_start(box, False, False, 0)
group.add(inside)
column.pack_start(group, False, False, 0)
options.add(column)
window.add(options)
window.connect("destroy", Gtk.main_quit)
window.show_all()
types.grab_focus()
Gtk.main()
)";

TEST_F(OrcaTest, AGroupAndTheBoxInItAreEachReadOnceAsInAFrameOfTheScreenReadersToolkit) {
    // From the field above into the size filter's group, on to the next box in it, back, and
    // the box unticked; the same in the reference window.
    const std::vector<std::vector<std::string>> steps = {
        {"Tab"}, {"Tab"}, {"shift+Tab"}, {"space"}};
    OpenSettings();
    std::vector<std::string> tarvik;
    for (const auto& keys : steps) tarvik.push_back(Press(keys));

    const std::string group = "Не проигрывать файлы по размеру:";
    const std::string box = "Не проигрывать файлы: check box checked";
    EXPECT_EQ(Count(tarvik[0], group), 1u) << tarvik[0];
    EXPECT_EQ(Count(tarvik[0], "panel"), 1u) << tarvik[0];
    EXPECT_EQ(Count(tarvik[0], box), 1u) << tarvik[0];
    // Inside the group its name is not said again.
    EXPECT_EQ(Count(tarvik[1] + tarvik[2], group), 0u) << tarvik[1] << tarvik[2];
    EXPECT_EQ(Count(tarvik[2], box), 1u) << tarvik[2];
    EXPECT_EQ(Count(tarvik[3], "not checked"), 1u) << tarvik[3];

    WriteFile(stubs / "reference.py", kReferenceWindow);
    desktop.Start({kPython.string(), (stubs / "reference.py").string()}, {},
                  logs / "reference.out");
    const auto reference = desktop.FindWindow("Reference", 60s);
    ASSERT_TRUE(reference) << "the reference window did not appear";
    ASSERT_TRUE(desktop.Activate(*reference));
    Settle();
    // What is said of the controls; the echo of the keys comes early or late with the machine's
    // load.
    for (std::size_t step = 0; step < steps.size(); ++step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(WithoutKeyEcho(tarvik[step]), WithoutKeyEcho(Press(steps[step])));
    }
}

TEST_F(OrcaTest, BackInThePlayersWindowTheFocusIsOnTheControlThatHadIt) {
    const std::string player = StartPlayer();
    ASSERT_FALSE(player.empty());
    ASSERT_TRUE(desktop.Activate(player));
    Settle();
    const auto lastFocus = [this] {
        std::string control;
        for (const TraceLine& line : ReadTrace(logs / "trace.log")) {
            if (line.event == "focus")
                control = line.detail;
        }
        return control;
    };
    // The window opens on the list, which Tab leaves for the box.
    EXPECT_EQ(lastFocus(), "Memo1");
    const std::string box = PressAwaiting({"Tab"}, "Всегда наверху");
    EXPECT_NE(box.find("Всегда наверху, всегда активно"), std::string::npos) << box;

    desktop.Start({"xlogo"}, {}, logs / "xlogo.out");
    const auto other = desktop.FindWindow("xlogo", 30s);
    ASSERT_TRUE(other) << "no other program's window";
    ASSERT_TRUE(desktop.Activate(*other));
    Settle();

    // Alt+Tab back: the box is read with its state, and it has the keys.
    const std::string backOnBox = PressAwaiting({"alt+Tab"}, "Всегда наверху");
    ASSERT_EQ(desktop.ActiveWindow(), player) << backOnBox;
    EXPECT_NE(backOnBox.find("Всегда наверху, всегда активно check box checked"), std::string::npos)
        << backOnBox;
    EXPECT_EQ(lastFocus(), "CheckBox1");
    const std::string unticked = PressAwaiting({"space"}, "not checked");
    EXPECT_NE(unticked.find("not checked"), std::string::npos) << unticked;
    Press({"space"});

    // The same from the list, which reads what plays.
    const std::string list = PressAwaiting({"Tab"}, "Album 2/01 Third.wav");
    EXPECT_NE(list.find("Album 2/01 Third.wav"), std::string::npos) << list;
    Press({"alt+Tab"});
    ASSERT_EQ(desktop.ActiveWindow(), *other);
    Settle();
    const std::string backOnList = PressAwaiting({"alt+Tab"}, "Album 2/01 Third.wav");
    ASSERT_EQ(desktop.ActiveWindow(), player) << backOnList;
    EXPECT_NE(backOnList.find("Album 2/01 Third.wav"), std::string::npos) << backOnList;
    EXPECT_EQ(lastFocus(), "Memo1");

    // Tab goes round the box and the list, never through the frame.
    for (const char* next : {"Всегда наверху, всегда активно", "Album 2/01 Third.wav",
                             "Всегда наверху, всегда активно"}) {
        const std::string step = PressAwaiting({"Tab"}, next);
        EXPECT_NE(step.find(next), std::string::npos) << step;
        EXPECT_EQ(step.find("Lumetra frame"), std::string::npos) << step;
        const std::string control = lastFocus();
        EXPECT_TRUE(control == "CheckBox1" || control == "Memo1") << control;
    }
}

}  // namespace
}  // namespace lumetra::test
