// The player's keys end to end: the real player on an X server of its own, its window never
// focused, a virtual disc of generated files or a CD image of generated music, keys typed with
// xdotool and read in the background, outcomes read from the trace. One test ends with Esc, whose
// 13 s wait is real here.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BusClient.h"
#include "ChildProcess.h"
#include "KeyedPlayer.h"
#include "PulseServer.h"
#include "SessionBus.h"
#include "TestSandbox.h"

namespace lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedPlayer;

constexpr auto kStartLimit = 30s;
constexpr auto kStepLimit = 20s;

class KeysProcessTest : public ::testing::Test {
  protected:
    KeysProcessTest() : player_(4) {}
    explicit KeysProcessTest(const std::vector<test::CdImageTrack>& image) : player_(image) {}

    void StartPlayer(const std::string& powerOffCommand = "true") {
        ASSERT_FALSE(player_.Display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(player_.Start(powerOffCommand, kStartLimit))
            << "the player did not start playing";
        ASSERT_TRUE(player_.WaitForLine("keyboard", "x11", 0, 0s))
            << "the player does not read the keyboard in the background";
    }

    // One trace line that must follow a key.
    struct Expected {
        std::string event;
        std::optional<std::string> detail;
    };

    // Types `keys` with xdotool and waits for each expected line, in order.
    void Type(const std::vector<std::string>& xdotoolArgs, const std::vector<Expected>& lines) {
        std::size_t from = player_.TraceSize();
        ASSERT_TRUE(player_.Xdotool(xdotoolArgs));
        for (const auto& line : lines) {
            const auto found = player_.WaitForLine(line.event, line.detail, from, kStepLimit);
            ASSERT_TRUE(found) << "no '" << line.event << " " << line.detail.value_or("")
                               << "' after xdotool " << xdotoolArgs.back() << "; the trace since:\n"
                               << TraceSince(from);
            from = *found + 1;
        }
    }
    // The trace from line `from` on, one event a line, to show what happened instead.
    std::string TraceSince(std::size_t from) const {
        const auto lines = player_.Trace();
        std::string text;
        for (std::size_t i = from; i < lines.size(); ++i)
            text +=
                std::to_string(lines[i].ms) + " " + lines[i].event + " " + lines[i].detail + "\n";
        return text;
    }
    // The lines from `from` on that carry `event`.
    int CountSince(std::size_t from, const std::string& event) const {
        const auto lines = player_.Trace();
        int count = 0;
        for (std::size_t i = from; i < lines.size(); ++i) count += lines[i].event == event;
        return count;
    }

    KeyedPlayer player_;
};

// An audio CD of four tracks as a CD image: the first short enough to end by itself, the second
// long enough to be steered in, the last short enough to reach its end.
class AudioCdKeysProcessTest : public KeysProcessTest {
  protected:
    AudioCdKeysProcessTest()
        : KeysProcessTest({{true, 3 * 75}, {true, 25 * 75}, {true, 10 * 75}, {true, 8 * 75}}) {}
};

TEST_F(KeysProcessTest, KeysSteerThePlayerInTheBackgroundAndEscSwitchesOff) {
    test::TempDir markers;
    const fs::path marker = markers / "switched-off";
    StartPlayer("touch '" + marker.string() + "'");

    Type({"key", "Right"},
         {{"key", "Right"}, {"command", "NextTrack"}, {"open", player_.Track(2)}, {"play", {}}});

    // Space pauses, and continues where it paused (no new open).
    Type({"key", "space"}, {{"command", "PauseOrContinue"}, {"pause", {}}});
    std::size_t from = player_.TraceSize();
    Type({"key", "space"}, {{"command", "PauseOrContinue"}, {"play", {}}});
    EXPECT_EQ(CountSince(from, "open"), 0);

    // Enter stops; Enter plays the track again from its beginning.
    Type({"key", "Return"}, {{"command", "PlayOrStop"}, {"stop", {}}});
    Type({"key", "Return"}, {{"command", "PlayOrStop"}, {"open", player_.Track(2)}, {"play", {}}});

    // Shift+3 keeps the position, 3 returns to it after a move.
    Type({"key", "shift+3"}, {{"command", "KeepPosition 3"}});
    Type({"key", "Right"}, {{"command", "NextTrack"}, {"open", player_.Track(3)}});
    Type({"key", "3"}, {{"command", "ReturnToPosition 3"}, {"open", player_.Track(2)}});

    // Keypad + raises the volume a step from where every start begins.
    Type({"key", "KP_Add"}, {{"command", "VolumeUp"}, {"volume", "DDDDDDDD"}});

    // Shift+X says "SpeaksOff" while it still may, then "SpeaksOn" once switched on again.
    Type({"key", "shift+x"}, {{"command", "SwitchPrompts"}, {"prompt", "SpeaksOff"}});
    Type({"key", "shift+x"}, {{"command", "SwitchPrompts"}, {"prompt", "SpeaksOn"}});

    // Esc: "TernOff", its 13 s, then the power-off command and the end of the player.
    const auto pressed = std::chrono::steady_clock::now();
    Type({"key", "Escape"}, {{"command", "PowerOff"}, {"prompt", "TernOff"}});
    EXPECT_EQ(player_.WaitExit(60s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, 13s);
    EXPECT_TRUE(fs::exists(marker)) << "the power-off command did not run";
}

TEST_F(KeysProcessTest, TheDesktopIsAnsweredAtOnceWhileThePowerOffPromptIsHeard) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    test::TempDir markers;
    const fs::path marker = markers / "switched-off";
    StartPlayer("touch '" + marker.string() + "'");
    ASSERT_TRUE(player_.WaitForLine("desktop", "on", 0, kStepLimit));
    test::BusClient client(session.Address());
    const auto status = [&] {
        return client.GetProperty("org.mpris.MediaPlayer2.lumetra", "/org/mpris/MediaPlayer2",
                                  "org.mpris.MediaPlayer2.Player", "PlaybackStatus", 20s);
    };
    ASSERT_TRUE(status().ok);

    // Esc: the player waits 13 s for "TernOff" to be heard. A desktop asking meanwhile is
    // answered at once, from what the player last showed it.
    const auto pressed = std::chrono::steady_clock::now();
    Type({"key", "Escape"}, {{"command", "PowerOff"}, {"prompt", "TernOff"}});
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto answer = status();
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_LT(answer.took, 100ms);
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 13s) << "the asking outlasted the wait";
    EXPECT_EQ(player_.WaitExit(60s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, 13s);
    EXPECT_TRUE(fs::exists(marker)) << "the power-off command did not run";
}

TEST_F(AudioCdKeysProcessTest, TheKeysSteerAnAudioCdImageTrackByTrack) {
    StartPlayer();
    // The CD goes on from track 1 to track 2 by itself.
    ASSERT_TRUE(player_.WaitForLine("track", "2", 0, kStepLimit)) << "track 1 did not end";
    // Endless play on: on an audio CD no prompt is heard, a beep answers instead.
    Type({"key", "shift+e"}, {{"command", "SwitchEndless"}, {"beep", {}}});

    // Space pauses. Right goes to track 3 and Left, within its first second, back to track 2:
    // paused, the CD stands at the start of the track it goes to, so that the one-second rule
    // holds whatever the load on the machine. (Typed together, the two taps would fall into one
    // tick, where Right wins and the tap of Left is gone by the next.)
    Type({"key", "space"}, {{"command", "PauseOrContinue"}, {"pause", {}}});
    Type({"key", "Right"}, {{"command", "NextTrack"}, {"track", "3"}});
    Type({"key", "Left"}, {{"command", "PreviousTrack"}, {"track", "2"}});
    // Space continues, on track 2.
    std::size_t from = player_.TraceSize();
    Type({"key", "space"}, {{"command", "PauseOrContinue"}, {"play", {}}});
    EXPECT_EQ(CountSince(from, "track"), 0) << "the CD did not continue where it stood";

    // Down to the last track; Shift+1 keeps it, Up leaves it, 1 returns to it.
    Type({"key", "Down"}, {{"command", "LastTrack"}, {"track", "4"}});
    Type({"key", "shift+1"}, {{"command", "KeepPosition 1"}});
    Type({"key", "Up"}, {{"command", "FirstTrack"}, {"track", "1"}});
    from = player_.TraceSize();
    Type({"key", "1"}, {{"command", "ReturnToPosition 1"}, {"track", "4"}});

    // The end of track 4, the last, with endless play on: the CD starts again from track 1.
    for (const auto& [event, detail] : std::vector<std::pair<std::string, std::string>>{
             {"notify", "successful"}, {"open", "cdaudio"}, {"track", "1"}, {"play", ""}}) {
        const auto found = player_.WaitForLine(
            event, detail.empty() ? std::nullopt : std::optional(detail), from, 30s);
        ASSERT_TRUE(found) << "no '" << event << " " << detail << "' after the end of track 4";
        from = *found + 1;
    }
    player_.Terminate();
    EXPECT_EQ(player_.WaitExit(30s), 0);
}

TEST_F(KeysProcessTest, ARussianLayoutLeavesTheKeysInTheirPlaces) {
    StartPlayer();
    ASSERT_TRUE(player_.SetLayout("ru"));
    // The key at Z's place types "я" now; with Shift it still switches the beeps (on: off).
    Type({"keydown", "Shift_L", "key", "Cyrillic_ya", "keyup", "Shift_L"},
         {{"key", "Z"}, {"command", "SwitchBeeps"}, {"prompt", "SoundOff"}});
    Type({"keydown", "Shift_L", "key", "Cyrillic_ya", "keyup", "Shift_L"},
         {{"command", "SwitchBeeps"}, {"prompt", "SoundOn"}});
    player_.Terminate();
    EXPECT_EQ(player_.WaitExit(30s), 0);
}

// ---- A power-off the system refuses ----

// A bus that stands in for the system bus, with a logind double (python3-dbusmock) that answers
// `canPowerOff` to CanPowerOff. The real logind is never reached: the player is given this bus.
class LogindDouble {
  public:
    explicit LogindDouble(const std::string& canPowerOff)
        : bus_(Config(),
               "/usr/bin/python3 -m dbusmock --system --template logind -p "
               "'{\"CanPowerOff\": \"" +
                   canPowerOff + "\"}'") {
        // Python takes its time to start on a busy machine.
        test::BusClient client(bus_.Address());
        serving_ = test::WaitFor(
            [&] {
                return client
                    .GetProperty("org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "IdleHint", 5s)
                    .ok;
            },
            30s);
    }
    bool Serving() const { return serving_; }
    const std::string& Address() const { return bus_.Address(); }

  private:
    fs::path Config() {
        const fs::path config = dir_ / "system-bus.conf";
        test::WriteFile(config,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                        "1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig>\n"
                        "  <listen>unix:tmpdir=/tmp</listen>\n"
                        "  <auth>EXTERNAL</auth>\n"
                        "  <policy context=\"default\">\n"
                        "    <allow user=\"*\"/>\n"
                        "    <allow own=\"*\"/>\n"
                        "    <allow send_type=\"method_call\"/>\n"
                        "    <allow send_type=\"signal\"/>\n"
                        "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                        "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                        "    <allow receive_type=\"method_call\"/>\n"
                        "    <allow receive_type=\"method_return\"/>\n"
                        "    <allow receive_type=\"error\"/>\n"
                        "    <allow receive_type=\"signal\"/>\n"
                        "  </policy>\n</busconfig>\n");
        return config;
    }

    test::TempDir dir_;
    test::SessionBus bus_;
    bool serving_ = false;
};

TEST_F(KeysProcessTest, ARefusedPowerOffIsToldWithTheErrorBeepAndThePlayerPlaysOn) {
    struct Case {
        const char* name;
        const char* powerOffCommand;  // empty: logind is asked
        const char* canPowerOff;      // what the logind double answers; null: no double
        std::vector<Expected> lines;  // after Esc, in order
    };
    const Case cases[] = {
        {"a power-off command that fails",
         "echo 'not now' >&2; exit 3",
         nullptr,
         {{"command", "PowerOff"},
          {"prompt", "TernOff"},
          {"poweroff", "the command failed with exit status 3"},
          {"error", "power-off refused: the player plays on"},
          {"beep", {}},
          // The music the prompt took the device from plays again.
          {"open", {}},
          {"play", {}}}},
        {"logind answering no",
         "",
         "no",
         {{"command", "PowerOff"},
          {"poweroff", "refused logind refuses (CanPowerOff: no)"},
          {"error", "power-off refused: the player plays on"},
          {"beep", {}}}},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        std::optional<LogindDouble> logind;
        std::map<std::string, std::optional<std::string>> environment;
        if (one.canPowerOff != nullptr) {
            logind.emplace(one.canPowerOff);
            ASSERT_TRUE(logind->Serving()) << "the logind double did not come up";
            environment["DBUS_SYSTEM_BUS_ADDRESS"] = logind->Address();
        }
        KeyedPlayer player(4);
        ASSERT_FALSE(player.Display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(player.Start(one.powerOffCommand, kStartLimit, environment));
        std::size_t from = player.TraceSize();
        ASSERT_TRUE(player.Xdotool({"key", "Escape"}));
        for (const auto& line : one.lines) {
            const auto found = player.WaitForLine(line.event, line.detail, from, 30s);
            if (!found) {
                std::string since;
                for (const auto& seen : player.Trace())
                    since += std::to_string(seen.ms) + " " + seen.event + " " + seen.detail + "\n";
                FAIL() << "no '" << line.event << " " << line.detail.value_or("")
                       << "'; the trace:\n"
                       << since;
            }
            from = *found + 1;
        }
        // Still running, still steered by the keys.
        from = player.TraceSize();
        ASSERT_TRUE(player.Xdotool({"key", "Right"}));
        EXPECT_TRUE(player.WaitForLine("command", "NextTrack", from, kStepLimit));
        EXPECT_TRUE(player.WaitForLine("open", player.Track(2), from, kStepLimit));
        player.Terminate();
        EXPECT_EQ(player.WaitExit(30s), 0);
    }
}

// ---- The sound server ----

// The player on a PulseAudio server of the test's own rather than the silent output.
class SoundServerProcessTest : public KeysProcessTest {
  protected:
    void StartOn(const test::PulseServer& pulse) {
        ASSERT_FALSE(player_.Display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(player_.Start(
            "true", kStartLimit,
            {{"LUMETRA_AUDIO_SINK", std::nullopt}, {"PULSE_SERVER", pulse.Address()}}))
            << "the player did not start playing";
    }
    std::optional<test::TraceLine> Line(std::size_t index) const {
        const auto lines = player_.Trace();
        if (index >= lines.size())
            return std::nullopt;
        return lines[index];
    }
};

TEST_F(SoundServerProcessTest, AServerThatStopsAnsweringHoldsUpNoKeyAndNoDesktopRequest) {
    const test::SessionBus session;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session.Address());
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.Running()) << pulse.Log();
    StartOn(pulse);
    ASSERT_TRUE(player_.WaitForLine("output", "pulsesink", 0, 0s));
    ASSERT_TRUE(player_.WaitForLine("desktop", "on", 0, kStepLimit));
    test::BusClient client(session.Address());

    ASSERT_TRUE(pulse.Hold());
    struct Step {
        const char* how;
        int track;  // the track that must be opened within a second
    };
    for (const Step& step : {Step{"desktop Next", 2}, Step{"desktop Next", 3}, Step{"Right", 4}}) {
        SCOPED_TRACE(step.how);
        const std::size_t from = player_.TraceSize();
        if (std::string_view(step.how) == "Right") {
            ASSERT_TRUE(player_.Xdotool({"key", "Right"}));
        } else {
            const auto answer =
                client.Call("org.mpris.MediaPlayer2.lumetra", "/org/mpris/MediaPlayer2",
                            "org.mpris.MediaPlayer2.Player", "Next", 5s);
            EXPECT_TRUE(answer.ok) << answer.text;
        }
        EXPECT_TRUE(player_.WaitForLine("open", player_.Track(step.track), from, 1s))
            << TraceSince(from);
    }
    ASSERT_TRUE(pulse.Release());
    // Once the server answers again, the track is heard.
    EXPECT_TRUE(test::WaitFor([&] { return !pulse.SinkInputs().empty(); }, 10s));
}

TEST_F(SoundServerProcessTest, AfterTheServerRestartsTheSameTrackPlaysOnFromWhereItWas) {
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.Running()) << pulse.Log();
    StartOn(pulse);
    const auto play = player_.WaitForLine("play", std::nullopt, 0, 0s);
    ASSERT_TRUE(play);
    ASSERT_TRUE(test::WaitFor([&] { return !pulse.SinkInputs().empty(); }, 10s));
    std::this_thread::sleep_for(3s);

