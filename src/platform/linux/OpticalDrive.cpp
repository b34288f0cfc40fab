#include "platform/linux/OpticalDrive.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include "platform/Trace.h"
#include "platform/linux/MountInfo.h"
#include "platform/linux/RunTool.h"

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

// udisks answers within a second or two; a tool that takes longer is stuck (the drive is
// spinning up, or a policy agent waits for someone), and the player's tick must go on.
constexpr std::chrono::seconds kMountTimeout(10);
// How long a refused mount keeps the drive from asking again for the same disc.
constexpr std::chrono::seconds kMountRetryPause(10);

class DeviceFd {
  public:
    explicit DeviceFd(const std::string& device)
        : fd_(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), error_(errno) {}
    ~DeviceFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DeviceFd(const DeviceFd&) = delete;
    DeviceFd& operator=(const DeviceFd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }

  private:
    int fd_;
    int error_;
};

// The kind of disc in the drive; with `failure` set when the drive could not be asked at all
// (the device is no CD drive, or it failed), which is worth a trace, unlike an empty tray.
DiscKind ReadDiscKind(int fd, std::string* failure = nullptr) {
    const int driveStatus = ::ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    if (driveStatus < 0 && failure != nullptr) {
        *failure = std::string("cannot ask the drive for its status: ") + std::strerror(errno);
    }
    const int discStatus = driveStatus == CDS_DISC_OK ? ::ioctl(fd, CDROM_DISC_STATUS) : -1;
    return ClassifyDisc(driveStatus, discStatus);
}

// The numbers of the disc's first and last track; nullopt when the table of contents cannot be
// read.
std::optional<std::pair<int, int>> ReadTrackRange(int fd) {
    cdrom_tochdr header{};
    if (::ioctl(fd, CDROMREADTOCHDR, &header) != 0)
        return std::nullopt;
    if (header.cdth_trk0 < 1 || header.cdth_trk1 < header.cdth_trk0)
        return std::nullopt;
    return std::pair<int, int>(header.cdth_trk0, header.cdth_trk1);
}

struct FileSystemProbe {
    std::string type;  // as libblkid names it ("iso9660", "udf"); empty when none was found
    std::string label;
};

FileSystemProbe ProbeFileSystem(int fd) {
    FileSystemProbe result;
    std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> probe(
        blkid_new_probe(), blkid_free_probe);
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0)
        return result;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    int outcome = blkid_do_safeprobe(probe.get());
    if (outcome == -2) {
        // Hybrid discs (ISO 9660 beside UDF) carry two file systems; the first one found serves.
        blkid_reset_probe(probe.get());
        outcome = blkid_do_probe(probe.get());
    }
    if (outcome != 0)
        return result;
    const char* value = nullptr;
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &value, nullptr) == 0)
        result.type = value;
    if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, nullptr) == 0)
        result.label = value;
    return result;
}

std::string AsciiUpperCopy(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The first line of a tool's output, for a one-line trace.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// Asks udisks2 (through udisksctl, else through gio) to mount the disc for the session's user.
// The tools never ask for a password here. Empty on success, else why it failed.
std::string MountThroughUdisks(const std::string& device) {
    const std::vector<std::vector<std::string>> tools = {
        {"udisksctl", "mount", "--no-user-interaction", "--block-device", device},
        {"gio", "mount", "--device", device},
    };
    std::string missing;
    for (const auto& argv : tools) {
        const ToolRun run = RunTool(argv, kMountTimeout);
        if (run.Succeeded())
            return {};
        if (!run.found) {
            missing += (missing.empty() ? "" : ", ") + argv[0] + ": " + run.startError;
            continue;
        }
        if (run.timedOut)
            return argv[0] + " did not finish in time";
        return argv[0] + " failed (exit " + std::to_string(run.exitCode) +
               "): " + FirstLine(run.output);
    }
    return "no mount tool (" + missing + ")";
}

}  // namespace

DiscKind ClassifyDisc(int driveStatus, int discStatus) {
    if (driveStatus != CDS_DISC_OK)
        return DiscKind::None;
    switch (discStatus) {
        case CDS_AUDIO:
            return DiscKind::Audio;
        case CDS_DATA_1:
        case CDS_DATA_2:
        case CDS_XA_2_1:
        case CDS_XA_2_2:
        case CDS_MIXED:
            return DiscKind::Data;
        case CDS_NO_INFO:
            return DiscKind::Unknown;
        default:  // CDS_NO_DISC, a failed call, a value this code does not know
            return DiscKind::None;
    }
}

std::vector<std::string> ParseCdromInfoDriveNames(std::string_view info) {
    constexpr std::string_view kKey = "drive name:";
    std::size_t start = 0;
    while (start < info.size()) {
        const std::size_t end = std::min(info.find('\n', start), info.size());
        const std::string_view line = info.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(kKey))
            continue;
        std::vector<std::string> names;
        std::size_t pos = kKey.size();
        while (pos < line.size()) {
            const std::size_t first = line.find_first_not_of(" \t\r", pos);
            if (first == std::string_view::npos)
                break;
            const std::size_t last = std::min(line.find_first_of(" \t\r", first), line.size());
            names.emplace_back(line.substr(first, last - first));
            pos = last;
        }
        return names;
    }
    return {};
}

