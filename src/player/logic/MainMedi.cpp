// The engine's disc handling and playback. The catalogue is in Catalogue.cpp, the settings copy
// in EngineSettings.cpp, the places in the music and the remembered ones in EnginePlaces.cpp.

#include "player/logic/MainMedi.h"

#include <algorithm>

#include <filesystem>
#include <limits>
#include <utility>

#include "platform/trace/Trace.h"

namespace lumetra::player {

using platform::DeviceType;
using platform::MediaMode;
using platform::NotifyValue;
using platform::Trace;

namespace {

constexpr std::uint32_t kVolumeStep = 0x11111111;
constexpr std::uint32_t kVolumeMax = 0xFFFFFFFF;

// A size limit in kilobytes as a byte count, in 64 bits so that no limit wraps around. A text
// that is not an integer (or too large for any file) gives 0, which switches the limit off.
std::int64_t KilobytesToBytes(std::string_view text) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() / 1024;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        return 0;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
        if (value > kLargest)
            return 0;
    }
    return (negative ? -value : value) * 1024;
}

void TraceError(std::string_view what, const std::exception& error) {
    Trace("error", std::string(what) + ": " + error.what());
}

}  // namespace

TMainMedi::TMainMedi(platform::MediaDevice& player, platform::DiscDrive& drive, EngineHost& host,
                     platform::Clock& clock, const platform::Collator& collator, PlayerUnit& unit)
    : Player(player), drive_(drive), host_(host), clock_(clock), collator_(collator), unit_(unit) {
    ClearMarks();
    ReadInstalledInfo();
    Player.SetNotifyHandler([this] { MediaPlayer1Notify(); });
}

TMainMedi::~TMainMedi() {
    try {
        RememberPlace();
    } catch (const std::exception& error) {
        TraceError("remembering the place", error);
    }
    abandoned_ = true;
    ListChanged();
    // The window lets go of the list before the list goes.
    host_.ClearTrackList();
    UserStopped = true;
    StopDevice(true);
    try {
        host_.ProcessPendingMessages();
    } catch (const std::exception& error) {
        TraceError("closing the engine", error);
    }
    Player.SetNotifyHandler(nullptr);
}

bool TMainMedi::IsValidEntry(int Index) const {
    return Index >= 0 && static_cast<std::size_t>(Index) < FileList.size();
}

// ---- Disc and activity ---------------------------------------------------------------------

void TMainMedi::CheckDisc() {
    // Before the drive is read: a disc taken out may take its music down with it.
    if (Active) {
        if (const auto held = HeldMusic())
            heard_ = held;
    }
    VolumeName.clear();
    FileSystemName.clear();
    const platform::VolumeInfo volume = drive_.ReadVolume();
    // After the read: a drive that combines a disc drive with removable drives is of the type of
    // the medium it offers now.
    const platform::DriveType type = drive_.Type();
    VolumeName = volume.label;
    FileSystemName = volume.fileSystem;
    const bool ready = !FileSystemName.empty();
    // A drive that is not ready leaves AudioCD as it was. A ready medium that is no CD (a USB
    // stick) is never an audio CD, whatever its label, and one that comes after an audio CD must
    // not be opened as one.
    if (ready)
        SetAudioCD(type == platform::DriveType::CdRom && VolumeName == kAudioCdLabel);
    SetDiscLoaded(ready);
}

void TMainMedi::SetAudioCD(bool Value) {
    if (Value == AudioCD)
        return;
    AudioCD = Value;
    if (Value) {
        Player.SetDeviceType(DeviceType::CdAudio);
        host_.ClearTrackList();
    } else {
        Player.SetDeviceType(DeviceType::Automatic);
    }
}

