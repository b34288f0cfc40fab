#pragma once
// A real optical drive (/dev/sr0, ...). Every call asks the drive through the CDROM ioctls
// whether a disc is in and whether it is still the same one; the disc itself (an audio CD's table
// of contents through libcdio, as a CD image's is read; a data disc's label and file system
// through libblkid) is read once per disc, so that an idle drive can spin down. A data disc that
// nobody has mounted yet is mounted through udisks2, as a desktop would on insertion.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/RunTool.h"
#include "platform/drive/CdToc.h"
#include "platform/drive/Drive.h"
#include "platform/drive/MountInfo.h"

namespace lumetra::platform {

// What the drive says about its disc, from CDROM_DRIVE_STATUS and CDROM_DISC_STATUS.
enum class DiscKind {
    None,     // no disc, tray open, drive not ready, or the drive cannot tell
    Audio,    // audio tracks only
    Data,     // data tracks (a mixed disc counts as data: its files are what a user sees)
    Unknown,  // a disc without a readable CD table of contents (DVD, BD, blank): ask the file
              // system
};

// Combines the two ioctl results (negative for a failed call). A drive status other than "disc
// ok" means no disc, and so does a disc status of "no disc": some drives say "disc ok" with the
// tray open, and the disc status, which reads the table of contents, catches that.
DiscKind ClassifyDisc(int driveStatus, int discStatus);

// The drive names ("sr0", "sr1") on the "drive name:" line of /proc/sys/dev/cdrom/info, as
// listed (the kernel lists the newest first). Empty when there is no such line.
std::vector<std::string> ParseCdromInfoDriveNames(std::string_view info);

// Orders drive names as people count them: "sr2" before "sr10".
bool DriveNameBefore(const std::string& a, const std::string& b);

// The optical drives of the machine in DriveNameBefore order: the names from `cdromInfo`
// (/proc/sys/dev/cdrom/info), or where that lists none, the sr* entries of `sysClassBlock`
// (/sys/class/block).
std::vector<std::string> OpticalDriveNames(const std::filesystem::path& cdromInfo,
                                           const std::filesystem::path& sysClassBlock);

// What a file-system probe of the disc found.
struct FileSystemProbe {
    std::string type;  // as libblkid names it ("iso9660", "udf"); empty when none was found
    std::string label;
};

// One look at the drive that does not read the disc: the drive answers from what it knows.
struct DriveLook {
    std::string failure;        // why the drive could not be asked at all; empty when it answered
    bool discReady = false;     // a disc is in and the drive can read it
    bool mediaChanged = false;  // the drive saw a disc go out or come in since the last look
};

// What an optical drive asks of the device and of the system. The real one talks to the kernel,
// libblkid, the mount table and the mount tools; a test's double follows a script.
class OpticalDeviceAccess {
  public:
    virtual ~OpticalDeviceAccess() = default;
    // Cheap enough for every tick: the drive and media-change status, no read of the disc.
    virtual DriveLook Look() = 0;
    // These read the disc itself (its table of contents, its file system), which keeps the drive
    // spinning: the drive asks them once per disc put in.
    virtual DiscKind ReadDiscKind() = 0;
    virtual CdToc ReadToc() = 0;
    virtual FileSystemProbe ProbeFileSystem() = 0;
    // The mount of the disc's whole file system, from the mount table; nullopt when not mounted.
    virtual std::optional<MountEntry> FindMount() const = 0;
    virtual ToolRun RunTool(const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout) = 0;
    virtual std::chrono::steady_clock::time_point Now() const = 0;
};

class OpticalDrive final : public DiscDrive {
  public:
    // How long a mount tool may take before it counts as stuck (the drive spinning up, a policy
    // agent waiting for someone): the player's tick must go on.
    static constexpr std::chrono::seconds kMountTimeout{10};
    // The pause after a failed mount before the same disc is tried again, counted from the end
    // of the attempt; it doubles with each further failure, up to kMaxMountRetryPause.
    static constexpr std::chrono::seconds kMountRetryPause{10};
    static constexpr std::chrono::seconds kMaxMountRetryPause{320};

    // `device` is the device node ("/dev/sr0").
    explicit OpticalDrive(std::string device);
    OpticalDrive(std::string device, std::unique_ptr<OpticalDeviceAccess> access);
    ~OpticalDrive() override;

    // The device node.
    std::string Name() const override;
    // Always a CD-ROM drive.
    DriveType Type() const override;
    // Audio CD: "Audio CD" and kAudioCdFileSystem. Data disc: its label and its file-system
    // type in capitals ("ISO9660", "UDF"), once it is mounted; a disc that is not mounted is
    // mounted first. Every failure (no access to the device, no file system, mount refused)
    // gives an empty file-system name, with the reason traced as "disc-probe" once. The disc's
    // contents are read once per disc put in; later calls only ask the drive whether it is the
    // same disc.
    VolumeInfo ReadVolume() override;
    // The mount point of the disc's file system; empty while it is not mounted.
    std::filesystem::path Root() const override;
    // The audio CD's tracks as CdTrackUris gives them, read afresh; else empty.
    std::vector<std::string> AudioTracks() const override;
    // The audio CD's table of contents as CdTocText gives it, read afresh; else empty.
    std::string AudioCdToc() const override;
    // The audio CD's CD-TEXT, read afresh; else empty.
    CdText AudioCdText() const override;
    // The audio CD's track lengths by its table of contents, read afresh; else empty.
    std::vector<std::int64_t> AudioTrackLengths() const override;

  private:
    // What was read of the disc in the drive, kept until the disc goes out.
    struct Disc {
        DiscKind kind = DiscKind::None;
        CdToc toc;                                                // audio CD
        FileSystemProbe fileSystem;                               // data disc
        std::chrono::seconds mountRetryPause = kMountRetryPause;  // after the next failure
        std::chrono::steady_clock::time_point nextMountAttempt{};
    };

    std::optional<Disc> ReadDisc();
    VolumeInfo ReadDataVolume(Disc& disc);
    std::optional<MountEntry> MountDisc(Disc& disc);
    std::string MountThroughUdisks();
    // Traces a reason why the disc reads as not ready, once until the reason changes.
    void Report(const std::string& problem);

    std::string device_;
    std::unique_ptr<OpticalDeviceAccess> access_;
    std::optional<Disc> disc_;
    std::string lastProblem_;
};

}  // namespace lumetra::platform
