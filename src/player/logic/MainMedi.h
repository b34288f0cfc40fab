#pragma once
// The player's media engine: the track catalogue of the disc in the drive, playback through the
// one media device (music files, the audio CD, spoken prompts), the status line, the volume and
// the bookmarks. One instance lives as long as the main window; everything runs on the GUI
// thread. The control tick drives it through CheckDisc, the keys through the operations and
// fields below, the device through MediaPlayer1Notify.
//
// Setters do nothing when the new value equals the current one and run their side effects only
// on a change. The fields are public because the window, the control tick and the keys read and
// set them directly; `AutoPlay`, `FileTypes` and `NotFileTypes` are changed only through their
// setters.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Identities.h"
#include "common/Manifest.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "platform/clock/Clock.h"
#include "platform/drive/Drive.h"
#include "platform/files/OpenFile.h"
#include "platform/media/MediaDevice.h"
#include "platform/text/Collator.h"
#include "player/logic/DistributionChecks.h"
#include "player/logic/EngineHost.h"
#include "player/logic/PlayerUnit.h"
#include "player/logic/ResumePlaces.h"

namespace lumetra::player {

// The folders a catalogue build still has to list, head first: breadth first over the disc.
using FolderQueue = std::deque<std::string>;

// One entry of a listed folder, as the scan files it.
struct FolderEntry {
    enum class Kind { File, Folder };
    std::string_view Name;
    Kind Type = Kind::File;
};

// The label by which a disc is an audio CD (exactly, letter case included).
inline constexpr std::string_view kAudioCdLabel = "Audio CD";
// The file name of the product's updater on a disc (ASCII case ignored).
inline constexpr std::string_view kUpdaterName = "Velmo";
// What a track of an audio CD is called, before its number ("Трек №3").
inline constexpr std::string_view kCdTrackTitle = "Трек №";
// The status line while the engine is inactive.
inline constexpr std::string_view kNoDiscStatus = "Диск с музыкой не найден или не готов";

// An entry's path below the disc's mount point `root` ("Album 2/02 Fourth.mp3"); the path as it
// is when it lies elsewhere or `root` is empty.
std::string_view EntryBelowRoot(std::string_view path, std::string_view root);

// What follows a start (TMainMedi::StartFrom) that found nothing playable only once the device
// refused its file late: by default nothing (the engine stays active and idle).
struct IfNoneStarts {
    bool deactivate = false;  // the engine becomes inactive, as RestartFrom makes it
    int restart = -1;         // an entry: it starts again (RestartFrom), as a key's step does
};

class TMainMedi final : public SettingsCopy {
  public:
    // Takes its collaborators by reference; they must outlive the engine. Registers itself as the
    // device's notification handler. The device type is not touched, the volume not sent.
    TMainMedi(platform::MediaDevice& player, platform::DiscDrive& drive, EngineHost& host,
              platform::Clock& clock, const platform::Collator& collator, PlayerUnit& unit);
    // Stops and closes the device, lets pending notifications run (they find UserStopped set and
    // do nothing), and unregisters from the device.
    ~TMainMedi() override;
    TMainMedi(const TMainMedi&) = delete;
    TMainMedi& operator=(const TMainMedi&) = delete;

    // ---- Disc and activity -------------------------------------------------------------------

    // The drive check of every control tick: reads the drive, tells an audio CD from a data disc
    // and takes the disc in or releases it. An error opening the CD device reaches the caller.
    void CheckDisc();
    // Switches the device between CD audio and automatic; a CD empties the track list.
    void SetAudioCD(bool Value);
    // Takes a ready disc in (catalogue or CD, playing with AutoPlay) or releases it (stop, empty).
    void SetDiscLoaded(bool Value);
    // Active: there is music to play; with AutoPlay, becoming active starts playing.
    void SetActive(bool Value);
    // Switching AutoPlay on while active plays what the device holds; a device that holds
    // nothing throws platform::MediaError, after AutoPlay has been set.
    void SetAutoPlay(bool Value);
    // Whether removable drives count as discs: passed on to the drive, which lets a stick that is
    // the medium go at the next drive check when they no longer do.
    void SetRemovableDrives(bool Value);
    // Chooses the current entry (0 for a negative index); a pause then turns into a stop.
    void SetCurrent(int Index);

