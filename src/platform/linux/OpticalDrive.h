#pragma once
// A real optical drive (/dev/sr0, ...). Its disc is looked at afresh on every call through the
// CDROM ioctls; the label and file system come from libblkid and the mount table. A data disc
// that nobody has mounted yet is mounted through udisks2, as a desktop would on insertion.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Drive.h"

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

class OpticalDrive final : public DiscDrive {
  public:
    // The file-system name an audio CD reports, as on Windows.
    static constexpr std::string_view kAudioCdFileSystem = "CDFS";

    // `device` is the device node ("/dev/sr0").
    explicit OpticalDrive(std::string device);

    // The device node.
    std::string Name() const override;
    // Always a CD-ROM drive.
    DriveType Type() const override;
    // Audio CD: "Audio CD" and kAudioCdFileSystem. Data disc: its label and its file-system
    // type in capitals ("ISO9660", "UDF"), once it is mounted; a disc that is not mounted is
    // mounted first. Every failure (no access to the device, no file system, mount refused)
    // gives an empty file-system name, with the reason traced as "disc-probe" once.
    VolumeInfo ReadVolume() override;
    // The mount point of the disc's file system; empty while it is not mounted.
    std::filesystem::path Root() const override;
    // "cdda://1" ... "cdda://N" for an audio CD of N tracks; else empty.
    std::vector<std::string> AudioTracks() const override;

  private:
    VolumeInfo ReadDataVolume(int fd);
    bool MountDisc();
    // Traces a reason why the disc reads as not ready, once until the reason changes.
    void Report(const std::string& problem);

    std::string device_;
    std::string lastProblem_;
    // A refused mount is not tried again on every drive check, only after a pause or when a disc
    // has been put in anew.
    std::chrono::steady_clock::time_point nextMountAttempt_{};
};

// The first optical drive the system lists; null when there is none.
std::unique_ptr<OpticalDrive> FirstOpticalDrive();

}  // namespace lumetra::platform
