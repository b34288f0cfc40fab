#include "platform/drive/VirtualDrive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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

std::vector<fs::path> VirtualDrive::ImageSheets() const {
    std::vector<fs::path> sheets;
    if (DiscIsIn())
        return sheets;
    std::error_code error;
    for (fs::directory_iterator it(tray_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') || name.size() <= 4 ||
            !EqualsIgnoreAsciiCase(std::string_view(name).substr(name.size() - 4), ".cue"))
            continue;
        sheets.push_back(it->path());
    }
    std::sort(sheets.begin(), sheets.end());
    return sheets;
}

CdToc VirtualDrive::ReadImage(fs::path& sheet) const {
    const std::vector<fs::path> sheets = ImageSheets();
    sheet = sheets.empty() ? tray_ : sheets.front();
    if (sheets.size() > 1) {
        std::string names;
        for (const fs::path& each : sheets) names += " " + each.filename().string();
        sheet = tray_;
        return CdToc::Refused("holds " + std::to_string(sheets.size()) + " CUE sheets (" +
                              names.substr(1) + "); a CD image is one sheet");
    }
    return ReadCdToc(sheet);
}

void VirtualDrive::ReportImage(const std::string& problem) const {
    if (problem == lastImageProblem_)
        return;
    lastImageProblem_ = problem;
    if (!problem.empty())
        Trace("disc-probe", problem);
}

VolumeInfo VirtualDrive::ReadVolume() {
    if (DiscIsIn()) {
        ReportImage({});
        return {ReadLabel(), std::string(kFileSystem)};
    }
    if (ImageSheets().empty()) {
        ReportImage({});  // taken out: the next image's trouble is news again
        return {};
    }
    fs::path sheet;
    const CdToc toc = ReadImage(sheet);
    if (!toc.failure.empty()) {
        ReportImage(sheet.string() + " " + toc.failure);
        return {};
    }
    if (!toc.HasPlayableAudio()) {
        ReportImage(sheet.string() + " holds no audio track that can be read");
        return {};
    }
    ReportImage({});
    return {std::string(kAudioCdLabel), std::string(kAudioCdFileSystem)};
}

fs::path VirtualDrive::Root() const {
    return DiscIsIn() ? tray_ / "disc" : fs::path();
}

std::vector<std::string> VirtualDrive::AudioTracks() const {
    if (!ImageSheets().empty()) {
        fs::path sheet;
        const CdToc toc = ReadImage(sheet);
        return toc.HasPlayableAudio() ? CdTrackUris(sheet, toc) : std::vector<std::string>();
    }
    if (!DiscIsIn() || ReadLabel() != kAudioCdLabel)
        return {};
    return FolderTracks();
}

std::string VirtualDrive::AudioCdToc() const {
    if (ImageSheets().empty())
        return {};
    fs::path sheet;
    const CdToc toc = ReadImage(sheet);
    return toc.HasPlayableAudio() ? CdTocText(toc) : std::string();
}

CdText VirtualDrive::AudioCdText() const {
    if (ImageSheets().empty())
        return {};
    fs::path sheet;
    const CdToc toc = ReadImage(sheet);
    return toc.HasPlayableAudio() ? SheetCdText(toc) : CdText();
}

std::vector<std::int64_t> VirtualDrive::AudioTrackLengths() const {
    if (ImageSheets().empty())
        return {};
    fs::path sheet;
    const CdToc toc = ReadImage(sheet);
    return toc.HasPlayableAudio() ? CdTrackLengths(toc) : std::vector<std::int64_t>();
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
