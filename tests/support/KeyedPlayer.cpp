#include "KeyedPlayer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "ChildProcess.h"
#include "SoundFiles.h"
#include "common/Settings.h"
#include "platform/desktop/RunTool.h"
#include "platform/registry/Registry.h"
#include "platform/registry/SqliteRegistry.h"

namespace lumetra::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A quiet tone of `seconds` at 8 kHz: long enough that no track ends while a test steers it.
std::string ToneWav(int seconds) {
    constexpr std::uint32_t kRate = 8000;
    std::vector<std::int16_t> samples(kRate * static_cast<std::uint32_t>(seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(800 * std::sin(2 * M_PI * 330.0 * i / kRate));
    return MonoWav(kRate, samples);
}

void StoreSettings(std::string_view fileTypes = "wav") {
    platform::SqliteRegistry registry;
    const auto key = registry.OpenKeyForWrite(kSettingsKey);
    if (!key)
        return;
    const std::map<std::string_view, std::string_view> changed = {
        {"FileTypes", fileTypes}, {"notPlayWithSize", "0"}, {"doBeep", "1"}, {"AutoSave", "0"}};
    for (const SettingDef& setting : kSettings) {
        const auto own = changed.find(setting.name);
        if (setting.kind == SettingKind::Text) {
            std::string text(own != changed.end() ? own->second : setting.textDefault);
            text.push_back('\0');
            key->WriteValue(setting.name, platform::ValueType::Sz, text);
        } else {
            const bool on = own != changed.end() ? own->second == "1" : setting.boolDefault;
            key->WriteValue(setting.name, platform::ValueType::Dword,
                            std::string(on ? "\1\0\0\0" : "\0\0\0\0", 4));
        }
    }
}

}  // namespace

KeyedPlayer::KeyedPlayer(int tracks) : traceFile_(traceDir_ / "trace.log") {
    const std::string wav = ToneWav(90);
    for (int n = 1; n <= tracks; ++n) WriteFile(Track(n), wav);
    WriteFile(tray_ / "label", "KEYS");
    StoreSettings();
}

KeyedPlayer::KeyedPlayer(const fs::path& music) : traceFile_(traceDir_ / "trace.log") {
    fs::create_directories(tray_ / "disc");
    fs::copy_file(music, tray_ / "disc" / music.filename());
    WriteFile(tray_ / "label", "KEYS");
    firstTrack_ = (tray_ / "disc" / music.filename()).string();
    StoreSettings(music.extension().string().substr(1));
}

KeyedPlayer::KeyedPlayer(const std::vector<CdImageTrack>& image)
    : traceFile_(traceDir_ / "trace.log"), audioCd_(true) {
    WriteCdImage(tray_ / "disc.cue", image);
    StoreSettings();
}

KeyedPlayer::~KeyedPlayer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        WaitForExit(pid_, nullptr, 10s);
    }
}

std::string KeyedPlayer::Track(int n) const {
    return (tray_ / "disc" / ("track" + std::to_string(n) + ".wav")).string();
}

bool KeyedPlayer::Start(const std::string& powerOffCommand, std::chrono::milliseconds limit,
                        const std::map<std::string, std::optional<std::string>>& environment) {
    if (Display().empty())
        return false;
    const fs::path program = DistDir() / "Resource" / "Lumetra";
    std::map<std::string, std::optional<std::string>> env = {
        {"DISPLAY", Display()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"LUMETRA_AUDIO_SINK", "fakesink sync=true"},
        {"LUMETRA_TRACE", traceFile_.string()},
        {"LUMETRA_POWEROFF_COMMAND", powerOffCommand},
        {"LUMETRA_CDROM", tray_.path().string()},
    };
    for (const auto& [name, value] : environment) env[name] = value;
    pid_ = Fork([&] {
        for (const auto& [name, value] : env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        unsetenv("WAYLAND_DISPLAY");
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    if (!WaitForLine("keyboard", std::nullopt, 0, limit))
        return false;
    const bool opened =
        audioCd_ ? WaitForLine("open", "cdaudio", 0, limit) && WaitForLine("track", "1", 0, limit)
                 : WaitForLine("open", firstTrack_.empty() ? Track(1) : firstTrack_, 0, limit)
                       .has_value();
    return opened && WaitForLine("play", std::nullopt, 0, limit);
}

bool KeyedPlayer::Xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"env", "DISPLAY=" + Display(), "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::RunTool(argv, 30s).Succeeded();
}

bool KeyedPlayer::SetLayout(const std::string& layout) const {
    return platform::RunTool({"setxkbmap", "-display", Display(), layout}, 30s).Succeeded();
}

std::optional<std::size_t> KeyedPlayer::WaitForLine(const std::string& event,
                                                    const std::optional<std::string>& detail,
                                                    std::size_t from,
                                                    std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto lines = Trace();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].event == event && (!detail || lines[i].detail == *detail))
                return i;
        }
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

void KeyedPlayer::Terminate() const {
    if (pid_ > 0)
        kill(pid_, SIGTERM);
}

int KeyedPlayer::WaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0)
        return -1;
    const int code = WaitForExit(pid_, nullptr, limit);
    pid_ = -1;
    return code;
}

}  // namespace lumetra::test