bool DriveNameBefore(const std::string& a, const std::string& b) {
    // Split each name into its text and its trailing number; numbers compare by value.
    auto split = [](const std::string& name) {
        std::size_t digits = name.size();
        while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
        std::string_view number = std::string_view(name).substr(digits);
        while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
        return std::tuple(std::string_view(name).substr(0, digits), number.size(), number);
    };
    const auto keyA = split(a);
    const auto keyB = split(b);
    if (keyA != keyB)
        return keyA < keyB;
    return a < b;
}

std::vector<std::string> OpticalDriveNames(const fs::path& cdromInfo,
                                           const fs::path& sysClassBlock) {
    std::ifstream file(cdromInfo, std::ios::binary);
    std::vector<std::string> names = ParseCdromInfoDriveNames(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    if (names.empty()) {
        std::error_code error;
        for (fs::directory_iterator it(sysClassBlock, error), end; !error && it != end;
             it.increment(error)) {
            std::string name = it->path().filename().string();
            if (name.starts_with("sr"))
                names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end(), DriveNameBefore);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

OpticalDrive::OpticalDrive(std::string device) : device_(std::move(device)) {}

std::string OpticalDrive::Name() const {
    return device_;
}

DriveType OpticalDrive::Type() const {
    return DriveType::CdRom;
}

void OpticalDrive::Report(const std::string& problem) {
    if (problem == lastProblem_)
        return;
    lastProblem_ = problem;
    Trace("disc-probe", device_ + " " + problem);
}

VolumeInfo OpticalDrive::ReadVolume() {
    const DeviceFd fd(device_);
    if (!fd.ok()) {
        Report(std::string("cannot open the drive: ") + std::strerror(fd.error()));
        return {};
    }
    std::string failure;
    const DiscKind kind = ReadDiscKind(fd.get(), &failure);
    if (!failure.empty()) {
        Report(failure);
        return {};
    }
    if (kind == DiscKind::None) {
        // The disc is out (or not yet readable): the next disc starts with a clean slate.
        lastProblem_.clear();
        nextMountAttempt_ = {};
        return {};
    }
    if (kind == DiscKind::Audio) {
        if (!ReadTrackRange(fd.get())) {
            Report("cannot read the table of contents of the audio CD");
            return {};
        }
        lastProblem_.clear();
        return {std::string(kAudioCdLabel), std::string(kAudioCdFileSystem)};
    }
    return ReadDataVolume(fd.get());
}

VolumeInfo OpticalDrive::ReadDataVolume(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISBLK(status.st_mode)) {
        Report("is not a block device");
        return {};
    }
    const unsigned major = ::major(status.st_rdev);
    const unsigned minor = ::minor(status.st_rdev);
    const FileSystemProbe probe = ProbeFileSystem(fd);
    std::optional<MountEntry> mount = FindDeviceMount(ReadMountInfo(), major, minor);
    if (!mount) {
        if (probe.type.empty()) {
            Report("holds no readable file system");
            return {};
        }
        if (!MountDisc())
            return {};
        mount = FindDeviceMount(ReadMountInfo(), major, minor);
        if (!mount) {
            Report("was mounted but is missing from the mount table");
            return {};
        }
    }
    lastProblem_.clear();
    return {probe.label, AsciiUpperCopy(probe.type.empty() ? mount->fsType : probe.type)};
}

bool OpticalDrive::MountDisc() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextMountAttempt_)
        return false;  // refused a moment ago; already reported
    const std::string failure = MountThroughUdisks(device_);
    if (failure.empty())
        return true;
    nextMountAttempt_ = now + kMountRetryPause;
    Report("mount failed: " + failure);
    return false;
}

fs::path OpticalDrive::Root() const {
    struct stat status {};
    if (::stat(device_.c_str(), &status) != 0 || !S_ISBLK(status.st_mode))
        return {};
    const auto mount =
        FindDeviceMount(ReadMountInfo(), ::major(status.st_rdev), ::minor(status.st_rdev));
    return mount ? fs::path(mount->mountPoint) : fs::path();
}

std::vector<std::string> OpticalDrive::AudioTracks() const {
    const DeviceFd fd(device_);
    if (!fd.ok() || ReadDiscKind(fd.get()) != DiscKind::Audio)
        return {};
    const auto range = ReadTrackRange(fd.get());
    if (!range)
        return {};
    std::vector<std::string> tracks;
    for (int track = range->first; track <= range->second; ++track) {
        tracks.push_back("cdda://" + std::to_string(track));
    }
    return tracks;
}

std::unique_ptr<OpticalDrive> FirstOpticalDrive() {
    const std::vector<std::string> names =
        OpticalDriveNames("/proc/sys/dev/cdrom/info", "/sys/class/block");
    if (names.empty())
        return nullptr;
    return std::make_unique<OpticalDrive>("/dev/" + names.front());
}

}  // namespace lumetra::platform
