#pragma once
// The disc drive the player watches: the first optical drive of the machine, or the virtual
// drive that LUMETRA_CDROM names, and beside it the removable drives (USB sticks, memory cards).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::platform {

// The volume label by which a disc of audio tracks is known (as Windows reports it): the player
// plays such a disc through the CD audio device instead of scanning it.
inline constexpr std::string_view kAudioCdLabel = "Audio CD";
// The file-system name such a disc reports, as on Windows.
inline constexpr std::string_view kAudioCdFileSystem = "CDFS";

// The drive types a drive probe can report (the Windows numbering).
enum class DriveType {
    Unknown = 0,
    NoRootDir = 1,
    Removable = 2,
    Fixed = 3,
    Remote = 4,
    CdRom = 5,
    RamDisk = 6
};

struct VolumeInfo {
    std::string label;       // "Audio CD" for a disc of audio tracks only
    std::string fileSystem;  // empty while no readable disc is in
};

// What an audio CD says of itself (CD-TEXT), UTF-8: the disc's title and performer, and each
// track's in disc order, as AudioTracks lists them. Empty texts where the disc says nothing.
struct CdText {
    struct Entry {
        std::string title;
        std::string performer;

        bool operator==(const Entry&) const = default;
    };
    Entry disc;
    std::vector<Entry> tracks;

    bool operator==(const CdText&) const = default;
};

class DiscDrive {
  public:
    virtual ~DiscDrive() = default;

    // A short name for traces and messages ("/dev/sr0", or the virtual tray folder).
    virtual std::string Name() const = 0;

    virtual DriveType Type() const = 0;

    // Reads the label and file-system name of the disc in the drive. A drive without a disc, with
    // the tray open, or with an unreadable disc gives an empty file-system name. Never throws.
    virtual VolumeInfo ReadVolume() = 0;

    // Where the files of the ready disc are: its mount point (for the virtual drive the tray's
    // disc folder, audio CD or not). Empty while no disc is ready or a real audio CD is in, since
    // that has no file system. Never throws.
    virtual std::filesystem::path Root() const = 0;

    // The tracks of the audio CD in the drive, in disc order, as URIs a media device can open:
    // "cdda://<device>#<n>" for a disc read through its table of contents (a drive's, or a CD
    // image's, with <n> counting the audio tracks only, as GStreamer's CD sources do), file URIs
    // of the tray's audio files for a folder labelled "Audio CD". A track that holds nothing to
    // play (a data track of a mixed-mode disc, a track an image cut short lacks) is an empty
    // string, so that every track keeps its number. Empty when no audio CD is in. Never throws.
    virtual std::vector<std::string> AudioTracks() const = 0;

    // The table of contents of the audio CD in the drive as CdTocText gives it (track starts and
    // lead-out), read afresh: what tells this CD from any other, also one of as many tracks.
    // Empty when no audio CD is in, or its table cannot be read, or the audio CD is a folder of
    // files, which has none. Never throws.
    virtual std::string AudioCdToc() const { return {}; }
    // The CD-TEXT of the audio CD in the drive (read from the disc, or from a CD image's sheet),
    // read afresh. Empty when no audio CD is in, when the disc has none, and for a drive that
    // reads none. Never throws.
    virtual CdText AudioCdText() const { return {}; }
    // The length of each track of AudioTracks in milliseconds, by the table of contents, read
    // afresh: known before a track's sound has been read. 0 for a track with nothing to play;
    // empty when no audio CD is in, or for a folder of files, whose lengths only their streams
    // tell. Never throws.
    virtual std::vector<std::int64_t> AudioTrackLengths() const { return {}; }

    // Whether removable drives (USB sticks, memory cards) count as discs too, as the setting
    // RemovableDrives says. A drive that has none ignores it.
    virtual void WatchRemovableDrives(bool on) { (void)on; }
};

// Finds the first optical drive: with LUMETRA_CDROM set, the virtual drive on that tray folder;
// otherwise the first optical drive the system lists (sr0 before sr1). Null when there is none.
// LUMETRA_CDROM set but empty counts as unset.
std::unique_ptr<DiscDrive> FirstCdDrive();

// The drive the player watches: FirstCdDrive (when there is one) and the removable drives that
// udisks2 reports, as one drive that plays one medium at a time (CombinedDrive). Never null.
std::unique_ptr<DiscDrive> PlayerDrive();

}  // namespace lumetra::platform
