#include "platform/drive/OpticalDrive.h"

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

#include "platform/desktop/RunTool.h"
#include "platform/drive/MountInfo.h"
#include "platform/text/AsciiCase.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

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

FileSystemProbe ProbeFileSystemOf(int fd) {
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

// The first line of a tool's output, for a one-line trace.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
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

namespace {

// The drive as the kernel shows it. Each call opens the device anew (without waiting for a
// disc, so without locking the tray) and closes it again.
class SystemOpticalDevice final : public OpticalDeviceAccess {
  public:
    explicit SystemOpticalDevice(std::string device) : device_(std::move(device)) {}

    DriveLook Look() override {
        DriveLook look;
        const DeviceFd fd(device_);
        if (!fd.ok()) {
            look.failure = std::string("cannot open the drive: ") + std::strerror(fd.error());
            return look;
        }
        const int driveStatus = ::ioctl(fd.get(), CDROM_DRIVE_STATUS, CDSL_CURRENT);
        if (driveStatus < 0) {
            look.failure =
                std::string("cannot ask the drive for its status: ") + std::strerror(errno);
            return look;
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || !S_ISBLK(status.st_mode)) {
            look.failure = "is not a block device";
            return look;
        }
        look.discReady = driveStatus == CDS_DISC_OK;
        // A drive without media-change reporting fails the call; the tray opening still shows
        // as a drive that is not ready.
        look.mediaChanged = ::ioctl(fd.get(), CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 1;
        return look;
    }

    DiscKind ReadDiscKind() override {
        const DeviceFd fd(device_);
        if (!fd.ok())
            return DiscKind::None;
        const int driveStatus = ::ioctl(fd.get(), CDROM_DRIVE_STATUS, CDSL_CURRENT);
        const int discStatus =
            driveStatus == CDS_DISC_OK ? ::ioctl(fd.get(), CDROM_DISC_STATUS) : -1;
        return ClassifyDisc(driveStatus, discStatus);
    }

    CdToc ReadToc() override { return ReadCdToc(device_); }

    FileSystemProbe ProbeFileSystem() override {
        const DeviceFd fd(device_);
        return fd.ok() ? ProbeFileSystemOf(fd.get()) : FileSystemProbe{};
    }

    std::optional<MountEntry> FindMount() const override {
        struct stat status {};
        if (::stat(device_.c_str(), &status) != 0 || !S_ISBLK(status.st_mode))
            return std::nullopt;
        return FindDeviceMount(ReadMountInfo(), ::major(status.st_rdev), ::minor(status.st_rdev));
    }

    ToolRun RunTool(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout) override {
        return lumetra::platform::RunTool(argv, timeout);
    }

    std::chrono::steady_clock::time_point Now() const override {
        return std::chrono::steady_clock::now();
    }

  private:
    std::string device_;
};

}  // namespace

OpticalDrive::OpticalDrive(std::string device)
    : OpticalDrive(device, std::make_unique<SystemOpticalDevice>(device)) {}

OpticalDrive::OpticalDrive(std::string device, std::unique_ptr<OpticalDeviceAccess> access)
    : device_(std::move(device)), access_(std::move(access)) {}

OpticalDrive::~OpticalDrive() = default;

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
    const DriveLook look = access_->Look();
    if (!look.failure.empty()) {
        disc_.reset();
        Report(look.failure);
        return {};
    }
    if (!look.discReady) {
        // The disc is out (or not yet readable): the next disc starts with a clean slate.
        disc_.reset();
        lastProblem_.clear();
        return {};
    }
    if (look.mediaChanged) {
        // Another disc: whatever was wrong with the last one is news again for this one.
        disc_.reset();
        lastProblem_.clear();
    }
    if (!disc_)
        disc_ = ReadDisc();
    if (!disc_)
        return {};
    if (disc_->kind == DiscKind::Audio) {
        if (!disc_->toc.failure.empty()) {
            Report("cannot read the table of contents of the audio CD: " + disc_->toc.failure);
            return {};
        }
        if (!disc_->toc.HasPlayableAudio()) {
            Report("holds no audio track that can be read");
            return {};
        }
        lastProblem_.clear();
        return {std::string(kAudioCdLabel), std::string(kAudioCdFileSystem)};
    }
    return ReadDataVolume(*disc_);
}

std::optional<OpticalDrive::Disc> OpticalDrive::ReadDisc() {
    Disc disc;
    disc.kind = access_->ReadDiscKind();
    switch (disc.kind) {
        case DiscKind::None:
            // Ready by its status, yet no disc by its table of contents (some drives say so
            // with the tray open): nothing worth keeping; ask again at the next look.
            return std::nullopt;
        case DiscKind::Audio:
            disc.toc = access_->ReadToc();
            break;
        case DiscKind::Data:
        case DiscKind::Unknown:
            disc.fileSystem = access_->ProbeFileSystem();
            break;
    }
    return disc;
}

VolumeInfo OpticalDrive::ReadDataVolume(Disc& disc) {
    std::optional<MountEntry> mount = access_->FindMount();
    if (!mount) {
        if (disc.fileSystem.type.empty()) {
            Report("holds no readable file system");
            return {};
        }
        mount = MountDisc(disc);
        if (!mount)
            return {};
    }
    lastProblem_.clear();
    const std::string& type = disc.fileSystem.type.empty() ? mount->fsType : disc.fileSystem.type;
    return {disc.fileSystem.label, AsciiUpperCopy(type)};
}

std::optional<MountEntry> OpticalDrive::MountDisc(Disc& disc) {
    if (access_->Now() < disc.nextMountAttempt)
        return std::nullopt;  // failed a moment ago; already reported
    const std::string failure = MountThroughUdisks();
    // A tool given up on may still have got its mount done, so the mount table has the last word.
    if (std::optional<MountEntry> mount = access_->FindMount()) {
        disc.mountRetryPause = kMountRetryPause;
        return mount;
    }
    // The pause counts from now, the end of the attempt: a stuck tool must not eat it up.
    const std::chrono::seconds pause = disc.mountRetryPause;
    disc.mountRetryPause = std::min(pause * 2, kMaxMountRetryPause);
    disc.nextMountAttempt = access_->Now() + pause;
    Report("mount failed: " +
           (failure.empty() ? std::string("the disc is missing from the mount table") : failure) +
           "; next try in " + std::to_string(pause.count()) + " s");
    return std::nullopt;
}

// Asks udisks2 (through udisksctl, else through gio) to mount the disc for the session's user.
// The tools never ask for a password here. Empty when a tool reported success, else why each
// tool tried failed. A tool that refused is final; a missing or stuck one hands over to the next.
std::string OpticalDrive::MountThroughUdisks() {
    const std::vector<std::vector<std::string>> tools = {
        {"udisksctl", "mount", "--no-user-interaction", "--block-device", device_},
        {"gio", "mount", "--device", device_},
    };
    std::string failures;
    auto add = [&failures](const std::string& failure) {
        failures += (failures.empty() ? "" : ", ") + failure;
    };
    for (const auto& argv : tools) {
        const ToolRun run = access_->RunTool(argv, kMountTimeout);
        if (run.Succeeded())
            return {};
        if (!run.found) {
            add(argv[0] + " not started: " + run.startError);
            continue;
        }
        if (run.timedOut) {
            add(argv[0] + " did not finish in time");
            continue;
        }
        add(argv[0] + " failed (exit " + std::to_string(run.exitCode) +
            "): " + FirstLine(run.output));
        break;
    }
    return failures;
}

fs::path OpticalDrive::Root() const {
    const auto mount = access_->FindMount();
    return mount ? fs::path(mount->mountPoint) : fs::path();
}

std::vector<std::string> OpticalDrive::AudioTracks() const {
    // Read afresh: the media device asks once as it opens the CD, and must get this disc's
    // tracks even if the disc was changed since the last look.
    if (access_->ReadDiscKind() != DiscKind::Audio)
        return {};
    const CdToc toc = access_->ReadToc();
    return toc.HasPlayableAudio() ? CdTrackUris(device_, toc) : std::vector<std::string>();
}

std::string OpticalDrive::AudioCdToc() const {
    if (access_->ReadDiscKind() != DiscKind::Audio)
        return {};
    return CdTocText(access_->ReadToc());
}

std::vector<std::int64_t> OpticalDrive::AudioTrackLengths() const {
    if (access_->ReadDiscKind() != DiscKind::Audio)
        return {};
    const CdToc toc = access_->ReadToc();
    return toc.HasPlayableAudio() ? CdTrackLengths(toc) : std::vector<std::int64_t>();
}

CdText OpticalDrive::AudioCdText() const {
    if (access_->ReadDiscKind() != DiscKind::Audio)
        return {};
    return ReadCdText(device_);
}

}  // namespace lumetra::platform
