#include "player/desktop/DesktopRemote.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/media/MediaDevice.h"
#include "platform/trace/Trace.h"
#include "player/cycle/ControlCycle.h"
#include "player/keys/KeyControl.h"
#include "player/logic/MainMedi.h"

namespace lumetra::player {

namespace {

using keys::KeyCommand;
using platform::DesktopAction;
using platform::DesktopState;
using platform::DesktopTrack;
using platform::MediaMode;
using platform::PlaybackStatus;

// One volume level of a channel: sixteen levels from 0 to 0xFFFF.
constexpr std::uint32_t kChannelStep = 0x1111;
constexpr int kTopLevel = 15;

const char* ActionName(DesktopAction action) {
    switch (action) {
        case DesktopAction::Next:
            return "Next";
        case DesktopAction::Previous:
            return "Previous";
        case DesktopAction::Pause:
            return "Pause";
        case DesktopAction::PlayPause:
            return "PlayPause";
        case DesktopAction::Play:
            return "Play";
        case DesktopAction::Stop:
            return "Stop";
        case DesktopAction::Raise:
            return "Raise";
        case DesktopAction::Quit:
            return "Quit";
    }
    return "?";
}

PlaybackStatus StatusOf(const TMainMedi& engine) {
    if (!engine.Active)
        return PlaybackStatus::Stopped;
    switch (engine.Player.Mode()) {
        case MediaMode::Paused:
            return PlaybackStatus::Paused;
        case MediaMode::Playing:
            // A prompt heard while the user has stopped the music is no music playing: the music
            // does not come back when it ends.
            return engine.PromptLoaded && engine.UserStopped ? PlaybackStatus::Stopped
                                                             : PlaybackStatus::Playing;
        default:
            return PlaybackStatus::Stopped;
    }
}

std::optional<DesktopTrack> CurrentTrack(const TMainMedi& engine) {
    if (!engine.Active)
        return std::nullopt;
    DesktopTrack track;
    if (engine.AudioCD) {
        // The track the status line shows.
        track.number = engine.Player.StartPos();
        if (track.number < 1)
            return std::nullopt;
        track.audioCd = true;
        track.title = "Трек №" + std::to_string(track.number);
        track.album = engine.VolumeName;
        return track;
    }
    if (engine.Current < 0 || engine.Current >= static_cast<int>(engine.FileList.size()))
        return std::nullopt;
    track.number = engine.Current;
    track.path = engine.FileList[engine.Current];
    const std::filesystem::path file(track.path);
    track.title = file.stem().string();
    // A file in the disc's root has the disc for its album.
    const std::string folder = file.parent_path().string();
    if (folder == engine.CatalogueRoot && !engine.VolumeName.empty()) {
        track.album = engine.VolumeName;
    } else {
        track.album = file.parent_path().filename().string();
    }
    return track;
}

int VolumeLevel(std::uint32_t volume) {
    return static_cast<int>((volume & 0xFFFF) / kChannelStep);
}

}  // namespace

DesktopState DescribeForDesktop(const TMainMedi* engine) {
    DesktopState state;
    if (engine == nullptr)
        return state;
    state.status = StatusOf(*engine);
    state.canControl = engine->Active;
    state.loopPlaylist = engine->EndLessPlay;
    state.shuffle = engine->doRandomSort;
    state.volume = static_cast<double>(VolumeLevel(engine->Volume)) / kTopLevel;
    state.track = CurrentTrack(*engine);
    return state;
}

DesktopRemote::DesktopRemote(ControlCycle& cycle, const std::unique_ptr<TMainMedi>& engine,
                             keys::KeyControl& keys, WindowActions window)
    : cycle_(cycle), engine_(engine), keys_(keys), window_(std::move(window)) {
    cycle_.SetWorkEnded([this] {
        if (desktop_ != nullptr)
            desktop_->StateChanged();
    });
}

DesktopRemote::~DesktopRemote() {
    cycle_.SetWorkEnded(nullptr);
}

DesktopState DesktopRemote::State() const {
    return DescribeForDesktop(engine_.get());
}

void DesktopRemote::WhenFree(const char* request, std::function<void(TMainMedi&)> body) {
    cycle_.WhenIdle([this, request, body = std::move(body)] {
        TMainMedi* engine = engine_.get();
        if (engine == nullptr || keys_.Released()) {
            platform::Trace("ignored",
                            std::string("desktop ") + request + ": the player is closing");
            return;
        }
        body(*engine);
    });
}

void DesktopRemote::Act(DesktopAction action) {
    switch (action) {
        case DesktopAction::Raise:
            // The window only: no engine work, nothing to wait for.
            if (window_.raise)
                window_.raise();
            return;
        case DesktopAction::Quit:
            // The close path waits for running engine work by itself.
            if (window_.quit)
                window_.quit();
            return;
        default:
            WhenFree(ActionName(action),
                     [this, action](TMainMedi& engine) { RunAction(action, engine); });
    }
}

void DesktopRemote::RunAction(DesktopAction action, TMainMedi& engine) {
    const PlaybackStatus status = StatusOf(engine);
    const auto nothing = [&](const char* why) {
        platform::Trace("ignored", std::string("desktop ") + ActionName(action) + ": " + why);
    };
    switch (action) {
        case DesktopAction::Next:
            return keys_.Request(KeyCommand::NextTrack);
        case DesktopAction::Previous:
            return keys_.Request(KeyCommand::PreviousTrack);
        case DesktopAction::Play:
            if (status == PlaybackStatus::Playing)
                return nothing("already playing");
            return keys_.Request(status == PlaybackStatus::Paused ? KeyCommand::PauseOrContinue
                                                                  : KeyCommand::PlayOrStop);
        case DesktopAction::Pause:
            if (status != PlaybackStatus::Playing)
                return nothing("nothing plays");
            return keys_.Request(KeyCommand::PauseOrContinue);
        case DesktopAction::PlayPause:
            return keys_.Request(status == PlaybackStatus::Stopped ? KeyCommand::PlayOrStop
                                                                   : KeyCommand::PauseOrContinue);
        case DesktopAction::Stop:
            if (status == PlaybackStatus::Stopped)
                return nothing("already stopped");
            // No key stops a paused track: it continues, and the stop follows at once, so that
            // the next play starts the track from its beginning as after any stop.
            if (status == PlaybackStatus::Paused)
                keys_.Request(KeyCommand::PauseOrContinue);
            return keys_.Request(KeyCommand::PlayOrStop);
        case DesktopAction::Raise:
        case DesktopAction::Quit:
            break;
    }
}

void DesktopRemote::SetLoopPlaylist(bool on) {
    WhenFree("LoopStatus", [this, on](TMainMedi& engine) {
        if (engine.EndLessPlay != on)
            keys_.Request(KeyCommand::SwitchEndless);
    });
}

void DesktopRemote::SetShuffle(bool on) {
    WhenFree("Shuffle", [this, on](TMainMedi& engine) {
        if (engine.doRandomSort != on)
            keys_.Request(KeyCommand::SwitchRandomSort);
    });
}

void DesktopRemote::SetVolume(double volume) {
    if (std::isnan(volume)) {
        platform::Trace("ignored", "desktop Volume: not a number");
        return;
    }
    const int target = static_cast<int>(std::lround(std::clamp(volume, 0.0, 1.0) * kTopLevel));
    WhenFree("Volume", [this, target](TMainMedi& engine) {
        const int steps = target - VolumeLevel(engine.Volume);
        const KeyCommand step = steps > 0 ? KeyCommand::VolumeUp : KeyCommand::VolumeDown;
        for (int i = 0; i < std::abs(steps); ++i) keys_.Request(step);
    });
}

}  // namespace lumetra::player
