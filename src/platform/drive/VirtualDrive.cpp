#include "platform/drive/VirtualDrive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/drive/CdToc.h"
#include "platform/files/FileUri.h"
#include "platform/text/AsciiCase.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

// The file types the media device plays; anything else in an audio CD's folder (a cover
// picture, a playlist) is not a track.
constexpr std::array<std::string_view, 11> kAudioExtensions = {
    "mp3", "wav", "mid", "midi", "rmi", "ogg", "oga", "opus", "flac", "m4a", "aac"};

// Labels are short; a label file that is not really one (a huge file without line ends) must
// not be read whole on every drive check.
constexpr std::size_t kMaxLabelBytes = 4096;

bool IsAudioFileName(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    return std::any_of(
        kAudioExtensions.begin(), kAudioExtensions.end(),
        [&](std::string_view known) { return EqualsIgnoreAsciiCase(extension, known); });
}

}  // namespace

VirtualDrive::VirtualDrive(const fs::path& tray) {
    std::error_code ignored;
    tray_ = fs::absolute(tray, ignored);
    if (tray_.empty())
        tray_ = tray;
}

std::string VirtualDrive::Name() const {
    return tray_.string();
}

DriveType VirtualDrive::Type() const {
    return DriveType::CdRom;
}

bool VirtualDrive::DiscIsIn() const {
    std::error_code error;
    // is_directory follows a link, so a link to a folder is a disc and a dangling one is none.
    return fs::is_directory(tray_ / "disc", error);
}

std::string VirtualDrive::ReadLabel() const {
    // Only a regular file is read, and never waited for: a FIFO (or a device, or a link to
    // one) named "label" must not hang the drive check, so the open does not block or follow a
    // link, and anything but a regular file counts as no label file.
    const fs::path path = tray_ / "label";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            ReportLabel("cannot be opened: " + std::string(std::strerror(errno)));
        return std::string(kDefaultLabel);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        ReportLabel("is not a regular file");
        return std::string(kDefaultLabel);
    }
    std::string line(kMaxLabelBytes, '\0');
    std::size_t got = 0;
    while (got < line.size()) {
        const ssize_t read = ::read(fd, line.data() + got, line.size() - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    ::close(fd);
    lastLabelProblem_.clear();
    line.resize(got);
    line.erase(std::min(line.find('\n'), line.size()));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void VirtualDrive::ReportLabel(const std::string& problem) const {
    if (problem == lastLabelProblem_)
        return;
    lastLabelProblem_ = problem;
    Trace("disc-probe", (tray_ / "label").string() + " " + problem + ": the default label serves");
}

fs::path VirtualDrive::ImageSheet() const {
    return tray_ / "disc.cue";
}

bool VirtualDrive::ImageIsIn() const {
    std::error_code error;
    // Any kind of file counts: one that is no sheet is a disc that cannot be read, and says why.
    const fs::file_status status = fs::symlink_status(ImageSheet(), error);
    return !error && status.type() != fs::file_type::not_found && !DiscIsIn();
}

void VirtualDrive::ReportImage(const std::string& problem) const {
    if (problem == lastImageProblem_)
        return;
    lastImageProblem_ = problem;
    if (!problem.empty())
        Trace("disc-probe", ImageSheet().string() + " " + problem);
}

VolumeInfo VirtualDrive::ReadVolume() {
    if (DiscIsIn()) {
        ReportImage({});
        return {ReadLabel(), std::string(kFileSystem)};
    }
    if (!ImageIsIn()) {
        ReportImage({});  // taken out: the next image's trouble is news again
        return {};
    }
    const CdToc toc = ReadCdToc(ImageSheet());
    if (!toc.failure.empty()) {
        ReportImage(toc.failure);
        return {};
    }
    if (!toc.HasPlayableAudio()) {
        ReportImage("holds no audio track that can be read");
        return {};
    }
    ReportImage({});
    return {std::string(kAudioCdLabel), std::string(kAudioCdFileSystem)};
}

fs::path VirtualDrive::Root() const {
    return DiscIsIn() ? tray_ / "disc" : fs::path();
}

std::vector<std::string> VirtualDrive::AudioTracks() const {
    if (ImageIsIn()) {
        const CdToc toc = ReadCdToc(ImageSheet());
        return toc.HasPlayableAudio() ? CdTrackUris(ImageSheet(), toc) : std::vector<std::string>();
    }
    if (!DiscIsIn() || ReadLabel() != kAudioCdLabel)
        return {};
    return FolderTracks();
}

CdText VirtualDrive::AudioCdText() const {
    return ImageIsIn() ? ReadCdText(ImageSheet()) : CdText();
}

std::vector<std::string> VirtualDrive::FolderTracks() const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(tray_ / "disc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statError;
        if (name.starts_with('.') || !it->is_regular_file(statError))
            continue;
        if (IsAudioFileName(name))
            names.push_back(name);
    }
    // std::string orders by unsigned bytes, which is the order the tracks are meant to have.
    std::sort(names.begin(), names.end());
    std::vector<std::string> uris;
    uris.reserve(names.size());
    for (const std::string& name : names) uris.push_back(FileUri(tray_ / "disc" / name));
    return uris;
}

}  // namespace lumetra::platform
