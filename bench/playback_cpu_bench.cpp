// What playing costs: the CPU time the real player spends on 30 s of a 192 kbit/s MP3 played
// through a PulseAudio server of the benchmark's own (a null sink), against gst-play-1.0 playing
// the same file to the same server in the same run. Both are measured from /proc over the same
// 30 s of playing, after a second of warm-up:
//   cpu player <seconds> gst-play <seconds>
//   ratio playback_cpu <player / gst-play>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KeyedPlayer.h"
#include "PulseServer.h"
#include "SoundFiles.h"
#include "TestSandbox.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWarmUp = 1s;
constexpr auto kMeasured = 30s;

// Seconds of CPU (user and system) the process `pid` has used so far; nullopt once it is gone.
std::optional<double> CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return std::nullopt;
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    if (values.size() < 13)
        return std::nullopt;
    // utime and stime are fields 14 and 15 of the whole line.
    const double ticks = std::stod(values[11]) + std::stod(values[12]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU `pid` uses over kMeasured, after kWarmUp.
std::optional<double> Measure(pid_t pid) {
    std::this_thread::sleep_for(kWarmUp);
    const auto before = CpuSeconds(pid);
    std::this_thread::sleep_for(kMeasured);
    const auto after = CpuSeconds(pid);
    if (!before || !after)
        return std::nullopt;
    return *after - *before;
}

// A 40 s stereo MP3 at 192 kbit/s of a chord with a slow tremolo: enough for the encoder to
// spend its bits as on music.
fs::path MakeMusic(const fs::path& folder) {
    constexpr std::uint32_t kRate = 44100;
    std::vector<std::int16_t> samples(kRate * 40);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double level = 0.5 + 0.5 * std::sin(2 * M_PI * 0.5 * t);
        samples[i] =
            static_cast<std::int16_t>(6000 * level *
                                      (std::sin(2 * M_PI * 220 * t) + std::sin(2 * M_PI * 277 * t) +
                                       std::sin(2 * M_PI * 330 * t)));
    }
    const fs::path wav = folder / "music.wav";
    const fs::path mp3 = folder / "music.mp3";
    lumetra::test::WriteFile(wav, lumetra::test::MonoWav(kRate, samples));
    const std::string lame =
        "lame --quiet -m j -b 192 '" + wav.string() + "' '" + mp3.string() + "'";
    if (std::system(lame.c_str()) != 0)
        return {};
    return mp3;
}

}  // namespace

int main() {
    lumetra::test::TempDir work;
    const fs::path music = MakeMusic(work.path());
    if (music.empty()) {
        std::fprintf(stderr, "playback_cpu: lame could not encode the music\n");
        return 1;
    }
    lumetra::test::PulseServer pulse;
    if (!pulse.Running()) {
        std::fprintf(stderr, "playback_cpu: the sound server did not start\n%s",
                     pulse.Log().c_str());
        return 1;
    }

    std::optional<double> player;
    {
        lumetra::test::KeyedPlayer keyed(music);
        if (!keyed.Start(
                "true", 60s,
                {{"LUMETRA_AUDIO_SINK", std::nullopt}, {"PULSE_SERVER", pulse.Address()}})) {
            std::fprintf(stderr, "playback_cpu: the player did not start playing\n");
            return 1;
        }
        player = Measure(keyed.Pid());
        keyed.Terminate();
        keyed.WaitExit(30s);
    }

    std::optional<double> reference;
    {
        const std::string server = "PULSE_SERVER=" + pulse.Address();
        std::vector<std::string> arguments = {
            "env",         server, "gst-play-1.0", "--no-interactive", "--audiosink=pulsesink",
            music.string()};
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, "env", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            std::fprintf(stderr, "playback_cpu: gst-play-1.0 cannot be started\n");
            return 1;
        }
        // env has replaced itself with gst-play-1.0 by the time the warm-up is over.
        reference = Measure(pid);
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    if (!player || !reference || *reference <= 0) {
        std::fprintf(stderr, "playback_cpu: a program ended before its measurement\n");
        return 1;
    }
    std::printf("cpu player %.3f gst-play %.3f\n", *player, *reference);
    std::printf("ratio playback_cpu %.3f\n", *player / *reference);
    return 0;
}