    const std::size_t from = player_.TraceSize();
    pulse.Kill();
    const auto lost = player_.WaitForLine("output", std::nullopt, from, 10s);
    ASSERT_TRUE(lost) << TraceSince(from);
    EXPECT_TRUE(Line(*lost)->detail.starts_with("lost ")) << Line(*lost)->detail;
    // The track was playing since its play: that is where it stands.
    const std::int64_t place = Line(*lost)->ms - Line(*play)->ms;

    ASSERT_TRUE(pulse.Restart()) << pulse.Log();
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::WaitFor([&] { return !pulse.SinkInputs().empty(); }, 5s))
        << "nothing reached the server again; the trace since:\n"
        << TraceSince(from);
    EXPECT_LE(std::chrono::steady_clock::now() - restarted, 5s);
    const auto reopened = player_.WaitForLine("reopen", std::nullopt, from, 0s);
    ASSERT_TRUE(reopened) << TraceSince(from);
    EXPECT_NEAR(std::stoll(Line(*reopened)->detail), place, 2000);
    // The same track, playing: neither a failure nor a move to another file.
    EXPECT_EQ(CountSince(from, "open"), 0) << TraceSince(from);
    EXPECT_EQ(CountSince(from, "notify"), 0) << TraceSince(from);
}

TEST_F(SoundServerProcessTest, APlayerStartedBeforeTheServerIsHeardOnceItComes) {
    test::PulseServer pulse;
    pulse.Kill();  // its address stays, and nobody answers there
    StartOn(pulse);
    ASSERT_TRUE(player_.WaitForLine("output", "none: playing silently", 0, 0s)) << TraceSince(0);
    const std::size_t from = player_.TraceSize();
    ASSERT_TRUE(pulse.Restart()) << pulse.Log();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::WaitFor([&] { return !pulse.SinkInputs().empty(); }, 5s)) << TraceSince(from);
    EXPECT_LE(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(player_.WaitForLine("output", "pulsesink", from, 0s)) << TraceSince(from);
    EXPECT_EQ(CountSince(from, "open"), 0) << "the same track plays on: " << TraceSince(from);
}

}  // namespace
}  // namespace lumetra
