// The actions of the keypad commands on the engine, in file mode and in audio-CD mode.

#include "player/keys/KeyCommands.h"

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "platform/media/MediaDevice.h"
#include "platform/trace/Trace.h"
#include "player/cycle/ControlCycle.h"
#include "player/logic/MainMedi.h"
#include "player/logic/NowPlaying.h"

namespace lumetra::player::keys {

namespace {

constexpr std::array<std::pair<KeyCommand, std::string_view>, 26> kNames{{
    {KeyCommand::PowerOff, "PowerOff"},
    {KeyCommand::VolumeUp, "VolumeUp"},
    {KeyCommand::VolumeDown, "VolumeDown"},
    {KeyCommand::NextTrack, "NextTrack"},
    {KeyCommand::PreviousTrack, "PreviousTrack"},
    {KeyCommand::FirstTrack, "FirstTrack"},
    {KeyCommand::LastTrack, "LastTrack"},
    {KeyCommand::PreviousFolder, "PreviousFolder"},
    {KeyCommand::NextFolder, "NextFolder"},
    {KeyCommand::PauseOrContinue, "PauseOrContinue"},
    {KeyCommand::PlayOrStop, "PlayOrStop"},
    {KeyCommand::Shuffle, "Shuffle"},
    {KeyCommand::Sort, "Sort"},
    {KeyCommand::SwitchBeeps, "SwitchBeeps"},
    {KeyCommand::SwitchPrompts, "SwitchPrompts"},
    {KeyCommand::UpgradeNow, "UpgradeNow"},
    {KeyCommand::SwitchTypeFilter, "SwitchTypeFilter"},
    {KeyCommand::SwitchSizeFilter, "SwitchSizeFilter"},
    {KeyCommand::SwitchEndless, "SwitchEndless"},
    {KeyCommand::SwitchRandomSort, "SwitchRandomSort"},
    {KeyCommand::KeepPosition, "KeepPosition"},
    {KeyCommand::SwitchAutoPlay, "SwitchAutoPlay"},
    {KeyCommand::SwitchAutoSave, "SwitchAutoSave"},
    {KeyCommand::SwitchAutoUpgrade, "SwitchAutoUpgrade"},
    {KeyCommand::ReturnToPosition, "ReturnToPosition"},
    {KeyCommand::SayWhatPlays, "SayWhatPlays"},
}};

constexpr std::uint32_t kVolumeMax = 0xFFFFFFFF;

// The commands themselves. `playing` is the device's mode when the keys were read; an audio CD
// is steered through the device, a data disc through the engine's catalogue.
class Commands {
  public:
    Commands(TMainMedi& engine, CommandContext& context, bool playing)
        : e_(engine), device_(engine.Player), context_(context), playing_(playing) {}

    void Run(KeyCommand command, int digit);

  private:
    int Count() const { return static_cast<int>(e_.FileList.size()); }
    // The device holds a music file (not a prompt, not nothing).
    bool HoldsMusic() const {
        return device_.Mode() != platform::MediaMode::NotReady && !e_.PromptLoaded;
    }
    void SignalUnlessPlaying() {
        if (!playing_)
            e_.Signal();
    }
    // Plays the CD from track `track` when it was playing; otherwise it starts there next time.
    void MoveCdTo(int track);
    void RestartAt(int index, bool forward);
    // While playing: plays the entry `step` away, searching on in that direction.
    void PlayNeighbour(int step);
    void Reorder(bool shuffle);
    void Switch(bool& setting, const char* onPrompt, const char* offPrompt);

    void PowerOff();
    // After a refused power-off: the music the engine held plays again.
    void PlayOnAfterRefusal(bool wasActive, int cdTrack);
    void NextTrack();
    void PreviousTrack();
    void FirstTrack();
    void LastTrack();
    void PauseOrContinue();
    void PlayOrStop();
    void SwitchPrompts();
    void SwitchRandomSort();
    void SwitchAutoPlay();
    void KeepPosition(int digit);
    void ReturnToPosition(int digit);