void TMainMedi::SetDiscLoaded(bool Value) {
    // Before the change test: the announcement comes at the first check that finds no disc.
    if (unit_.WasLoadDue && !Value)
        PlayPrompt("WasLoad", false);
    if (Value == DiscLoaded)
        return;
    DiscLoaded = Value;
    ClearMarks();
    if (Value) {
        unit_.WasLoadDue = false;
        UserStopped = false;
        UserPaused = false;
        heard_.reset();
        resumeAt_.reset();
        Trace("disc", VolumeName);
        if (AudioCD) {
            // A prompt since the last CD may have left the device with the automatic type while
            // AudioCD stayed set; the CD must open as the CD, not as the prompt file.
            Player.SetDeviceType(DeviceType::CdAudio);
            Player.SetStreamInfo(platform::StreamRole::Music, std::string(kCdTrackTitle));
            medium_ = IdentifyMedium();
            Player.SetStartPos(ResumeCd());
            Player.Open();
            SetActive(true);
        } else {
            UpgradePending = false;
            NewerUpdater.clear();
            UpdaterPath.clear();
            LoadTracks();
            // A disc without music, or one that armed an upgrade, stays silent; the status line
            // keeps what it showed.
            if (FileList.empty())
                return;
            medium_ = IdentifyMedium();
            SetCurrent(0);
            ResumeDataDisc();
            SetActive(true);
        }
    } else {
        RememberPlace();
        medium_.clear();
        resumeAt_.reset();
        heard_.reset();
        Trace("nodisc");
        ListChanged();
        host_.ClearTrackList();
        SetActive(false);
        FileList.clear();
        UpgradePending = false;
        NewerUpdater.clear();
        UpdaterPath.clear();
        DropChecks();
    }
    ShowStatus();
}

void TMainMedi::SetActive(bool Value) {
    if (Value == Active)
        return;
    Active = Value;
    if (!Value) {
        StopDevice(false);
        return;
    }
    if (!AutoPlay)
        return;  // active but silent until a key starts playback
    if (AudioCD) {
        Play();
    } else if (StartFrom(Current, true, {.deactivate = true}) == StartResult::NoneStarted) {
        Active = false;
    }
}

void TMainMedi::SetAutoPlay(bool Value) {
    if (Value == AutoPlay)
        return;
    AutoPlay = Value;
    if (Value && Active)
        Play();
}

void TMainMedi::SetRemovableDrives(bool Value) {
    if (Value == RemovableDrives)
        return;
    RemovableDrives = Value;
    drive_.WatchRemovableDrives(Value);
}

void TMainMedi::SetCurrent(int Index) {
    if (Index == Current)
        return;
    Current = Index < 0 ? 0 : Index;
    if (UserPaused && Active) {
        // The next resume key starts the newly chosen file instead of continuing the paused one.
        UserPaused = false;
        UserStopped = true;
    }
}

// ---- Playback ------------------------------------------------------------------------------

bool TMainMedi::PlayFrom(int Index, bool Forward) {
    return StartFrom(Index, Forward) == StartResult::Started;
}

void TMainMedi::RestartFrom(int Index, bool Forward) {
    const StartResult result = StartFrom(Index, Forward, {.deactivate = true});
    if (result != StartResult::Interrupted)
        SetActive(result == StartResult::Started);
}

TMainMedi::StartResult TMainMedi::StartFrom(int Index, bool Forward, IfNoneStarts IfNone) {
    if (!Active)
        return StartResult::NoneStarted;
    if (abandoned_)
        return StartResult::Interrupted;
    // A start supersedes any start that runs outside this one's pumps.
    ListChanged();
    StartRule rule;
    rule.forward = Forward;
    rule.generation = generation_;
    rule.minBytes = KilobytesToBytes(SizeLess);
    rule.maxBytes = KilobytesToBytes(SizeMore);
    rule.ifNone = IfNone;
    // The list cannot change under the loop: TryEntry reports any change as Interrupted.
    const int count = static_cast<int>(FileList.size());
    if (Forward) {
        for (int i = Index < 0 ? 0 : Index; i < count; ++i) {
            if (const StartResult result = TryEntry(i, rule); result != StartResult::NoneStarted) {
                return result;
            }
        }
    } else if (IsValidEntry(Index)) {
        for (int i = Index; i >= 0; --i) {
            if (const StartResult result = TryEntry(i, rule); result != StartResult::NoneStarted) {
                return result;
            }
        }
    }
    return StartResult::NoneStarted;
}

