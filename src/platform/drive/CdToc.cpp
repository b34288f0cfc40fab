#include "platform/drive/CdToc.h"

#include <cdio/cdio.h>
#include <cdio/cdtext.h>
#include <cdio/logging.h>
#include <glib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/files/FileUri.h"
#include "platform/text/AsciiCase.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

// A CUE sheet of 99 tracks takes a few kilobytes; anything far larger is no sheet.
constexpr std::uintmax_t kMaxCueBytes = 1 << 20;

// While a table of contents is read on this thread, libcdio's complaints are kept here to say
// why the read failed; the reader reports them once, so nothing is traced on every drive check.
thread_local std::string* collectedMessage = nullptr;

// libcdio writes its warnings and errors to stderr by default. They concern a disc or an image,
// not something on the user's terminal: they go to the trace. The GStreamer CD source that plays
// an image runs libcdio in this process too, so its words arrive here as well.
void RouteToTrace(cdio_log_level_t level, const char message[]) {
    if (level < CDIO_LOG_WARN || message == nullptr)
        return;
    if (collectedMessage != nullptr) {
        *collectedMessage = message;
        return;
    }
    Trace("cdio", message);
}

void RouteCdioLogOnce() {
    static std::once_flag routed;
    std::call_once(routed, [] { cdio_log_set_handler(&RouteToTrace); });
}

// Keeps what libcdio says during one read, for the failure text.
class CollectedMessage {
  public:
    CollectedMessage() { collectedMessage = &text_; }
    ~CollectedMessage() { collectedMessage = nullptr; }
    CollectedMessage(const CollectedMessage&) = delete;
    CollectedMessage& operator=(const CollectedMessage&) = delete;
    // " (libcdio: ...)" when it said something, else empty.
    std::string Suffix() const {
        return text_.empty() ? std::string() : " (libcdio: " + text_ + ")";
    }

  private:
    std::string text_;
};

struct CdioCloser {
    void operator()(CdIo_t* cdio) const { cdio_destroy(cdio); }
};

bool IsBlockDevice(const fs::path& source) {
    std::error_code error;
    return fs::is_block_file(source, error);
}

// The file names of the FILE lines of a CUE sheet (quoted or not), as written.
std::vector<std::string> CueFileNames(const std::string& sheet) {
    std::vector<std::string> names;
    std::istringstream lines(sheet);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos)
            continue;
        std::string_view rest = std::string_view(line).substr(start);
        if (rest.size() < 5 || !EqualsIgnoreAsciiCase(rest.substr(0, 4), "FILE") ||
            (rest[4] != ' ' && rest[4] != '\t'))
            continue;
        rest.remove_prefix(5);
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        if (rest.starts_with('"')) {
            rest.remove_prefix(1);
            names.emplace_back(rest.substr(0, rest.find('"')));
        } else {
            names.emplace_back(rest.substr(0, rest.find_first_of(" \t\r")));
        }
    }
    return names;
}

// Why the CUE sheet `cue` cannot be played as an image; nullopt when its BIN is in place. libcdio
// opens sheets and files with plain fopen, which would wait forever on a FIFO: only regular files
// go to it.
std::optional<std::string> CheckImage(const fs::path& cue) {
    std::error_code error;
    const auto status = fs::status(cue, error);
    if (error || status.type() == fs::file_type::not_found)
        return std::string("is missing");
    if (status.type() != fs::file_type::regular)
        return std::string("is not a regular file");
    if (fs::file_size(cue, error) > kMaxCueBytes || error)
        return std::string("is too large for a CUE sheet");
    std::ifstream in(cue, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof())
        return std::string("cannot be read");
    const std::vector<std::string> names = CueFileNames(text.str());
    if (names.empty())
        return std::string("names no BIN file");
    if (names.size() > 1)
        return "names " + std::to_string(names.size()) + " files; an image is one BIN file";
    const fs::path named = cue.parent_path() / names.front();
    fs::path expected = cue;
    expected.replace_extension(".bin");
    const auto namedStatus = fs::status(named, error);
    if (error || namedStatus.type() == fs::file_type::not_found)
        return "names " + names.front() + ", which is missing";
    if (namedStatus.type() != fs::file_type::regular)
        return "names " + names.front() + ", which is not a regular file";
    if (!fs::equivalent(named, expected, error) || error)
        return "names " + names.front() + "; its image must be " + expected.filename().string() +
               " beside it";
    return std::nullopt;
}

std::string ConvertText(const std::string& text, const char* to, const char* from) {
    gsize written = 0;
    gchar* converted = g_convert(text.data(), static_cast<gssize>(text.size()), to, from, nullptr,
                                 &written, nullptr);
    if (converted == nullptr)
        return {};
    std::string result(converted, written);
    g_free(converted);
    return result;
}

