#include "platform/drive/CdToc.h"

#include "platform/drive/CueSheet.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>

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