TMainMedi::StartResult TMainMedi::TryEntry(int Index, const StartRule& Rule) {
    // A copy: a handler inside the pumps below may empty the list.
    const std::string path = FileList[Index];
    if (!IsPlayable(path, Rule.minBytes, Rule.maxBytes))
        return StartResult::NoneStarted;
    const std::uint64_t generation = Rule.generation;
    try {
        StopDevice(true);
        host_.ProcessPendingMessages();
        if (generation_ != generation)
            return StartResult::Interrupted;
        Player.SetFileName(path);
        Player.SetDeviceType(DeviceType::Automatic);
        // The sound server shows the file by the name it has on the disc.
        Player.SetStreamInfo(platform::StreamRole::Music,
                             std::filesystem::path(path).stem().string());
        PromptLoaded = false;
        Player.Open();
        // A resumed medium's first start goes to where it stopped, if this is that entry.
        const std::int64_t from = StartingPoint(Index);
        Play();
        host_.ProcessPendingMessages();
        // What a nested handler started or released stays as it left it.
        if (generation_ != generation)
            return StartResult::Interrupted;
        if (Player.Mode() == MediaMode::NotReady) {
            // The device found out meanwhile that it cannot decode the file, and closed it: as if
            // its Open had failed. Its Failure is stale once the next entry is tried.
            Trace("error", "skip " + path + ": the device could not decode it");
            return StartResult::NoneStarted;
        }
        // Only now: the notifications of the stop above have been delivered and ignored.
        IgnoreEnd = false;
        SetCurrent(Index);
        heard_ = MusicPlace{Index, from};
        // The device may still refuse it (MediaPlayer1Notify).
        opening_ = OpeningEntry{Index, path, Rule};
        ShowStatus();
        return StartResult::Started;
    } catch (const std::exception& error) {
        // Most often a file the device cannot open; the next entry is tried.
        TraceError("skip " + path, error);
        return generation_ == generation ? StartResult::NoneStarted : StartResult::Interrupted;
    }
}

void TMainMedi::ChooseEntry(int Index) {
    if (!Active || AudioCD || !IsValidEntry(Index))
        return;
    // The row clicked wins over a start that this click runs inside of.
    ListChanged();
    if (Player.Mode() == MediaMode::Playing) {
        IgnoreEnd = true;
        StopDevice(false);
        SetCurrent(Index);
        RestartFrom(Current, true);
    } else {
        SetCurrent(Index);
        ShowStatus();
        Signal();
    }
}

bool TMainMedi::ProcessPendingMessages() {
    const std::uint64_t generation = generation_;
    host_.ProcessPendingMessages();
    return generation_ == generation;
}

void TMainMedi::Abandon() {
    abandoned_ = true;
    ListChanged();
}

void TMainMedi::Play() {
    Player.Play();
    if (AudioCD && resumeAt_) {
        // The first play of a resumed CD: to where it stopped in its track.
        const std::int64_t from = StartingPoint(Player.StartPos());
        heard_ = MusicPlace{Player.StartPos(), from};
    }
    ShowStatus();
}

void TMainMedi::StopDevice(bool Force) {
    if (PromptLoaded && !Force)
        return;  // an ordinary stop never cuts a prompt off
    // A refusal of what the device held is no longer the engine's business.
    opening_.reset();
    try {
        if (Player.Mode() == MediaMode::Playing)
            Player.Stop();
        Player.Close();
    } catch (const std::exception& error) {
        TraceError("stopping the device", error);
    }
}

bool TMainMedi::PlayPrompt(const std::string& Name, bool BeepOnFail) {
    unit_.WasLoadDue = false;
    const std::filesystem::path file = unit_.SoundsDir / (Name + ".mp3");
    std::error_code ignored;
    if ((Active && AudioCD) || !doMessage || !std::filesystem::is_regular_file(file, ignored)) {
        if (BeepOnFail)
            Signal();
        return false;
    }
    // The interrupted music starts again when the prompt ends.
    if (Player.Mode() == MediaMode::Playing)
        IgnoreEnd = true;
    StopDevice(true);
    Player.SetFileName(file.string());
    // Always the automatic type: after an audio CD the device may still have the CD type, and
    // the prompt would open the CD instead of its file.
    Player.SetDeviceType(DeviceType::Automatic);
    Player.SetStreamInfo(platform::StreamRole::Event, Name);
    PromptLoaded = true;
    try {
        Player.Open();
        Play();
    } catch (const std::exception& error) {
        TraceError("prompt " + Name, error);
        if (BeepOnFail)
            Signal();
        return false;
    }
    Trace("prompt", Name);
    return true;
}

