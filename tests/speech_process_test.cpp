// Keypad 5 end to end: the real player on an X server of its own, a disc of two tagged WAV
// files, and a speech-dispatcher of the test's own whose only output module (the generic one)
// appends each utterance to a file. Without a speech service the key beeps, and nothing waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "KeyedPlayer.h"
#include "SoundFiles.h"
#include "TestSandbox.h"
#include "common/Settings.h"
#include "platform/registry/Registry.h"
#include "platform/registry/SqliteRegistry.h"

namespace lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedPlayer;

const fs::path kGenericModule = "/usr/lib/speech-dispatcher-modules/sd_generic";

// A quiet minute of tone, long enough that no track ends while the test runs.
std::string Tone() {
    constexpr std::uint32_t kRate = 8000;
    std::vector<std::int16_t> samples(kRate * 60);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(800 * std::sin(2 * M_PI * 330.0 * i / kRate));
    return test::MonoWav(kRate, samples);
}

// A speech-dispatcher that writes what it is asked to say, one utterance a line, to a file.
class LoggingSpeechServer {
  public:
    LoggingSpeechServer() {
        WriteFile(dir_ / "speechd.conf",
                  "AddModule \"logger\" \"sd_generic\" \"logger.conf\"\n"
                  "DefaultModule logger\n"
                  "DefaultLanguage \"en\"\n"
                  "AudioOutputMethod \"alsa\"\n"
                  "AudioALSADevice \"null\"\n"
                  "LogLevel 3\n");
        // The generic module hands the text on in each language's charset: UTF-8 throughout,
        // so that Russian arrives whole.
        const std::string logger = "GenericExecuteSynth \"printf '%s\\\\n' \\'$DATA\\' >> " +
                                   Spoken().string() +
                                   "\"\n"
                                   "GenericMaxChunkLength 100000\n"
                                   "GenericLanguage \"en\" \"english\" \"UTF-8\"\n"
                                   "GenericLanguage \"ru\" \"russian\" \"UTF-8\"\n"
                                   "AddVoice \"en\" \"MALE1\" \"logger\"\n"
                                   "AddVoice \"ru\" \"MALE1\" \"logger\"\n";
        WriteFile(dir_ / "logger.conf", logger);
        WriteFile(dir_ / "modules" / "logger.conf", logger);
        server_.emplace(
            std::vector<std::string>{"speech-dispatcher", "--run-single", "--timeout", "0",
                                     "--config-dir", dir_.path().string(), "--socket-path",
                                     Socket().string(), "--log-dir", dir_.path().string(),
                                     "--pid-file", (dir_ / "speechd.pid").string()},
            dir_ / "speechd.out");
        ready_ = test::WaitFor([this] { return fs::exists(Socket()); }, 30s);
    }