    // ---- Playback ----------------------------------------------------------------------------

    // Opens and plays the first playable entry from Index on, upwards or (Forward false, Index
    // inside the catalogue) downwards. Entries the filter refuses or the device cannot open are
    // skipped. True when one started; false when inactive, when none could start, or when a
    // handler that ran inside one of its pumps changed the engine's world (see Generation): it
    // stops there and leaves what that handler did in place.
    // A file the device opened before it knew whether it decodes (a slow disc) counts as started;
    // should the device refuse it later (a Failure notification, the device closed), the start
    // goes on from the entry after it, the same way, and when nothing from there on can play
    // either, what `IfNone` names follows, as the caller does when a start finds nothing at once.
    bool PlayFrom(int Index, bool Forward);
    // What a PlayFrom came to: Interrupted when a nested handler changed the engine's world.
    enum class StartResult { Started, NoneStarted, Interrupted };
    StartResult StartFrom(int Index, bool Forward, IfNoneStarts IfNone = {});
    // SetActive(PlayFrom(Index, Forward)), except that a PlayFrom stopped by a nested handler
    // leaves the activity as that handler left it.
    void RestartFrom(int Index, bool Forward);
    // A click on the track list's row Index: while a file plays, that entry starts (the engine
    // becomes inactive when nothing from there on can play); otherwise it is only chosen, with a
    // beep. Nothing happens while inactive, on an audio CD, or for a row that is no entry.
    void ChooseEntry(int Index);
    // The device plays what it holds, then the status line is refreshed. Throws
    // platform::MediaError when nothing is open.
    void Play();
    // Stops and closes the device; without Force a spoken prompt is left playing. Device errors
    // are traced and swallowed.
    void StopDevice(bool Force);
    // Plays the prompt SoundsDir/<Name>.mp3 over whatever plays (music starts again afterwards).
    // False, with a beep when BeepOnFail, while an audio CD plays, when prompts are off, when the
    // file is missing or the device cannot play it.
    bool PlayPrompt(const std::string& Name, bool BeepOnFail);
    // To the start of the next (Forward) or previous folder run: PageDown and PageUp.
    void JumpFolder(bool Forward);
    // Writes the status line for the current state.
    void ShowStatus();
    // One volume step towards Value: the keys pass Volume + 1 or Volume - 1, computed in 64 bits
    // so that a step beyond either end arrives as such and leaves Volume where it is.
    void SetVolume(std::int64_t Value);
    // A service beep when doBeep is on.
    void Signal();
    // Empties all ten bookmarks.
    void ClearMarks();
    // The device's completion notification: moves on to the next file, restarts music after a
    // prompt, or restarts an audio CD with EndLessPlay.
    void MediaPlayer1Notify();

    // ---- Where in the track --------------------------------------------------------------------

    // A place in the music: the entry (a catalogue index, or a track number on an audio CD) and
    // how far into it.
    struct MusicPlace {
        int entry = 0;
        std::int64_t milliseconds = 0;

        bool operator==(const MusicPlace&) const = default;
    };
    // Where the music the device holds now stands; nullopt while it holds none (a prompt,
    // nothing open) or cannot tell.
    std::optional<MusicPlace> HeldMusic() const;
    // Where the music was last heard: HeldMusic, or else where it stood at the last drive check
    // or start (a prompt has taken the device, a stream broke); nullopt before any music.
    std::optional<MusicPlace> LastHeardMusic() const;
    // Moves within the music the device holds: true once it stands at `Milliseconds` (held to the
    // track). False, with the reason traced, while it holds no music or cannot seek.
    bool SeekTo(std::int64_t Milliseconds);

    // Where remembered places are kept; none: nothing is remembered (the window sets it).
    void SetResumePlaces(ResumePlaces* places) { places_ = places; }
    // With ResumePlay on, remembers where the music of the medium in use stands, so that the same
    // medium plays on from there when it comes back. Done when a medium is released and when the
    // player closes (or switches the computer off); nothing while inactive.
    void RememberPlace();