void TMainMedi::JumpFolder(bool Forward) {
    if (!Active || AudioCD || !IsValidEntry(Current))
        return;
    const int target = Forward ? NextFolderStart(Current) : PrevFolderStart(Current);
    if (target == -1)
        return;
    if (Player.Mode() == MediaMode::Playing) {
        IgnoreEnd = true;
        StopDevice(true);
        SetCurrent(target);
        RestartFrom(Current, true);
    } else {
        SetCurrent(target);
        ShowStatus();
        Signal();
    }
}

void TMainMedi::ShowStatus() {
    std::string text;
    try {
        if (!Active) {
            text = kNoDiscStatus;
        } else if (AudioCD) {
            const int tracks = Player.Tracks();
            if (tracks <= 0)
                return;
            text = "Текущий трек: Трек №" + std::to_string(Player.StartPos()) + "\\" +
                   std::to_string(tracks);
        } else if (IsValidEntry(Current)) {
            text = "Текущий файл: Файл №" + std::to_string(Current + 1) + "\\" +
                   std::to_string(FileList.size()) + "   " + FileList[Current];
        } else {
            return;
        }
    } catch (const std::exception& error) {
        TraceError("reading the device for the status", error);
        text.clear();
    }
    host_.SetStatus(text);
    if (shownStatus_ != text) {
        Trace("status", text);
        shownStatus_ = text;
    }
}

void TMainMedi::SetVolume(std::int64_t Value) {
    if (Value == Volume)
        return;
    if (Value > Volume) {
        Volume = Volume > kVolumeMax - kVolumeStep ? kVolumeMax : Volume + kVolumeStep;
    } else {
        Volume = Volume < kVolumeStep ? 0 : Volume - kVolumeStep;
    }
    Player.SetVolume(Volume);
}

void TMainMedi::Signal() {
    if (doBeep)
        Player.Beep();
}

void TMainMedi::ClearMarks() {
    Marks.fill(-1);
}

void TMainMedi::MediaPlayer1Notify() {
    const NotifyValue notify = Player.LastNotifyValue();
    if (AudioCD) {
        // The device moves from track to track itself; only the end of the disc matters here.
        if (Player.Mode() == MediaMode::Stopped && !UserStopped && Active && EndLessPlay &&
            Player.Tracks() == Player.StartPos()) {
            Player.Close();
            Player.SetStartPos(1);
            Player.Open();
            Play();
        }
        return;
    }
    if (IgnoreEnd && PromptLoaded) {
        // A prompt that interrupted music has ended: the music starts again from its beginning.
        if (notify == NotifyValue::Successful && Active && !UserStopped)
            PlayFrom(Current, true);
        return;
    }
    if (IgnoreEnd || UserStopped || !Active)
        return;
    if (notify == NotifyValue::Failure) {
        SkipRefusedEntry();
        return;
    }
    if (notify != NotifyValue::Successful)
        return;
    // A file (or a prompt played while nothing played) has ended: on to the next one.
    IgnoreEnd = true;
    SetCurrent(Current + 1);
    if (!IsValidEntry(Current) && EndLessPlay)
        SetCurrent(0);
    // Nothing more to play leaves the engine active and idle, Current possibly past the end.
    PlayFrom(Current, true);
}

void TMainMedi::SkipRefusedEntry() {
    const std::optional<OpeningEntry> refused = std::exchange(opening_, std::nullopt);
    // Only the file the start opened, and only once the device has closed it: a Failure while it
    // played leaves it open, and any other file has replaced it since.
    if (!refused || PromptLoaded || Player.Mode() != MediaMode::NotReady ||
        Player.FileName() != refused->path) {
        return;
    }
    Trace("error", "skip " + refused->path + ": the device could not decode it");
    // As after an end: the stop of what follows must not move on again.
    IgnoreEnd = true;
    const bool forward = refused->rule.forward;
    const IfNoneStarts ifNone = refused->rule.ifNone;
    if (StartFrom(refused->index + (forward ? 1 : -1), forward, ifNone) !=
        StartResult::NoneStarted) {
        return;
    }
    // Nothing from there on: what the start's caller does when a start finds nothing.
    if (ifNone.restart >= 0) {
        SetCurrent(ifNone.restart);
        RestartFrom(Current, forward);
    } else if (ifNone.deactivate) {
        SetActive(false);
        ShowStatus();
    }
}

}  // namespace lumetra::player
