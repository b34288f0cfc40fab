#include "player/desktop/DesktopRemote.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/media/MediaDevice.h"
#include "platform/trace/Trace.h"
#include "player/cycle/ControlCycle.h"
#include "player/keys/KeyControl.h"
#include "player/logic/MainMedi.h"
#include "player/logic/NowPlaying.h"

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

bool IsEntry(const TMainMedi& engine, int index) {
    return index >= 0 && index < static_cast<int>(engine.FileList.size());
}

// Music plays: what the user hears as music, whatever the device happens to hold. A spoken prompt
// counts only when it interrupted music that starts again after it (not once the user stopped it,
// nor when nothing is left to play).
bool MusicPlays(const TMainMedi& engine) {
    if (!engine.Active || engine.Player.Mode() != MediaMode::Playing)
        return false;
    if (!engine.PromptLoaded)
        return true;
    return engine.IgnoreEnd && !engine.UserStopped && IsEntry(engine, engine.Current);
}

PlaybackStatus StatusOf(const TMainMedi& engine) {
    if (MusicPlays(engine))
        return PlaybackStatus::Playing;
    // Paused only while the paused music is what continues: once another track was chosen (Next
    // while paused, say), that one starts from its beginning, as after a stop.
    if (engine.Active && engine.Player.Mode() == MediaMode::Paused && engine.UserPaused)
        return PlaybackStatus::Paused;
    return PlaybackStatus::Stopped;
}

// The CD track the desktop shows: the one playing or paused (the device goes on to the next by
// itself), otherwise the one the next play starts with.
int CdTrack(const TMainMedi& engine) {
    const MediaMode mode = engine.Player.Mode();
    if (mode == MediaMode::Playing || mode == MediaMode::Paused)
        return engine.Player.Track();
    return engine.Player.StartPos();
}

// The music the device holds, when it is the current track's: where it stands in it.
std::optional<TMainMedi::MusicPlace> HeldTrack(const TMainMedi& engine, const DesktopTrack& track) {
    const auto held = engine.HeldMusic();
    if (!held || held->entry != track.number)
        return std::nullopt;
    return held;
}

std::optional<DesktopTrack> CurrentTrack(const TMainMedi& engine) {
    const auto now = DescribeNowPlaying(engine);
    if (!now)
        return std::nullopt;
    DesktopTrack track;
    // The track's place: its number on the CD, its index in the list.
    track.number = now->audioCd ? now->number : now->number - 1;
    track.audioCd = now->audioCd;
    track.path = now->path;
    track.title = now->tags.title;
    track.artist = now->tags.artist;
    track.album = now->tags.album;
    track.trackNumber = now->tags.trackNumber;
    return track;
}

// What the requests would do now, as the commands they become decide it.
void DescribeAbilities(const TMainMedi& engine, DesktopState& state) {
    if (!engine.Active)
        return;  // Play says "InsertDisk"; nothing else does anything
    if (engine.AudioCD) {
        const int track = CdTrack(engine);
        const bool tracks = engine.Player.Tracks() >= 1;
        state.canGoNext = tracks && track < engine.Player.Tracks();
        state.canGoPrevious = tracks && track > 1;
        state.canPlay = tracks;
        state.canPause = tracks;
        return;
    }
    // At the end of the list (after its last track has played) nothing is left to play, and
    // neither next nor previous moves: they only beep.
    const int count = static_cast<int>(engine.FileList.size());
    state.canGoNext = engine.Current + 1 < count;
    state.canGoPrevious = engine.Current > 0 && engine.Current < count;
    state.canPlay = state.status != PlaybackStatus::Stopped || IsEntry(engine, engine.Current);
    state.canPause = state.canPlay;
}

// Milliseconds of the device in the desktop's microseconds, held well within what the type can
// carry, so that the desktop's side may still add the time played since.
std::int64_t MicrosecondsOf(std::int64_t milliseconds) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 2000;
    return std::clamp<std::int64_t>(milliseconds, -kMost, kMost) * 1000;
}

// Why the track cannot be moved in now; nothing when it can.
const char* WhyNoSeek(const TMainMedi& engine, const DesktopState& state) {
    if (!state.track || state.status == PlaybackStatus::Stopped)
        return "nothing playing or paused to seek in";
    if (!HeldTrack(engine, *state.track))
        return "the track is not loaded yet";
    if (!engine.Player.CanSeek())
        return "this track cannot be moved in";
    return nullptr;
}

// Whether the device stands on `track` of the CD, loaded or not.
bool StandsOnCdTrack(const TMainMedi& engine, const DesktopTrack& track) {
    return track.audioCd && engine.Player.GetDeviceType() == platform::DeviceType::CdAudio &&
           engine.Player.Track() == track.number;
}

// The length of the track, once the device holds it and tells it; a CD track's from the moment
// the device stands on it, since the table of contents tells it before the sound is read.
std::optional<std::int64_t> LengthOf(const TMainMedi& engine, const DesktopTrack& track) {
    if (!HeldTrack(engine, track) && !StandsOnCdTrack(engine, track))
        return std::nullopt;
    const auto length = engine.Player.Length();
    if (!length)
        return std::nullopt;
    return MicrosecondsOf(*length);
}