    bool Ready() const { return ready_; }
    std::string Log() const {
        return fs::exists(dir_ / "speechd.out") ? test::ReadFile(dir_ / "speechd.out") : "";
    }
    // SPEECHD_ADDRESS for its clients.
    std::string Address() const { return "unix_socket:" + Socket().string(); }
    // What it has said so far, an utterance a line.
    std::vector<std::string> Said() const {
        std::vector<std::string> lines;
        if (!fs::exists(Spoken()))
            return lines;
        std::istringstream text(test::ReadFile(Spoken()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

  private:
    fs::path Socket() const { return dir_ / "speechd.sock"; }
    fs::path Spoken() const { return dir_ / "spoken.txt"; }
    static void WriteFile(const fs::path& file, const std::string& text) {
        test::WriteFile(file, text);
    }

    test::TempDir dir_;
    std::optional<test::BackgroundProgram> server_;
    bool ready_ = false;
};

class SpeechProcessTest : public ::testing::Test {
  protected:
    SpeechProcessTest() : player_(2) {
        const std::string tone = Tone();
        test::WriteFile(player_.Track(1), test::WithInfo(tone, "Группа крови", "Кино", "Альбом"));
        test::WriteFile(player_.Track(2), test::WithInfo(tone, "Война", "Кино", "Альбом"));
    }

    void SetUp() override {
        if (!fs::exists(kGenericModule))
            GTEST_SKIP() << kGenericModule << " is not installed (scripts/setup-deps)";
        ASSERT_FALSE(player_.Display().empty()) << "Xvfb did not start";
    }

    void AnnounceEachTrack() {
        platform::SqliteRegistry registry;
        const auto key = registry.OpenKeyForWrite(kSettingsKey);
        ASSERT_TRUE(key);
        key->WriteValue("AnnounceTrack", platform::ValueType::Dword, std::string("\1\0\0\0", 4));
    }

    void StartPlayer() {
        ASSERT_TRUE(player_.Start("true", 30s)) << "the player did not start playing";
    }

    // Presses keypad 5 and waits for its command in the trace; gives the line after it.
    std::size_t PressFive() {
        const std::size_t from = player_.TraceSize();
        EXPECT_TRUE(player_.Xdotool({"key", "KP_Begin"}));
        const auto line = player_.WaitForLine("command", "SayWhatPlays", from, 20s);
        EXPECT_TRUE(line) << "keypad 5 was not taken";
        return line ? *line + 1 : from;
    }

    static int Count(const std::vector<std::string>& lines, const std::string& line) {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    KeyedPlayer player_;
};

TEST_F(SpeechProcessTest, KeypadFiveSaysTheTaggedTitleArtistAndPlaceWithTheMusicTurnedDown) {
    LoggingSpeechServer speech;
    ASSERT_TRUE(speech.Ready()) << speech.Log();
    const test::ScopedEnv address("SPEECHD_ADDRESS", speech.Address());
    StartPlayer();
    // Before the key, nothing is said: AnnounceTrack is off.
    const std::size_t after = PressFive();
    const std::string sentence = "Группа крови, Кино, трек 1 из 2";
    EXPECT_TRUE(test::WaitFor([&] { return Count(speech.Said(), sentence) == 1; }, 20s))
        << "said: " << ::testing::PrintToString(speech.Said());
    // The music goes down while it is said, and comes back once it has been.
    const auto lowered = player_.WaitForLine("volume", "33333333", after, 10s);
    ASSERT_TRUE(lowered);
    EXPECT_TRUE(player_.WaitForLine("volume", "CCCCCCCC", *lowered, 10s));
    EXPECT_FALSE(player_.WaitForLine("beep", std::nullopt, after, 0s));
    EXPECT_EQ(speech.Said(), std::vector<std::string>{sentence});
}

TEST_F(SpeechProcessTest, WithAnnounceTrackOnEachTrackThatStartsIsSaidOnce) {
    LoggingSpeechServer speech;
    ASSERT_TRUE(speech.Ready()) << speech.Log();
    const test::ScopedEnv address("SPEECHD_ADDRESS", speech.Address());
    AnnounceEachTrack();
    StartPlayer();
    const std::string first = "Группа крови, Кино, трек 1 из 2";
    EXPECT_TRUE(test::WaitFor([&] { return Count(speech.Said(), first) == 1; }, 20s));
    const std::size_t from = player_.TraceSize();
    ASSERT_TRUE(player_.Xdotool({"key", "Right"}));
    ASSERT_TRUE(player_.WaitForLine("open", player_.Track(2), from, 20s));
    const std::string second = "Война, Кино, трек 2 из 2";
    EXPECT_TRUE(test::WaitFor([&] { return Count(speech.Said(), second) == 1; }, 20s));
    // A pause and its continuation name nothing anew.
    ASSERT_TRUE(player_.Xdotool({"key", "space"}));
    ASSERT_TRUE(player_.WaitForLine("pause", std::nullopt, from, 20s));
    const std::size_t paused = player_.TraceSize();
    ASSERT_TRUE(player_.Xdotool({"key", "space"}));
    ASSERT_TRUE(player_.WaitForLine("play", std::nullopt, paused, 20s));
    test::WaitFor([] { return false; }, 1500ms);  // several ticks
    EXPECT_EQ(speech.Said(), (std::vector<std::string>{first, second}));
}

TEST_F(SpeechProcessTest, WithoutASpeechServiceKeypadFiveBeepsOnceAndNothingWaits) {
    test::TempDir nowhere;
    const test::ScopedEnv address("SPEECHD_ADDRESS",
                                  "unix_socket:" + (nowhere / "speechd.sock").string());
    // As if speech-dispatcher were not installed: nothing can be started in its place.
    const test::ScopedEnv command("SPEECHD_CMD", (nowhere / "speech-dispatcher").string());
    StartPlayer();
    std::size_t after = PressFive();
    EXPECT_TRUE(player_.WaitForLine("beep", std::nullopt, after, 10s)) << "no error beep";
    after = PressFive();
    EXPECT_TRUE(player_.WaitForLine("beep", std::nullopt, after, 10s)) << "no error beep";
    // The player goes on answering its keys.
    const std::size_t from = player_.TraceSize();
    ASSERT_TRUE(player_.Xdotool({"key", "Right"}));
    EXPECT_TRUE(player_.WaitForLine("open", player_.Track(2), from, 10s));
    // Why, said once.
    int reasons = 0;
    for (const auto& line : player_.Trace()) reasons += line.event == "speech";
    EXPECT_EQ(reasons, 1);
}

}  // namespace
}  // namespace lumetra