    // ---- Catalogue ---------------------------------------------------------------------------

    // Applies the list of types to play; a change while a data disc is loaded releases the disc,
    // and the next drive check takes it in again with the new types.
    void SetFileTypes(const std::string& Value);
    // Applies the list of types not to play; used from the next play attempt on.
    void SetNotFileTypes(const std::string& Value);
    // Builds FileList from the whole disc, orders and shows it, arms an automatic upgrade.
    void LoadTracks();
    // Lists the folder at the head of Queue and removes it. Folders that are symbolic links are
    // never entered; hidden entries are listed like any other.
    void ScanFolder(FolderQueue& Queue);
    // Files one entry of the folder at the head of Queue: folders go to the tail of the queue,
    // files of a wanted type to FileList (unless SkipFiles), an updater to ConsiderUpdater.
    void TakeEntry(const FolderEntry& Entry, FolderQueue& Queue, bool SkipFiles);
    // True for Resource/Sounds beside an updater stamped by the maker: a copy of our prompts.
    bool IsPromptFolder(const std::string& Folder) const;
    // The track order of List[I] and List[J]: files in the disc's root first, then the user
    // locale's order of the whole paths, case ignored. Below 0, 0 or above 0.
    int CompareTracks(const std::vector<std::string>& List, int I, int J) const;
    // Orders FileList by CompareTracks (entries the collation finds equal by their bytes).
    void SortTracks();
    // Puts List in a random order: List.size() random moves, seeded from the time of day.
    void ShuffleTracks(std::vector<std::string>& List);
    // Shows FileList as the track list.
    void ShowList();
    // The play-time filter: type exclusion, a plain (regular, not hidden) file, size limits in
    // bytes (a limit of 0 or less is off; MIDI types are exempt from the lower one).
    bool IsPlayable(const std::string& Path, std::int64_t MinBytes, std::int64_t MaxBytes) const;
    // Index of the start of the next / previous folder run, or -1.
    int NextFolderStart(int Index) const;
    int PrevFolderStart(int Index) const;

    // ---- Nested events ------------------------------------------------------------------------

    // Rises at every change that engine work running outside a pump must not outlast: the list
    // filled, re-ordered or emptied, the disc released, a playback started, the window closing.
    // Work that pumps compares it before and after: a change means that a nested handler has
    // taken over, and the work stops there without touching entries or state it read before.
    std::uint64_t Generation() const { return generation_; }
    // Lets the window run its pending events. False when a handler that ran there changed the
    // engine's world (Generation rose): the caller then stops.
    bool ProcessPendingMessages();
    // The window is going to close (and to free the engine) as soon as the running engine work
    // has returned: that work stops at its next pump, and nothing starts playing any more.
    void Abandon();
    bool Abandoned() const { return abandoned_; }

    // ---- Self-upgrade ------------------------------------------------------------------------