    TMainMedi& e_;
    platform::MediaDevice& device_;
    CommandContext& context_;
    bool playing_;
};

void Commands::Run(KeyCommand command, int digit) {
    switch (command) {
        case KeyCommand::PowerOff:
            return PowerOff();
        case KeyCommand::VolumeUp:
            // One step up, computed beyond 32 bits so the engine sees the direction.
            if (e_.Volume < kVolumeMax)
                e_.SetVolume(std::int64_t{e_.Volume} + 1);
            return;
        case KeyCommand::VolumeDown:
            if (e_.Volume > 0)
                e_.SetVolume(std::int64_t{e_.Volume} - 1);
            return;
        case KeyCommand::NextTrack:
            return NextTrack();
        case KeyCommand::PreviousTrack:
            return PreviousTrack();
        case KeyCommand::FirstTrack:
            return FirstTrack();
        case KeyCommand::LastTrack:
            return LastTrack();
        case KeyCommand::PreviousFolder:
            return e_.JumpFolder(false);
        case KeyCommand::NextFolder:
            return e_.JumpFolder(true);
        case KeyCommand::PauseOrContinue:
            return PauseOrContinue();
        case KeyCommand::PlayOrStop:
            return PlayOrStop();
        case KeyCommand::Shuffle:
            return Reorder(true);
        case KeyCommand::Sort:
            return Reorder(false);
        case KeyCommand::SwitchBeeps:
            return Switch(e_.doBeep, "SoundOn", "SoundOff");
        case KeyCommand::SwitchPrompts:
            return SwitchPrompts();
        case KeyCommand::UpgradeNow:
            // The next tick hands over to the updater (or says it cannot).
            context_.unit.UpgradeRequest = std::string(kForcedUpgradeRequest);
            e_.UpgradePending = true;
            return;
        case KeyCommand::SwitchTypeFilter:
            return Switch(e_.notPlayWithType, "doTypeOn", "doTypeOff");
        case KeyCommand::SwitchSizeFilter:
            return Switch(e_.notPlayWithSize, "doSizeOn", "doSizeOff");
        case KeyCommand::SwitchEndless:
            return Switch(e_.EndLessPlay, "EdlPlayOn", "EdlPlayOff");
        case KeyCommand::SwitchRandomSort:
            return SwitchRandomSort();
        case KeyCommand::KeepPosition:
            return KeepPosition(digit);
        case KeyCommand::SwitchAutoPlay:
            return SwitchAutoPlay();
        case KeyCommand::SwitchAutoSave:
            return Switch(e_.AutoSave, "AutoSaveOn", "AutoSaveOff");
        case KeyCommand::SwitchAutoUpgrade:
            return Switch(e_.AutoUpgrade, "AutoUpdOn", "AutoUpdOff");
        case KeyCommand::ReturnToPosition:
            return ReturnToPosition(digit);
        case KeyCommand::SayWhatPlays:
            if (context_.announcer != nullptr)
                return context_.announcer->SayWhatPlays(e_);
            platform::Trace("speech", "no speech service: nothing can be said");
            return device_.Beep();
    }
}

void Commands::PowerOff() {
    // A refusal is never announced as a switch-off: the system is asked first.
    if (!context_.window.MayPowerOff()) {
        platform::Trace("error", "power-off refused: the player plays on");
        // The plain beep, whatever doBeep says: the user pressed Esc and must hear an answer.
        device_.Beep();
        return;
    }
    context_.window.StopTicks();
    const bool wasActive = e_.Active;
    const int cdTrack = device_.Track();
    // Where the music stands now, before the prompt takes the device.
    e_.RememberPlace();
    e_.SetActive(false);
    e_.StopDevice(true);
    if (e_.PlayPrompt("TernOff", true)) {
        // So that the prompt is heard to its end before the computer goes off.
        context_.clock.Sleep(kPowerOffPromptMilliseconds);
    }
    if (!context_.window.SwitchOff()) {
        platform::Trace("error", "power-off refused: the player plays on");
        device_.Beep();
        PlayOnAfterRefusal(wasActive, cdTrack);
        context_.window.RestartTicks();
        return;
    }
    context_.window.RequestPowerOff();
    context_.window.ProcessPendingMessages();
    context_.window.PostEndSession();
}

void Commands::PlayOnAfterRefusal(bool wasActive, int cdTrack) {
    if (!wasActive)
        return;
    try {
        e_.StopDevice(true);
        if (e_.AudioCD) {
            // The prompt took the device: the CD is opened again where it was.
            device_.SetDeviceType(platform::DeviceType::CdAudio);
            device_.SetStartPos(cdTrack > 0 ? cdTrack : 1);
            device_.Open();
        }
        e_.SetActive(true);
    } catch (const std::exception& error) {
        platform::Trace("error",
                        std::string("playing on after the refused power-off: ") + error.what());
    }
}

void Commands::MoveCdTo(int track) {
    device_.Stop();
    device_.SetStartPos(track);
    if (playing_)
        e_.Play();
}

void Commands::RestartAt(int index, bool forward) {
    e_.IgnoreEnd = true;
    e_.StopDevice(false);
    e_.SetCurrent(index);
    e_.RestartFrom(e_.Current, forward);
}

void Commands::PlayNeighbour(int step) {
    const bool forward = step > 0;
    const int old = e_.Current;
    e_.IgnoreEnd = true;
    e_.StopDevice(false);
    e_.SetCurrent(e_.Current + step);
    // Nothing playable that way: the current track starts again from its beginning. A handler
    // that ran inside the start has taken over instead: left as it is.
    if (e_.StartFrom(e_.Current, forward, {.restart = old}) ==
        TMainMedi::StartResult::NoneStarted) {
        e_.SetCurrent(old);
        e_.RestartFrom(e_.Current, forward);
    }
}

void Commands::NextTrack() {
    if (e_.AudioCD) {
        SignalUnlessPlaying();
        device_.Next();
        e_.ShowStatus();
    } else if (playing_) {
        PlayNeighbour(+1);
    } else {
        if (e_.Current + 1 < Count()) {
            e_.SetCurrent(e_.Current + 1);
            e_.ShowStatus();
        }
        e_.Signal();
    }
}

void Commands::PreviousTrack() {
    if (e_.AudioCD) {
        SignalUnlessPlaying();
        if (device_.Tracks() < 1)
            return;
        if (device_.StartPos() > 1) {
            MoveCdTo(device_.StartPos() - 1);
        } else {
            device_.Previous();
            e_.ShowStatus();
        }
    } else if (playing_) {
        PlayNeighbour(-1);
    } else {
        if (e_.Current > 0 && e_.Current < Count()) {
            e_.SetCurrent(e_.Current - 1);
            e_.ShowStatus();
        }
        e_.Signal();
    }
}

void Commands::FirstTrack() {
    if (e_.AudioCD) {
        SignalUnlessPlaying();
        if (device_.Tracks() >= 1)
            MoveCdTo(1);
    } else if (playing_) {
        RestartAt(0, true);
    } else {
        if (Count() > 0) {
            e_.SetCurrent(0);
            e_.ShowStatus();
        }
        e_.Signal();
    }
}

void Commands::LastTrack() {
    if (e_.AudioCD) {
        SignalUnlessPlaying();
        if (device_.Tracks() >= 1)
            MoveCdTo(device_.Tracks());
    } else if (playing_) {
        // The last playable file starts.
        e_.IgnoreEnd = true;
        e_.StopDevice(false);
        e_.SetCurrent(Count() - 1);
        e_.RestartFrom(e_.Current, false);
    } else {
        e_.SetCurrent(Count() - 1);
        e_.ShowStatus();
        e_.Signal();
    }
}

void Commands::PauseOrContinue() {
    if (playing_) {
        if (!e_.AudioCD)
            e_.IgnoreEnd = true;
        e_.UserPaused = true;
        e_.UserStopped = true;
        device_.Pause();
    } else if (!e_.AudioCD && ((e_.UserStopped && !e_.UserPaused) || !HoldsMusic())) {
        // Stopped with Enter, a paused file replaced by another choice, or no music in the device
        // to continue (none played yet, or a prompt took the paused file's place): the current
        // file starts from its beginning.
        e_.StopDevice(true);
        e_.IgnoreEnd = false;
        e_.UserStopped = false;
        e_.UserPaused = false;
        e_.PlayFrom(e_.Current, true);
    } else {
        // Continues a paused file or CD where it stopped.
        e_.UserStopped = false;
        e_.UserPaused = false;
        e_.Play();
        if (!e_.AudioCD) {
            const std::uint64_t generation = e_.Generation();
            context_.window.ProcessPendingMessages();
            // A handler that ran meanwhile and changed the engine's world keeps what it set.
            if (e_.Generation() == generation)
                e_.IgnoreEnd = false;
        }
    }
}

void Commands::PlayOrStop() {
    if (!e_.Active) {
        e_.PlayPrompt("InsertDisk", true);
    } else if (e_.AudioCD && playing_) {
        // The next play starts again at the beginning of this track.
        e_.UserStopped = true;
        device_.Stop();
        const int position = device_.StartPos();
        device_.Close();
        device_.Open();
        device_.SetStartPos(position);
    } else if (e_.AudioCD) {
        e_.UserStopped = false;
        e_.UserPaused = false;
        e_.Play();
    } else if (playing_) {
        e_.IgnoreEnd = true;
        e_.UserStopped = true;
        device_.Stop();
    } else {
        // The current file always starts from its beginning.
        if (e_.UserPaused)
            e_.StopDevice(true);
        e_.IgnoreEnd = false;
        e_.UserStopped = false;
        e_.UserPaused = false;
        e_.PlayFrom(e_.Current, true);
    }
}

void Commands::Reorder(bool shuffle) {
    const auto reorder = [&] {
        if (shuffle) {
            e_.ShuffleTracks(e_.FileList);
        } else {
            e_.SortTracks();
        }
        e_.ShowList();
    };
    if (playing_) {
        e_.IgnoreEnd = true;
        e_.StopDevice(false);
        e_.SetCurrent(0);
        reorder();
        e_.RestartFrom(e_.Current, true);
    } else if (Count() > 0) {
        e_.SetCurrent(0);
        reorder();
        e_.ShowStatus();
    }
}

void Commands::Switch(bool& setting, const char* onPrompt, const char* offPrompt) {
    setting = !setting;
    e_.PlayPrompt(setting ? onPrompt : offPrompt, true);
}

void Commands::SwitchPrompts() {
    // Both prompts are heard: "SpeaksOff" while prompts are still on, "SpeaksOn" once they are.
    if (e_.doMessage) {
        e_.PlayPrompt("SpeaksOff", true);
        e_.doMessage = false;
    } else {
        e_.doMessage = true;
        e_.PlayPrompt("SpeaksOn", true);
    }
}

void Commands::SwitchRandomSort() {
    e_.doRandomSort = !e_.doRandomSort;
    if (e_.Active && !e_.AudioCD)
        Reorder(e_.doRandomSort);
    e_.PlayPrompt(e_.doRandomSort ? "RandSortOn" : "RandSortOff", true);
}

void Commands::SwitchAutoPlay() {
    try {
        e_.SetAutoPlay(!e_.AutoPlay);
    } catch (const platform::MediaError& error) {
        // Switched on over a device that holds nothing: AutoPlay is on all the same, and the
        // user still hears that it is.
        platform::Trace("error", std::string("AutoPlay: ") + error.what());
    }
    e_.PlayPrompt(e_.AutoPlay ? "AutoPlayOn" : "AutoPlayOff", true);
}

void Commands::KeepPosition(int digit) {
    if (digit < 0 || digit > 9)
        return;
    SignalUnlessPlaying();
    e_.Marks[digit] = e_.AudioCD ? device_.StartPos() : e_.Current;
}

void Commands::ReturnToPosition(int digit) {
    if (digit < 0 || digit > 9)
        return;
    const int mark = e_.Marks[digit];
    if (e_.AudioCD) {
        if (mark > 0 && mark <= device_.Tracks()) {
            SignalUnlessPlaying();
            MoveCdTo(mark);
        }
    } else if (mark >= 0 && mark < Count()) {
        if (playing_) {
            RestartAt(mark, true);
        } else {
            e_.SetCurrent(mark);
            e_.ShowStatus();
            e_.Signal();
        }
    }
}

}  // namespace

std::string_view CommandName(KeyCommand command) {
    for (const auto& [known, name] : kNames) {
        if (known == command)
            return name;
    }
    return "unknown";
}

std::optional<KeyCommand> CommandByName(std::string_view name) {
    for (const auto& [command, known] : kNames) {
        if (known == name)
            return command;
    }
    return std::nullopt;
}

bool CanCarryOut(KeyCommand command, const TMainMedi& engine, int digit) {
    switch (command) {
        case KeyCommand::NextTrack:
        case KeyCommand::PreviousTrack:
        case KeyCommand::FirstTrack:
        case KeyCommand::LastTrack:
        case KeyCommand::PreviousFolder:
        case KeyCommand::NextFolder:
        case KeyCommand::PauseOrContinue:
            return engine.Active;
        case KeyCommand::Shuffle:
        case KeyCommand::Sort:
            return engine.Active && !engine.AudioCD;
        case KeyCommand::KeepPosition:
        case KeyCommand::ReturnToPosition:
            return digit >= 0 && digit <= 9;
        default:
            return true;
    }
}

void CarryOut(KeyCommand command, TMainMedi& engine, CommandContext& context, bool playing,
              int digit) {
    std::string line(CommandName(command));
    if (command == KeyCommand::KeepPosition || command == KeyCommand::ReturnToPosition)
        line += " " + std::to_string(digit);
    platform::Trace("command", line);
    Commands(engine, context, playing).Run(command, digit);
}

}  // namespace lumetra::player::keys
