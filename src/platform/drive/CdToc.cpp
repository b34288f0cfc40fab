#include "platform/drive/CdToc.h"

#include "platform/drive/CueSheet.h"

#include <cdio/cdio.h>
#include <cdio/cdtext.h>
#include <cdio/logging.h>
#include <glib.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/files/FileUri.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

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
    std::call_once(routed, [] { RouteCdioLogToTrace(); });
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

// A CD-TEXT field or a sheet's line as the disc or the sheet holds it: UTF-8 when the bytes read
// as such, else the legacy code page of Russian discs and sheets (Windows-1251).
std::string LegacyTextToUtf8(const std::string& bytes) {
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
        return bytes;
    return ConvertText(bytes, "UTF-8", "WINDOWS-1251");
}

std::string TextOf(const cdtext_t* text, cdtext_field_t field, track_t track) {
    const char* value = cdtext_get_const(text, field, track);
    return value != nullptr ? RecoverCdText(value) : std::string();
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
        track.start = start == CDIO_INVALID_LSN ? 0 : start;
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
    const lsn_t leadOut = cdio_get_track_lsn(cdio, static_cast<track_t>(CDIO_CDROM_LEADOUT_TRACK));
    toc.leadOut = leadOut == CDIO_INVALID_LSN ? 0 : leadOut;
    return toc;
}

}  // namespace

bool CdToc::HasPlayableAudio() const {
    return failure.empty() && std::any_of(tracks.begin(), tracks.end(), [](const CdTrack& track) {
               return track.audio && track.readableSectors > 0;
           });
}

void RouteCdioLogToTrace() {
    cdio_log_set_handler(&RouteToTrace);
}

std::string CdTocText(const CdToc& toc) {
    if (!toc.failure.empty() || toc.tracks.empty())
        return {};
    // Drives address the first track's sector as 150: the two seconds of lead-in before it.
    constexpr int kLeadIn = 2 * kCdSectorsPerSecond;
    std::string text =
        std::to_string(toc.tracks.front().number) + " " + std::to_string(toc.tracks.back().number);
    for (const CdTrack& track : toc.tracks) text += " " + std::to_string(track.start + kLeadIn);
    return text + " " + std::to_string(toc.leadOut + kLeadIn);
}

CdToc ReadCdToc(const fs::path& source) {
    RouteCdioLogOnce();
    if (!IsBlockDevice(source))
        return ReadCueImage(source);
    const CollectedMessage said;
    const std::unique_ptr<CdIo_t, CdioCloser> cdio(cdio_open(source.c_str(), DRIVER_DEVICE));
    if (!cdio)
        return CdToc::Refused("cannot read the disc" + said.Suffix());
    return ReadOpened(cdio.get(), said);
}

std::string RecoverCdText(const std::string& fromLibcdio) {
    const std::string bytes = ConvertText(fromLibcdio, "ISO-8859-1", "UTF-8");
    if (bytes.empty())
        return fromLibcdio;
    const std::string text = LegacyTextToUtf8(bytes);
    return text.empty() ? fromLibcdio : text;
}

CdText SheetCdText(const CdToc& toc) {
    if (!toc.failure.empty())
        return {};
    CdText result;
    result.disc = {LegacyTextToUtf8(toc.title), LegacyTextToUtf8(toc.performer)};
    for (const CdTrack& track : toc.tracks)
        result.tracks.push_back({LegacyTextToUtf8(track.title), LegacyTextToUtf8(track.performer)});
    return result;
}

CdText ReadCdText(const fs::path& source) {
    if (!IsBlockDevice(source))
        return SheetCdText(ReadCueImage(source));
    RouteCdioLogOnce();
    const CollectedMessage said;
    const std::unique_ptr<CdIo_t, CdioCloser> cdio(cdio_open(source.c_str(), DRIVER_DEVICE));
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

std::vector<std::int64_t> CdTrackLengths(const CdToc& toc) {
    std::vector<std::int64_t> lengths;
    if (!toc.failure.empty())
        return lengths;
    for (const CdTrack& track : toc.tracks) {
        const int sectors = track.audio ? std::max(0, track.readableSectors) : 0;
        lengths.push_back(static_cast<std::int64_t>(sectors) * 1000 / kCdSectorsPerSecond);
    }
    return lengths;
}

std::vector<std::string> CdTrackUris(const fs::path& source, const CdToc& toc) {
    std::vector<std::string> uris;
    if (!toc.failure.empty())
        return uris;
    int audioCount = 0;
    for (const CdTrack& track : toc.tracks) {
        if (track.audio)
            ++audioCount;
        if (!track.audio || track.readableSectors <= 0) {
            uris.emplace_back();
        } else if (!track.bytes.file.empty()) {
            uris.push_back(CdImageTrackUri(track.bytes.file, track.bytes.begin, track.bytes.end));
        } else {
            uris.push_back(CdTrackUri(source, audioCount));
        }
    }
    return uris;
}

}  // namespace lumetra::platform