    // Fills Table[I] for the program file Path: Exists only for a file stamped by the maker (the
    // player's stamp rules), Version 0 for a missing one. An index above 2 changes nothing.
    void ReadFileInfo(const std::string& Path, TFileAr& Table, std::size_t I);
    // Reads the installed programs' versions into InstalledFiles (once, at creation).
    void ReadInstalledInfo();
    // Weighs the distribution below Root into DiscFiles: true when one of its programs is
    // missing from the installation or newer there. A distribution counts only when its manifest
    // is signed by the unit's DistributionKey and its files match; anything else is no
    // distribution (reason traced): false, DiscFiles and UpdaterPath untouched. A signed one
    // outside the installation makes its updater UpdaterPath, for the forced upgrade.
    // A distribution whose update failed before (its manifest's digest is the unit's
    // FailedDistribution) is not newer: it is not handed over to again. Neither is one whose
    // updater is older than the installed one: that updater is never started.
    bool DiscHasNewer(const std::string& Root);
    // An updater found by the scan: its distribution becomes a candidate, checked once the scan
    // is over (at most kMaxDistributionsPerDisc per disc; the rest are skipped, traced). Of the
    // candidates, the first signed distribution that is newer than the installation, or a later
    // one with a strictly higher player, becomes NewerUpdater.
    void ConsiderUpdater(const std::string& Path);
    // Where the candidates of a disc are checked; none: on the window thread, at once (the
    // doubles' way). Not owned; must outlive the engine.
    void SetDistributionChecks(DistributionChecks* Checks) {
        checks_ = Checks != nullptr ? Checks : &immediateChecks_;
    }
    // Whether the distributions of the disc are still being checked.
    bool CheckingDistributions() const { return checking_; }
    // Once the checks of the disc's distributions are done (the control tick asks): weighs them
    // in scan order, and with AutoUpgrade arms the automatic upgrade (the music stops, the
    // catalogue is emptied, the next tick hands over). True when verdicts were weighed.
    bool TakeDistributionVerdicts();
    // What starting an updater needs of the window: start the program from the file opened and
    // checked (true once it runs) and close the main window through its normal close path.
    struct UpdaterLaunch {
        // `arguments`: the distribution's root and its manifest's digest, for the updater.
        std::function<bool(const platform::OpenFile& program,
                           const std::vector<std::string>& arguments)>
            start;
        std::function<void()> closeWindow;
    };
    // Hands over to the updater at Path: announces UpgradeRequest (then waits 9 s so that it is
    // heard), checks the distribution again after that wait, copies the updater once into a
    // sealed memory file, checks that copy against the manifest, starts it (telling it the
    // distribution's root and manifest digest) and closes the window. False, with UpgradePending
    // cleared when the start failed, for a missing updater, one in the player's own or the
    // installed Resource folder, one older than the installed updater, or one whose
    // distribution no longer checks out. UpgradeRequest is emptied in every case.
    // After a true answer the window is closing: the caller touches the engine no more.
    bool RunUpdater(const std::string& Path, const UpdaterLaunch& Launch);

    // ---- The player's copy of the settings ---------------------------------------------------

    void PutText(SettingId id, const std::string& value) override;
    void PutBool(SettingId id, bool value) override;
    std::string GetText(SettingId id) const override;
    bool GetBool(SettingId id) const override;
    // Puts all the defaults in, as a load would: for a start without stored settings.
    void ApplyDefaults();

    // ---- Fields ------------------------------------------------------------------------------

    // The main window's media device; not owned.
    platform::MediaDevice& Player;

    TArString TypeList;          // FileTypes split into extensions
    TArString NotTypeList;       // NotFileTypes split into extensions
    std::string VolumeName;      // label read by the last CheckDisc
    std::string FileSystemName;  // file system read by the last CheckDisc; empty: no ready disc
    // Bookmarks of the digit keys: a catalogue index, or a track number on an audio CD; -1 empty.
    std::array<int, 10> Marks{};
    bool UpgradePending = false;
    std::string NewerUpdater;
    std::string UpdaterPath;
    TFileAr InstalledFiles;  // the installed programs, read at creation
    TFileAr DiscFiles;       // the programs of the distribution weighed last
    // The catalogue: full paths, as the file system gives their bytes.
    std::vector<std::string> FileList;
    bool DiscLoaded = false;   // a ready disc has been taken in
    bool Active = false;       // there is music to play; the keys work only while set
    bool AudioCD = false;      // the disc is an audio CD
    bool IgnoreEnd = false;    // the next end of play was caused by us and must not move on
    bool UserStopped = false;  // the user stopped or paused; ends of play must not move on
    bool UserPaused = false;   // the user paused; resuming continues the paused file
    std::string FileTypes;
    bool notPlayWithSize = false;
    bool doSizeLess = false;
    std::string SizeLess;  // kilobytes, decimal text
    bool doSizeMore = false;
    std::string SizeMore;  // kilobytes, decimal text
    bool notPlayWithType = false;
    std::string NotFileTypes;
    bool EndLessPlay = false;
    bool AutoUpgrade = false;
    bool doBeep = false;
    bool doMessage = false;
    bool AutoSave = false;
    bool AutoPlay = true;
    bool doRandomSort = false;
    // USB sticks and memory cards count as discs; the drive is told of every change
    // (SetRemovableDrives).
    bool RemovableDrives = false;
    bool ResumePlay = false;            // a medium that comes back plays on where it stopped
    bool AnnounceTrack = false;         // each track that starts is named (TrackAnnouncer)
    int Current = 0;                    // the current entry; may stand one past the last
    std::uint32_t Volume = 0xCCCCCCCC;  // low 16 bits left channel, high 16 bits right
    bool PromptLoaded = false;          // the device last opened a spoken prompt
    // The disc's mount point the catalogue was built from: files whose folder it is come first.
    std::string CatalogueRoot;