std::string TextOf(const cdtext_t* text, cdtext_field_t field, track_t track) {
    const char* value = cdtext_get_const(text, field, track);
    return value != nullptr ? RecoverCdText(value) : std::string();
}

// Opens `source` for libcdio, or says why it cannot be (the image checks of ReadCdToc).
std::unique_ptr<CdIo_t, CdioCloser> OpenSource(const fs::path& source, const CollectedMessage& said,
                                               std::string& failure) {
    const bool drive = IsBlockDevice(source);
    if (!drive) {
        if (std::optional<std::string> problem = CheckImage(source)) {
            failure = *problem;
            return nullptr;
        }
    }
    std::unique_ptr<CdIo_t, CdioCloser> cdio(
        cdio_open(source.c_str(), drive ? DRIVER_DEVICE : DRIVER_BINCUE));
    if (!cdio)
        failure = (drive ? "cannot read the disc" : "cannot be read as a CD image") + said.Suffix();
    return cdio;
}

CdToc ReadOpened(CdIo_t* cdio, const CollectedMessage& said) {
    CdToc toc;
    const track_t first = cdio_get_first_track_num(cdio);
    const track_t count = cdio_get_num_tracks(cdio);
    if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count == 0) {
        toc.failure = "holds no tracks" + said.Suffix();
        return toc;
    }
    // The end of what can be read: the lead-out of a drive's disc, the size of an image's BIN.
    const lsn_t end = cdio_get_disc_last_lsn(cdio);
    for (int number = first; number < first + count; ++number) {
        CdTrack track;
        track.number = number;
        track.audio =
            cdio_get_track_format(cdio, static_cast<track_t>(number)) == TRACK_FORMAT_AUDIO;
        const lsn_t start = cdio_get_track_lsn(cdio, static_cast<track_t>(number));
        const lsn_t next =
            number + 1 < first + count
                ? cdio_get_track_lsn(cdio, static_cast<track_t>(number + 1))
                : cdio_get_track_lsn(cdio, static_cast<track_t>(CDIO_CDROM_LEADOUT_TRACK));
        if (start != CDIO_INVALID_LSN && next != CDIO_INVALID_LSN) {
            track.sectors = std::max(0, next - start);
            const lsn_t readableEnd = end == CDIO_INVALID_LSN ? next : std::min(next, end);
            track.readableSectors = std::max(0, readableEnd - start);
        }
        toc.tracks.push_back(track);
    }
    return toc;
}

}  // namespace

bool CdToc::HasPlayableAudio() const {
    return failure.empty() && std::any_of(tracks.begin(), tracks.end(), [](const CdTrack& track) {
               return track.audio && track.readableSectors > 0;
           });
}

CdToc ReadCdToc(const fs::path& source) {
    RouteCdioLogOnce();
    const CollectedMessage said;
    std::string failure;
    const auto cdio = OpenSource(source, said, failure);
    if (!cdio)
        return CdToc{failure, {}};
    return ReadOpened(cdio.get(), said);
}

std::string RecoverCdText(const std::string& fromLibcdio) {
    const std::string bytes = ConvertText(fromLibcdio, "ISO-8859-1", "UTF-8");
    if (bytes.empty())
        return fromLibcdio;
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
        return bytes;
    const std::string cyrillic = ConvertText(bytes, "UTF-8", "WINDOWS-1251");
    return cyrillic.empty() ? fromLibcdio : cyrillic;
}

CdText ReadCdText(const fs::path& source) {
    RouteCdioLogOnce();
    const CollectedMessage said;
    std::string failure;
    const auto cdio = OpenSource(source, said, failure);
    if (!cdio)
        return {};
    const CdToc toc = ReadOpened(cdio.get(), said);
    // A disc without CD-TEXT gives none; a drive that cannot read it gives none either.
    const cdtext_t* text = cdio_get_cdtext(cdio.get());
    if (text == nullptr || !toc.failure.empty())
        return {};
    CdText result;
    result.disc = {TextOf(text, CDTEXT_FIELD_TITLE, 0), TextOf(text, CDTEXT_FIELD_PERFORMER, 0)};
    for (const CdTrack& track : toc.tracks) {
        const auto number = static_cast<track_t>(track.number);
        result.tracks.push_back({TextOf(text, CDTEXT_FIELD_TITLE, number),
                                 TextOf(text, CDTEXT_FIELD_PERFORMER, number)});
    }
    return result;
}

std::vector<std::string> CdTrackUris(const fs::path& source, const CdToc& toc) {
    std::vector<std::string> uris;
    if (!toc.failure.empty())
        return uris;
    int audioCount = 0;
    for (const CdTrack& track : toc.tracks) {
        if (track.audio)
            ++audioCount;
        uris.push_back(track.audio && track.readableSectors > 0 ? CdTrackUri(source, audioCount)
                                                                : std::string());
    }
    return uris;
}

}  // namespace lumetra::platform