// How far into `track` playing stands, in microseconds: while a prompt has the device, where the
// music was last heard; 0 before the track was heard at all.
std::int64_t PositionIn(const TMainMedi& engine, const DesktopTrack& track) {
    const auto heard = engine.LastHeardMusic();
    if (!heard || heard->entry != track.number)
        return 0;
    return MicrosecondsOf(heard->milliseconds);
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
    DescribeAbilities(*engine, state);
    state.loopPlaylist = engine->EndLessPlay;
    state.shuffle = engine->doRandomSort;
    state.volume = static_cast<double>(VolumeLevel(engine->Volume)) / kTopLevel;
    state.track = CurrentTrack(*engine);
    if (state.track) {
        state.track->lengthMicroseconds = LengthOf(*engine, *state.track);
        state.position = PositionIn(*engine, *state.track);
        state.canSeek = state.status != PlaybackStatus::Stopped &&
                        HeldTrack(*engine, *state.track) && engine->Player.CanSeek();
    }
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
    DesktopState state = DescribeForDesktop(engine_.get());
    state.seeks = seeks_;
    return state;
}

bool DesktopRemote::MoveTo(TMainMedi& engine, std::int64_t position) {
    const DesktopState state = DescribeForDesktop(&engine);
    if (const char* why = WhyNoSeek(engine, state)) {
        platform::Trace("ignored", std::string("desktop seek: ") + why);
        return false;
    }
    if (!engine.SeekTo(position / 1000))
        return false;
    ++seeks_;
    return true;
}

void DesktopRemote::Seek(std::int64_t offset) {
    WhenFree("Seek", [this, offset](TMainMedi& engine) {
        const DesktopState state = DescribeForDesktop(&engine);
        const auto position = state.position;
        if (const char* why = WhyNoSeek(engine, state)) {
            platform::Trace("ignored", std::string("desktop Seek: ") + why);
            return;
        }
        if (!position) {
            platform::Trace("ignored", "desktop Seek: where the track stands is not known");
            return;
        }
        // Compared before anything is added: an offset of any size neither wraps nor overflows.
        const std::int64_t from = std::max<std::int64_t>(0, *position);
        const auto length = state.track->lengthMicroseconds;
        if (length && offset > 0 && offset > *length - std::min(from, *length)) {
            // Beyond the end: as if the track had ended, the next one.
            Command(KeyCommand::NextTrack);
            return;
        }
        std::int64_t target = 0;
        if (offset < 0) {
            target = offset < -from ? 0 : from + offset;
        } else {
            target = offset > std::numeric_limits<std::int64_t>::max() - from
                         ? std::numeric_limits<std::int64_t>::max()
                         : from + offset;
        }
        MoveTo(engine, target);
    });
}

void DesktopRemote::SetPosition(const DesktopTrack& track, std::int64_t position) {
    WhenFree("SetPosition", [this, track, position](TMainMedi& engine) {
        const DesktopState state = DescribeForDesktop(&engine);
        const auto length = state.track ? state.track->lengthMicroseconds : std::nullopt;
        if (!state.track || state.track->number != track.number ||
            state.track->audioCd != track.audioCd || state.track->path != track.path) {
            platform::Trace("ignored", "desktop SetPosition: the track has changed");
            return;
        }
        if (position < 0 || (length && position > *length)) {
            platform::Trace("ignored", "desktop SetPosition: outside the track");
            return;
        }
        MoveTo(engine, position);
    });
}

void DesktopRemote::WhenFree(const char* request, std::function<void(TMainMedi&)> body) {
    cycle_.WhenIdle([this, request, body = std::move(body)] {
        TMainMedi* engine = engine_.get();
        if (engine == nullptr || keys_.Closing()) {
            platform::Trace("ignored",
                            std::string("desktop ") + request + ": the player is closing");
            return;
        }
        // One piece of engine work: the commands the request asks for run one after the other
        // when it ends, and the desktop is told once, about where they all led.
        ControlCycle::EngineCall work(cycle_);
        body(*engine);
    });
}

void DesktopRemote::Command(keys::KeyCommand command) {
    // Decided on the music, not on a prompt the device may be playing meanwhile.
    keys_.Request(command, -1, &MusicPlays);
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
            return Command(KeyCommand::NextTrack);
        case DesktopAction::Previous:
            return Command(KeyCommand::PreviousTrack);
        case DesktopAction::Play:
            if (status == PlaybackStatus::Playing)
                return nothing("already playing");
            return Command(status == PlaybackStatus::Paused ? KeyCommand::PauseOrContinue
                                                            : KeyCommand::PlayOrStop);
        case DesktopAction::Pause:
            if (status != PlaybackStatus::Playing)
                return nothing("nothing plays");
            return Command(KeyCommand::PauseOrContinue);
        case DesktopAction::PlayPause:
            return Command(status == PlaybackStatus::Stopped ? KeyCommand::PlayOrStop
                                                             : KeyCommand::PauseOrContinue);
        case DesktopAction::Stop:
            if (status == PlaybackStatus::Stopped)
                return nothing("already stopped");
            // No key stops a paused track: it continues, and the stop follows at once, so that
            // the next play starts the track from its beginning as after any stop.
            if (status == PlaybackStatus::Paused)
                Command(KeyCommand::PauseOrContinue);
            return Command(KeyCommand::PlayOrStop);
        case DesktopAction::Raise:
        case DesktopAction::Quit:
            break;
    }
}

void DesktopRemote::SetLoopPlaylist(bool on) {
    WhenFree("LoopStatus", [this, on](TMainMedi& engine) {
        if (engine.EndLessPlay != on)
            Command(KeyCommand::SwitchEndless);
    });
}

void DesktopRemote::SetShuffle(bool on) {
    WhenFree("Shuffle", [this, on](TMainMedi& engine) {
        if (engine.doRandomSort != on)
            Command(KeyCommand::SwitchRandomSort);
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
        for (int i = 0; i < std::abs(steps); ++i) Command(step);
    });
}

}  // namespace lumetra::player