  private:
    bool IsValidEntry(int Index) const;
    // The identity of the medium just taken in, for its remembered place.
    std::string IdentifyMedium() const;
    // The place remembered for the medium just taken in, when ResumePlay is on: chooses its entry
    // and keeps the time into it for the first start (ResumeCd for the CD's start track).
    void ResumeDataDisc();
    int ResumeCd();
    // The entry as the remembered place names it: relative to the disc's root.
    std::string_view RelativeEntry(std::string_view path) const;
    // Where the first start of Entry begins: a resumed medium's remembered time when Entry is the
    // entry it stopped in (the device is sent there, traced as `resume`), else 0. A time at or
    // past the end of the entry as it is now, or in one whose length cannot be told, is not
    // sought (traced as `noresume` with the reason): a seek there would leave the medium silent.
    // Used up by the first start.
    std::int64_t StartingPoint(int Entry);
    // How a start goes: its direction, its size limits, its generation and what follows when it
    // finds nothing.
    struct StartRule {
        bool forward = true;
        std::int64_t minBytes = 0;
        std::int64_t maxBytes = 0;
        std::uint64_t generation = 0;
        IfNoneStarts ifNone;
    };
    StartResult TryEntry(int Index, const StartRule& Rule);
    // The device refused the file of the start under way after it had been opened: the start
    // goes on with the entries after it (see PlayFrom).
    void SkipRefusedEntry();
    // The start whose file the device may still refuse: the entry, its path and how it went.
    struct OpeningEntry {
        int index = 0;
        std::string path;
        StartRule rule;
    };
    std::optional<OpeningEntry> opening_;
    void ListChanged() { ++generation_; }
    // The distribution below Root, when it is signed and untouched; the reason traced if not.
    std::optional<Manifest> CheckedDistribution(const std::filesystem::path& Root);
    // Whether an updater of Version is older than the installed one (reinstalling the same
    // release is allowed).
    bool IsOlderUpdater(long double Version) const;
    // DiscHasNewer for a distribution whose manifest Checked has been verified.
    bool WeighDistribution(const std::string& Root, const Manifest& Checked);
    // Hands the candidates of the scan to the checks; forgets them and any checks under way.
    void CheckCandidates();
    void DropChecks();
    // Weighs the verdicts when they are in; true when they were.
    bool WeighVerdicts();
    // Arms the automatic upgrade with NewerUpdater: nothing more of the disc plays.
    void ArmUpgrade();

    ImmediateDistributionChecks immediateChecks_;
    DistributionChecks* checks_ = &immediateChecks_;
    std::vector<std::string> candidates_;  // distribution roots found by the scan, in its order
    std::size_t skippedCandidates_ = 0;    // beyond the bound
    bool checking_ = false;

    std::uint64_t generation_ = 0;
    bool abandoned_ = false;
    ResumePlaces* places_ = nullptr;
    // The identity of the medium taken in; empty while none is (or nothing is remembered).
    std::string medium_;
    // The time into the entry the first start of a resumed medium goes to.
    std::optional<MusicPlace> resumeAt_;
    // Where the music stood at the last drive check or start.
    std::optional<MusicPlace> heard_;
    // The status line as last written and traced; none before the first.
    std::optional<std::string> shownStatus_;

    platform::DiscDrive& drive_;
    EngineHost& host_;
    platform::Clock& clock_;
    const platform::Collator& collator_;
    PlayerUnit& unit_;
};

}  // namespace lumetra::player
