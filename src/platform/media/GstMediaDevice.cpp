#include "platform/media/GstMediaDevice.h"

#include <cdio/logging.h>
#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/media/PipeWireSocket.h"
#include "platform/trace/Trace.h"

namespace lumetra::platform {
namespace {

// playbin's GstPlayFlags (not in an installed header): audio only. The volume is applied by the
// sink bin (see MakeAudioSink), so that it works with every output.
constexpr guint kPlayFlagAudio = 1u << 1;

// How long opening may take before the file counts as unplayable: long enough for a drive that
// spins up, short enough that a stuck stream never freezes the player.
constexpr GstClockTime kPrerollLimit =
    std::chrono::nanoseconds(GstMediaDevice::kPrerollTimeout).count() * GST_NSECOND;
// How long dropping the streams may hold up the device's end (a server that does not answer).
constexpr std::chrono::seconds kDropWait{5};
// How often the output is asked for again while none is in use.
constexpr guint kProbeIntervalMs = 1000;
// How often the verdict of a file still being judged is looked at.
constexpr guint kJudgeIntervalMs = 20;
// How often the place of a playing stream is looked at for an output that went away without a
// word, and how many looks it must stand still before the output is asked whether it is there.
constexpr guint kStallIntervalMs = 1000;
constexpr int kStillLooks = 2;

// The service beep: a 150 ms tone, quieter than music, whatever the music's volume.
constexpr const char* kBeepSource =
    "audiotestsrc wave=sine freq=880 volume=0.3 samplesperbuffer=441 num-buffers=15 "
    "! audioconvert ! audioresample name=beepout";

std::string TakeErrorText(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "";
    g_clear_error(&error);
    return text;
}

// "element: message" of an ERROR or WARNING message.
std::string MessageText(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, &debug);
    } else {
        gst_message_parse_warning(message, &error, &debug);
    }
    g_free(debug);
    std::string source =
        GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : "";
    return source + ": " + TakeErrorText(error);
}

// GStreamer, its plugins and GLib under them report their own troubles through g_log, whose
// default handler writes to stderr. Those lines mean nothing to a user (a decoder asserting on a
// frame it then plays anyway): they go to the trace. Fatal ones still end the program loudly.
GLogFunc previousLogHandler = nullptr;

void RouteLogToTrace(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer) {
    if ((level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0) {
        // GLib shows these only when G_MESSAGES_DEBUG asks for them: left as they are.
        previousLogHandler(domain, level, text, nullptr);
        return;
    }
    const char* kind = (level & G_LOG_LEVEL_CRITICAL) != 0  ? "CRITICAL"
                       : (level & G_LOG_LEVEL_WARNING) != 0 ? "WARNING"
                       : (level & G_LOG_LEVEL_ERROR) != 0   ? "ERROR"
                                                            : "MESSAGE";
    Trace("gstreamer", std::string(domain != nullptr ? domain : "") + "-" + kind + " " +
                           (text != nullptr ? text : ""));
    // The program ends after a fatal one: the user sees why.
    if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0)
        previousLogHandler(domain, level, text, nullptr);
}

void EnsureGstreamer() {
    static std::once_flag routed;
    std::call_once(routed, [] {
        // GLib's own default handler takes no data, so nothing is lost by passing none on.
        previousLogHandler = g_log_set_default_handler(&RouteLogToTrace, nullptr);
    });
    if (gst_is_initialized())
        return;
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw MediaError("GStreamer cannot start: " + text);
    }
}

std::string FactoryName(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
}

// Whether an element made by `factory` is somewhere inside `bin`.
bool HoldsElement(GstElement* bin, std::string_view factory) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    bool found = false;
    while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        found = FactoryName(GST_ELEMENT(g_value_get_object(&item))) == factory;
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return found;
}

GstElement* MakeElement(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr)
        throw MediaError(std::string("GStreamer has no element ") + factory);
    return element;
}

// Whether `sink` can open its device (a sink reaches READY only then). Takes the element.
bool Opens(GstElement* sink) {
    if (sink == nullptr)
        return false;
    gst_object_ref_sink(sink);
    const bool opens = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
    return opens;
}

// Whether the output a sink description names is PipeWire's own: its server is asked for by its
// socket (see PipeWireSocket.h).
bool UsesPipeWire(std::string_view description) {
    return description.find("pipewiresink") != std::string_view::npos;
}

// Whether the output a sink description (gst-launch syntax, a factory's name included) names can
// be opened now.
bool OpensDescription(const std::string& description) {
    // A sink of PipeWire still opens after its server has gone while another of this process
    // holds their shared connection to it.
    if (UsesPipeWire(description) && PipeWireGone())
        return false;
    GError* error = nullptr;
    GstElement* sink = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (error != nullptr) {
        g_clear_error(&error);
        if (sink != nullptr)
            gst_object_unref(gst_object_ref_sink(sink));
        return false;
    }
    return Opens(sink);
}

// Where the sound goes: a sink in gst-launch syntax, or nullopt when no output opens. Runs on a
// thread of its own (OutputProbe): opening a server's output waits for the server to answer.
std::optional<std::string> FindOutput() {
    const char* custom = std::getenv("LUMETRA_AUDIO_SINK");
    if (custom != nullptr && *custom != '\0') {
        GError* error = nullptr;
        GstElement* sink = gst_parse_bin_from_description(custom, TRUE, &error);
        if (sink != nullptr)
            gst_object_unref(gst_object_ref_sink(sink));
        if (sink != nullptr && error == nullptr) {
            // The chosen output, once it opens: no other stands in for it.
            if (OpensDescription(custom))
                return std::string(custom);
            return std::nullopt;
        }
        // Once a process: the choice is asked again while no output is in use.
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
            std::fprintf(stderr,
                         "%s: LUMETRA_AUDIO_SINK \"%s\" is not a usable sink (%s); using the "
                         "audio output instead\n",
                         program_invocation_short_name, custom, TakeErrorText(error).c_str());
        } else {
            g_clear_error(&error);
        }
    }
    // A fixed order, not the automatic sink: that one tries outputs (OpenAL among them) that
    // shout on stderr when there is no sound card.
    for (const char* factory : {"pulsesink", "pipewiresink", "alsasink"}) {
        if (OpensDescription(factory))
            return std::string(factory);
    }
    return std::nullopt;
}

// sync: the silent sink takes as long as the sound would, so the player keeps its pace.
constexpr const char* kSilentOutput = "fakesink sync=true";

// The volume element at the head of every audio sink. The volume is ours rather than playbin's
// soft volume, whose element stays alive after every stream it played (this GStreamer leaks it).
constexpr const char* kLevelName = "level";

// The element that gives a stream its title: the sound server names a stream after the title
// tag its output receives.
constexpr const char* kTitleName = "title";

// What the sound server is told about one stream.
struct StreamLabel {
    StreamRole role = StreamRole::Music;
    std::string title;
    const GstMediaDevice::Application* application = nullptr;
};

bool HasElement(const char* factory) {
    GstElementFactory* found = gst_element_factory_find(factory);
    if (found == nullptr)
        return false;
    gst_object_unref(found);
    return true;
}

// `title` (and `artist`, when given) as the tags property of taginject takes them:
// `title=(string)"..."`.
std::string TitleTag(const std::string& title, const std::string& artist = {}) {
    // A tag's text must be UTF-8; a file name need not be.
    gchar* valid = g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size()));
    GstStructure* tags = gst_structure_new("taglist", GST_TAG_TITLE, G_TYPE_STRING, valid, nullptr);
    g_free(valid);
    if (!artist.empty()) {
        gchar* validArtist = g_utf8_make_valid(artist.c_str(), static_cast<gssize>(artist.size()));
        gst_structure_set(tags, GST_TAG_ARTIST, G_TYPE_STRING, validArtist, nullptr);
        g_free(validArtist);
    }
    gchar* text = gst_structure_to_string(tags);
    gst_structure_free(tags);
    std::string field = text;
    g_free(text);
    // Without the structure's name (taginject puts its own in front) and its closing ';'.
    field = field.substr(field.find(',') + 1);
    while (!field.empty() && (field.back() == ';' || field.back() == ' ')) field.pop_back();
    return field;
}

// The sound server's properties of a stream (PulseAudio's and PipeWire's names are the same).
GstStructure* StreamProperties(const StreamLabel& label) {
    GstStructure* properties =
        gst_structure_new("props", "media.role", G_TYPE_STRING,
                          label.role == StreamRole::Music ? "music" : "event", nullptr);
    if (!label.title.empty()) {
        gchar* valid =
            g_utf8_make_valid(label.title.c_str(), static_cast<gssize>(label.title.size()));
        gst_structure_set(properties, "media.name", G_TYPE_STRING, valid, nullptr);
        g_free(valid);
    }
    if (label.application != nullptr && !label.application->name.empty()) {
        gst_structure_set(properties, "application.name", G_TYPE_STRING,
                          label.application->name.c_str(), nullptr);
    }
    if (label.application != nullptr && !label.application->iconName.empty()) {
        gst_structure_set(properties, "application.icon_name", G_TYPE_STRING,
                          label.application->iconName.c_str(), nullptr);
    }
    return properties;
}

bool HasProperty(GstElement* element, const char* name, GType type) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    return spec != nullptr && G_PARAM_SPEC_VALUE_TYPE(spec) == type &&
           (spec->flags & G_PARAM_WRITABLE) != 0;
}

// Gives the outputs in `sink` (those that talk to a sound server) the stream's properties.
void LabelOutputs(GstElement* sink, const StreamLabel& label) {
    GstStructure* properties = StreamProperties(label);
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(sink));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (HasProperty(element, "stream-properties", GST_TYPE_STRUCTURE))
            g_object_set(element, "stream-properties", properties, nullptr);
        // PulseAudio's client: the application as the mixer lists it.
        if (label.application != nullptr && !label.application->name.empty() &&
            HasProperty(element, "client-name", G_TYPE_STRING)) {
            g_object_set(element, "client-name", label.application->name.c_str(), nullptr);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    gst_structure_free(properties);
    if (GstElement* title = gst_bin_get_by_name(GST_BIN(sink), kTitleName)) {
        if (!label.title.empty())
            g_object_set(title, "tags", TitleTag(label.title).c_str(), nullptr);
        gst_object_unref(title);
    }
}

// Runs on the streaming thread for each event on its way into a file's sink: a file whose own
// tags name it hands that title (and artist) to the title injector, which otherwise would follow
// them with the name given to the stream, and the sound server would show that instead.
GstPadProbeReturn FollowStreamTitle(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer title) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_TAG)
        return GST_PAD_PROBE_OK;
    GstTagList* list = nullptr;
    gst_event_parse_tag(event, &list);
    gchar* named = nullptr;
    if (list != nullptr && gst_tag_list_get_string(list, GST_TAG_TITLE, &named) &&
        named != nullptr && *named != '\0') {
        gchar* artist = nullptr;
        gst_tag_list_get_string(list, GST_TAG_ARTIST, &artist);
        g_object_set(title, "tags", TitleTag(named, artist != nullptr ? artist : "").c_str(),
                     nullptr);
        g_free(artist);
    }
    g_free(named);
    return GST_PAD_PROBE_OK;
}

// Lets the stream of `sink`, a file's, be titled by the file's own tags where it has them.
void TitleByTags(GstElement* sink) {
    GstElement* title = gst_bin_get_by_name(GST_BIN(sink), kTitleName);
    if (title == nullptr)
        return;
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (pad != nullptr) {
        // The probe holds the injector for as long as it lives.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &FollowStreamTitle, title,
                          gst_object_unref);
        gst_object_unref(pad);
    } else {
        gst_object_unref(title);
    }
}

// A new sink bin: the volume, the title, then the process's output, told what the stream is. The
// caller owns the reference it gets (not a floating one) and gives it up once a bin or playbin
// holds the sink.
GstElement* MakeAudioSink(const std::string& output, const StreamLabel& label) {
    static const bool titles = HasElement("taginject");
    std::string description = std::string("volume name=") + kLevelName + " ! ";
    if (titles)
        description += std::string("taginject name=") + kTitleName + " ! ";
    description += output;
    GError* error = nullptr;
    GstElement* sink = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (sink != nullptr && error != nullptr) {
        gst_object_unref(gst_object_ref_sink(sink));
        sink = nullptr;
    }
    if (sink == nullptr)
        throw MediaError("the audio output cannot be built: " + TakeErrorText(error));
    sink = GST_ELEMENT(gst_object_ref_sink(sink));
    LabelOutputs(sink, label);
    return sink;
}

// The General MIDI soundfont for fluiddec: the system's chosen one first.
const std::string& SoundFont() {
    static const std::string path = [] {
        std::vector<std::string> dirs;
        for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
            dirs.emplace_back(*dir);
        }
        dirs.emplace_back("/usr/share");
        for (const char* name : {"sounds/sf2/default-GM.sf2", "sounds/sf3/default-GM.sf3",
                                 "sounds/sf2/FluidR3_GM.sf2"}) {
            for (const std::string& dir : dirs) {
                const std::string candidate = dir + "/" + name;
                if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_REGULAR))
                    return candidate;
            }
        }
        Trace("error", "no General MIDI soundfont found; MIDI files play silently");
        return std::string();
    }();
    return path;
}

// Runs on a streaming thread for every element playbin creates, before it starts.
void OnElementSetup(GstElement* /*playbin*/, GstElement* element, gpointer /*data*/) {
    if (FactoryName(element) != "fluiddec" || SoundFont().empty())
        return;
    gchar* chosen = nullptr;
    g_object_get(element, "soundfont", &chosen, nullptr);
    if (chosen == nullptr)
        g_object_set(element, "soundfont", SoundFont().c_str(), nullptr);
    g_free(chosen);
}

std::string FileToUri(const std::string& file) {
    if (file.empty())
        throw MediaError("no file name");
    // A NUL would cut the name short and open another file.
    if (file.find('\0') != std::string::npos)
        throw MediaError("file name holds a NUL byte");
    GError* error = nullptr;
    gchar* uri = gst_filename_to_uri(file.c_str(), &error);
    if (uri == nullptr)
        throw MediaError("no URI for " + file + ": " + TakeErrorText(error));
    std::string result = uri;
    g_free(uri);
    return result;
}

// The drive gives URIs; a plain path is taken as a file all the same. An empty one is a track
// with nothing to play, and stays empty.
std::string TrackUri(const std::string& track) {
    return track.empty() || gst_uri_is_valid(track.c_str()) ? track : FileToUri(track);
}

constexpr std::string_view kCdScheme = "cdda://";

// The device and track of "cdda://<escaped device>#<n>" (GStreamer's form; the bare "cdda://<n>"
// means the CD source's default device). nullopt when the URI is not of that form.
struct CdTrackAddress {
    std::string device;
    guint track = 0;
};

std::optional<CdTrackAddress> ParseCdUri(const std::string& uri) {
    if (!uri.starts_with(kCdScheme))
        return std::nullopt;
    const std::string rest = uri.substr(kCdScheme.size());
    const std::size_t hash = rest.rfind('#');
    const std::string number = hash == std::string::npos ? rest : rest.substr(hash + 1);
    if (number.empty() || number.size() > 2 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    CdTrackAddress address;
    address.track = static_cast<guint>(std::stoi(number));
    if (address.track < 1)
        return std::nullopt;
    if (hash != std::string::npos) {
        gchar* device = g_uri_unescape_string(rest.substr(0, hash).c_str(), nullptr);
        if (device == nullptr)
            return std::nullopt;
        address.device = device;
        g_free(device);
    }
    return address;
}

bool IsBlockDevice(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode);
}

// cdparanoiasrc's checks without PARANOIA_MODE_NEVERSKIP: verify, overlap, scratch and repair
// (0x1e). Never-skip (in its "full" mode) would re-read a sector it cannot repair for ever, and
// the track would hang instead of being skipped.
constexpr guint kParanoiaCorrecting = 0x02 | 0x04 | 0x08 | 0x10;

// The CD source for `address`: cdparanoiasrc for a drive, with its error correction (cdiocddasrc
// where that is missing); cdiocddasrc for anything else libcdio reads. A floating element.
GstElement* MakeCdSource(const CdTrackAddress& address) {
    const bool drive = address.device.empty() || IsBlockDevice(address.device);
    GstElement* source = nullptr;
    if (drive) {
        source = gst_element_factory_make("cdparanoiasrc", nullptr);
        if (source != nullptr)
            g_object_set(source, "paranoia-mode", kParanoiaCorrecting, nullptr);
    }
    if (source == nullptr) {
        // cdiocddasrc puts a libcdio log handler of its own in place as it is first made, and
        // libcdio's words would no longer reach the trace: ours goes back in place.
        const cdio_log_handler_t ours = cdio_log_set_handler(cdio_default_log_handler);
        cdio_log_set_handler(ours);
        source = gst_element_factory_make("cdiocddasrc", nullptr);
        cdio_log_set_handler(ours);
    }
    if (source == nullptr) {
        throw MediaError(drive ? "GStreamer has no CD source (cdparanoiasrc, cdiocddasrc)"
                               : "GStreamer has no cdiocddasrc to read a CD image "
                                 "(gstreamer1.0-plugins-ugly)");
    }
    if (!address.device.empty())
        g_object_set(source, "device", address.device.c_str(), nullptr);
    g_object_set(source, "track", address.track, nullptr);
    return source;
}

constexpr std::string_view kImageScheme = "cdimage://";

// "cdimage://<escaped file>#<begin>-<end>": a CD image's track, the bytes of `file` from begin
// up to end, raw 44.1 kHz 16-bit stereo. nullopt when the URI is not of that form.
struct ImageTrackAddress {
    std::string file;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

std::optional<ImageTrackAddress> ParseImageUri(const std::string& uri) {
    if (!uri.starts_with(kImageScheme))
        return std::nullopt;
    const std::string rest = uri.substr(kImageScheme.size());
    const std::size_t hash = rest.rfind('#');
    if (hash == std::string::npos)
        return std::nullopt;
    ImageTrackAddress address;
    const std::string range = rest.substr(hash + 1);
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == range.size() ||
        range.find_first_not_of("0123456789-") != std::string::npos ||
        range.find('-', dash + 1) != std::string::npos || range.size() > 41)
        return std::nullopt;
    address.begin = std::stoull(range.substr(0, dash));
    address.end = std::stoull(range.substr(dash + 1));
    if (address.end < address.begin)
        return std::nullopt;
    gchar* file = g_uri_unescape_string(rest.substr(0, hash).c_str(), nullptr);
    if (file == nullptr)
        return std::nullopt;
    address.file = file;
    g_free(file);
    return address;
}

// What the source of an image's track reads: its open file and where in it the track lies. Freed
// with the source.
struct ImageRange {
    int fd = -1;
    std::uint64_t begin = 0;
    std::uint64_t size = 0;
    std::atomic<std::uint64_t> offset{0};  // into the track, where the next read starts
    ~ImageRange() {
        if (fd >= 0)
            ::close(fd);
    }
};

// CD audio: 44.1 kHz, 16-bit stereo frames of 4 bytes.
constexpr std::uint64_t kCdRate = 44100;
constexpr std::uint64_t kCdFrameBytes = 4;

// Called on the source's streaming thread: the next piece of the track, stamped with its time in
// the track, or its end.
void FeedImage(GstAppSrc* source, guint /*length*/, gpointer data) {
    auto* range = static_cast<ImageRange*>(data);
    // A tenth of a second of sound each time: small enough that a seek is quick.
    constexpr std::uint64_t kPiece = kCdRate / 10 * kCdFrameBytes;
    const std::uint64_t at = range->offset.load();
    if (at >= range->size) {
        gst_app_src_end_of_stream(source);
        return;
    }
    const std::uint64_t count = std::min(kPiece, range->size - at);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, count, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    std::uint64_t got = 0;
    int problem = 0;
    while (got < count) {
        const ssize_t read = ::pread(range->fd, map.data + got, count - got,
                                     static_cast<off_t>(range->begin + at + got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0) {
            problem = read < 0 ? errno : 0;
            break;
        }
        got += static_cast<std::uint64_t>(read);
    }
    gst_buffer_unmap(buffer, &map);
    if (got < count) {
        gst_buffer_unref(buffer);
        // The file was cut short or cannot be read: the track ends with an error, and is skipped.
        const std::string why =
            problem != 0 ? std::strerror(problem) : std::string("the image file ends early");
        GST_ELEMENT_ERROR(source, RESOURCE, READ, ("%s", why.c_str()), (nullptr));
        return;
    }
    const std::uint64_t frame = at / kCdFrameBytes;
    const std::uint64_t frames = count / kCdFrameBytes;
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(frame, GST_SECOND, kCdRate);
    GST_BUFFER_DURATION(buffer) =
        gst_util_uint64_scale(frame + frames, GST_SECOND, kCdRate) - GST_BUFFER_PTS(buffer);
    range->offset.store(at + count);
    gst_app_src_push_buffer(source, buffer);
}

// A seek to `time` (nanoseconds into the track): the next read starts at the frame there.
gboolean SeekImage(GstAppSrc* /*source*/, guint64 time, gpointer data) {
    auto* range = static_cast<ImageRange*>(data);
    const std::uint64_t frame = gst_util_uint64_scale(time, kCdRate, GST_SECOND);
    range->offset.store(std::min(frame * kCdFrameBytes, range->size));
    return TRUE;
}

void FreeImageRange(gpointer data) {
    delete static_cast<ImageRange*>(data);
}

// The source of a CD image's track: its bytes as CD audio, stamped with their time, so that its
// length, position and seeks are the track's own, as a CD source's are. A floating element.
GstElement* MakeImageSource(const ImageTrackAddress& address) {
    // Not blocking: a FIFO in the file's place must not hang the player.
    const int fd = ::open(address.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const std::string why = fd < 0 ? std::strerror(errno) : "not a regular file";
        if (fd >= 0)
            ::close(fd);
        throw MediaError(address.file + ": " + why);
    }
    auto* range = new ImageRange;
    range->fd = fd;
    range->begin = address.begin;
    // Whole frames only: a torn last frame would swap the channels of what follows it.
    range->size = (address.end - address.begin) / kCdFrameBytes * kCdFrameBytes;
    GstElement* feed = gst_element_factory_make("appsrc", nullptr);
    if (feed == nullptr) {
        delete range;
        throw MediaError("GStreamer has no appsrc to read a CD image (gstreamer1.0-plugins-base)");
    }
    g_object_set_data_full(G_OBJECT(feed), "lumetra-image-range", range, &FreeImageRange);
    GstCaps* caps = gst_caps_new_simple(
        "audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
        "rate", G_TYPE_INT, static_cast<int>(kCdRate), "channels", G_TYPE_INT, 2, nullptr);
    g_object_set(feed, "format", GST_FORMAT_TIME, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_app_src_set_duration(
        GST_APP_SRC(feed), gst_util_uint64_scale(range->size / kCdFrameBytes, GST_SECOND, kCdRate));
    gst_app_src_set_stream_type(GST_APP_SRC(feed), GST_APP_STREAM_TYPE_SEEKABLE);
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = &FeedImage;
    callbacks.seek_data = &SeekImage;
    gst_app_src_set_callbacks(GST_APP_SRC(feed), &callbacks, range, nullptr);
    return feed;
}

// Fills what `list` holds of title, artist, album and track number into `tags`; the rest stays.
void MergeTags(const GstTagList* list, TrackTags& tags) {
    const auto text = [list](const char* name, std::string& field) {
        gchar* value = nullptr;
        if (gst_tag_list_get_string(list, name, &value) && value != nullptr) {
            // A tag's text is UTF-8 by GStreamer's rules; this keeps a broken one readable too.
            gchar* valid = g_utf8_make_valid(value, -1);
            field = valid;
            g_free(valid);
        }
        g_free(value);
    };
    text(GST_TAG_TITLE, tags.title);
    text(GST_TAG_ARTIST, tags.artist);
    text(GST_TAG_ALBUM, tags.album);
    guint number = 0;
    if (gst_tag_list_get_uint(list, GST_TAG_TRACK_NUMBER, &number) && number > 0 && number < 10000)
        tags.trackNumber = static_cast<int>(number);
}

// Runs on the streaming thread for each event on its way into a file's sink: what the file says
// of itself (the title injector, further on, adds the name the device gives the stream). Read
// there rather than asked of playbin, whose answer waits for an output that may not answer.
GstPadProbeReturn CollectTags(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_TAG)
        return GST_PAD_PROBE_OK;
    GstTagList* list = nullptr;
    gst_event_parse_tag(event, &list);
    if (list == nullptr)
        return GST_PAD_PROBE_OK;
    StreamTags& box = **static_cast<std::shared_ptr<StreamTags>*>(data);
    const std::lock_guard lock(box.mutex);
    MergeTags(list, box.tags);
    return GST_PAD_PROBE_OK;
}

// Each stream fills a box of its own, so that what an old stream still says never lands with the
// next file.
void CollectTagsOf(GstElement* sink, const std::shared_ptr<StreamTags>& box) {
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (pad == nullptr)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &CollectTags,
                      new std::shared_ptr<StreamTags>(box), [](gpointer data) {
                          delete static_cast<std::shared_ptr<StreamTags>*>(data);
                      });
    gst_object_unref(pad);
}

GSource* WatchBus(GstElement* pipeline, GstBusFunc callback, gpointer data) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GSource* watch = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    g_source_set_callback(watch, G_SOURCE_FUNC(callback), data, nullptr);
    // The default context: the one the GUI thread's event loop runs.
    g_source_attach(watch, nullptr);
    return watch;
}

void DropWatch(GSource*& watch) {
    if (watch == nullptr)
        return;
    g_source_destroy(watch);
    g_source_unref(watch);
    watch = nullptr;
}

}  // namespace

// The thread of one pipeline: its state changes, seeks and its end run here, in the order they
// were asked for, so that an output that hangs (a sound server that stopped answering) holds up
// this thread and never the GUI thread. It also keeps what the stream's own threads report
// (prerolled, an error, an audio stream found) for Open to wait on. It lives until its last job
// has run, whoever still holds it.
class StateWorker : public std::enable_shared_from_this<StateWorker> {
  public:
    using Job = std::function<void(GstElement*)>;
    enum class Verdict { Prerolled, Decoding, Failed, TimedOut };

    // Takes a reference of its own to `pipeline`; `output` (inside it) is the bin whose errors are
    // the output's.
    static std::shared_ptr<StateWorker> Start(GstElement* pipeline, GstElement* output) {
        std::shared_ptr<StateWorker> worker(new StateWorker(pipeline, output));
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, &StateWorker::OnMessage, worker.get(), nullptr);
        gst_object_unref(bus);
        if (g_signal_lookup("audio-changed", G_OBJECT_TYPE(pipeline)) != 0) {
            g_signal_connect(pipeline, "audio-changed", G_CALLBACK(&StateWorker::OnAudioChanged),
                             worker.get());
        }
        std::thread([self = worker] { self->Run(); }).detach();
        return worker;
    }

    void Post(Job job) {
        {
            const std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        changed_.notify_all();
    }

    // The last job: the pipeline to nothing and let go; then the thread ends.
    void Retire() {
        {
            const std::lock_guard lock(mutex_);
            retiring_ = true;
        }
        changed_.notify_all();
    }

    bool WaitEnded(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }
    bool Ended() {
        const std::lock_guard lock(mutex_);
        return ended_;
    }

    // Waits until the stream has prerolled or failed, or has held an audio stream for `grace`
    // (the decoder is in place; the output is what it waits for), at most `limit`.
    Verdict WaitVerdict(std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                        std::string& error, bool& fromOutput) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!error_.empty()) {
                error = error_;
                fromOutput = errorFromOutput_;
                return Verdict::Failed;
            }
            if (prerolled_)
                return Verdict::Prerolled;
            auto until = deadline;
            if (audio_) {
                if (std::chrono::steady_clock::now() >= audioSince_ + grace)
                    return Verdict::Decoding;
                until = std::min(until, audioSince_ + grace);
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return Verdict::TimedOut;
            changed_.wait_until(lock, until);
        }
    }

    // Whether the stream has shown an audio stream (playbin's "audio-changed").
    bool HasAudio() {
        const std::lock_guard lock(mutex_);
        return audio_;
    }

    // Seeks asked for and not yet done.
    int SeeksPending() const { return seeksPending_.load(); }
    void SeekPosted() { ++seeksPending_; }
    void SeekDone() { --seeksPending_; }

  private:
    StateWorker(GstElement* pipeline, GstElement* output)
        : pipeline_(GST_ELEMENT(gst_object_ref(pipeline))), output_(output) {}

    void Run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !jobs_.empty() || retiring_; });
                if (jobs_.empty())
                    break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job(pipeline_);
            } catch (const std::exception& error) {
                Trace("error", std::string("media thread: ") + error.what());
            }
        }
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        g_signal_handlers_disconnect_by_data(pipeline_, this);
        GstBus* bus = gst_element_get_bus(pipeline_);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    // On the thread that posts the message; passes every message on to the bus watch.
    static GstBusSyncReply OnMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) {
        auto* self = static_cast<StateWorker*>(data);
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_ASYNC_DONE || type == GST_MESSAGE_ERROR) {
            {
                const std::lock_guard lock(self->mutex_);
                if (type == GST_MESSAGE_ASYNC_DONE) {
                    self->prerolled_ = true;
                } else if (self->error_.empty()) {
                    self->error_ = MessageText(message);
                    GstObject* source = GST_MESSAGE_SRC(message);
                    self->errorFromOutput_ =
                        self->output_ != nullptr && source != nullptr &&
                        (source == GST_OBJECT(self->output_) ||
                         gst_object_has_as_ancestor(source, GST_OBJECT(self->output_)));
                }
            }
            self->changed_.notify_all();
        }
        return GST_BUS_PASS;
    }

    static void OnAudioChanged(GstElement* /*playbin*/, gpointer data) {
        auto* self = static_cast<StateWorker*>(data);
        {
            const std::lock_guard lock(self->mutex_);
            if (!self->audio_) {
                self->audio_ = true;
                self->audioSince_ = std::chrono::steady_clock::now();
            }
        }
        self->changed_.notify_all();
    }

    GstElement* pipeline_;
    GstElement* output_;  // not owned: lives as long as the pipeline
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool retiring_ = false;
    bool ended_ = false;
    bool prerolled_ = false;
    bool audio_ = false;
    std::chrono::steady_clock::time_point audioSince_;
    std::string error_;
    bool errorFromOutput_ = false;
    std::atomic<int> seeksPending_{0};
};

// One look for an output, on a thread of its own: a sound server that does not answer holds up
// only that thread.
struct OutputProbe {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> found;

    // Looks for an output (`description` empty), or whether the output `description` still opens.
    static std::shared_ptr<OutputProbe> Start(const std::string& description = {}) {
        auto probe = std::make_shared<OutputProbe>();
        std::thread([probe, description] {
            std::optional<std::string> output;
            try {
                if (description.empty()) {
                    output = FindOutput();
                } else if (OpensDescription(description)) {
                    output = description;
                }
            } catch (const std::exception& error) {
                Trace("error", std::string("looking for the output: ") + error.what());
            }
            {
                const std::lock_guard lock(probe->mutex);
                probe->found = std::move(output);
                probe->finished = true;
            }
            probe->done.notify_all();
        }).detach();
        return probe;
    }

    bool Wait(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, limit, [&] { return finished; });
    }
};

namespace {

// Asks `worker` to take its pipeline to `state`.
void PostState(StateWorker& worker, GstState state) {
    worker.Post([state](GstElement* pipeline) { gst_element_set_state(pipeline, state); });
}

}  // namespace

GstMediaDevice::GstMediaDevice(const DiscDrive* drive, Application application)
    : drive_(drive), application_(std::move(application)) {
    EnsureGstreamer();
    // Everything a playbin is built from must be there before anything is opened.
    for (const char* factory : {"playbin", "fakesink", "volume", "audioconvert", "audioresample"}) {
        GstElementFactory* found = gst_element_factory_find(factory);
        if (found == nullptr)
            throw MediaError(std::string("GStreamer has no element ") + factory);
        gst_object_unref(found);
    }
    // The output is looked for at once: the first Open seldom has to wait for it.
    probe_ = OutputProbe::Start();
}

GstMediaDevice::~GstMediaDevice() {
    for (guint source : notifySources_) g_source_remove(source);
    StopJudging();
    if (stallTimer_ != 0)
        g_source_remove(stallTimer_);
    if (probeTimer_ != 0)
        g_source_remove(probeTimer_);
    StopBeep();
    Unload();
    // Every stream is dropped before GStreamer may be taken down; one whose sound server does not
    // answer is left to its thread.
    const auto deadline = std::chrono::steady_clock::now() + kDropWait;
    for (const auto& worker : retired_) {
        if (!worker->WaitEnded(std::max<std::chrono::steady_clock::duration>(
                deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1)))) {
            Trace("error", "a stream is still being dropped: the sound server does not answer");
        }
    }
    for (const auto& probe : {probe_, outputCheck_}) {
        if (probe != nullptr)
            probe->Wait(std::max<std::chrono::steady_clock::duration>(
                deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1)));
    }
}

void GstMediaDevice::Retire(std::shared_ptr<StateWorker>& worker) {
    if (worker == nullptr)
        return;
    worker->Retire();
    std::erase_if(retired_, [](const auto& old) { return old->Ended(); });
    retired_.push_back(std::move(worker));
    worker = nullptr;
}

void GstMediaDevice::WaitForFirstOutput() {
    if (outputState_ != OutputState::Unknown)
        return;
    if (probe_ == nullptr)
        probe_ = OutputProbe::Start();
    if (probe_->Wait(kFirstOutputWait) && probe_->found) {
        outputState_ = OutputState::Real;
        output_ = *probe_->found;
        probe_ = nullptr;
        Trace("output", output_);
        WatchForStall();
        return;
    }
    outputState_ = OutputState::Silent;
    if (probe_->Wait(std::chrono::milliseconds(0))) {
        // Once a process, as before any server could answer.
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
            std::fprintf(stderr, "%s: no audio output; playing silently\n",
                         program_invocation_short_name);
        }
        Trace("output", "none: playing silently");
        probe_ = nullptr;
    } else {
        Trace("output", "none yet: the sound server does not answer; playing silently");
    }
    StartProbe();
}

void GstMediaDevice::StartProbe() {
    if (probeTimer_ == 0)
        probeTimer_ = g_timeout_add(kProbeIntervalMs, &GstMediaDevice::OnProbeTimer, this);
}

gboolean GstMediaDevice::OnProbeTimer(void* data) {
    auto* self = static_cast<GstMediaDevice*>(data);
    if (self->probe_ == nullptr) {
        self->probe_ = OutputProbe::Start();
        return G_SOURCE_CONTINUE;
    }
    // One look at a time: a server that does not answer holds up only the look under way.
    if (!self->probe_->Wait(std::chrono::milliseconds(0)))
        return G_SOURCE_CONTINUE;
    const std::optional<std::string> found = self->probe_->found;
    self->probe_ = nullptr;
    if (!found) {
        self->probe_ = OutputProbe::Start();
        return G_SOURCE_CONTINUE;
    }
    self->probeTimer_ = 0;
    self->outputState_ = OutputState::Real;
    self->output_ = *found;
    Trace("output", self->output_);
    self->WatchForStall();
    try {
        self->Reload();
    } catch (const std::exception& error) {
        Trace("error", std::string("reopening in the new output: ") + error.what());
    }
    return G_SOURCE_REMOVE;
}

void GstMediaDevice::WatchForStall() {
    stillLooks_ = 0;
    outputCheck_ = nullptr;
    if (stallTimer_ == 0)
        stallTimer_ = g_timeout_add(kStallIntervalMs, &GstMediaDevice::OnStallTimer, this);
}

gboolean GstMediaDevice::OnStallTimer(void* data) {
    auto* self = static_cast<GstMediaDevice*>(data);
    if (self->outputState_ != OutputState::Real) {
        self->stallTimer_ = 0;
        return G_SOURCE_REMOVE;
    }
    try {
        self->LookForStall();
    } catch (const std::exception& error) {
        Trace("error", std::string("watching the output: ") + error.what());
    }
    // LookForStall may have found the output lost, and then the watch ends.
    if (self->outputState_ != OutputState::Real) {
        self->stallTimer_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void GstMediaDevice::LookForStall() {
    // PipeWire's own sink neither reports its server gone nor stands still: its stream runs on by
    // its own clock into a connection nobody reads.
    if (UsesPipeWire(output_) && PipeWireGone()) {
        Trace("error", "nobody listens on PipeWire's socket " + PipeWireSockets().front().string());
        OnOutputLost("the sound server went away");
        return;
    }
    // PulseAudio's sink reports a server that went away itself, and asking it again whether it
    // opens, while the server is stopped, may hold up its other streams: it is left alone.
    if (output_.find("pulsesink") != std::string::npos)
        return;
    // Only a stream that should move: playing, loaded, not held, not moving to a seek's place.
    const bool shouldMove = playbin_ != nullptr && mode_ == MediaMode::Playing && !held_ &&
                            !atEnd_ && judgeTimer_ == 0 &&
                            (worker_ == nullptr || worker_->SeeksPending() == 0);
    const std::optional<std::int64_t> place = shouldMove ? Position() : std::nullopt;
    if (!place || *place != stillAt_) {
        stillAt_ = place.value_or(-1);
        stillLooks_ = 0;
        outputCheck_ = nullptr;
        return;
    }
    if (++stillLooks_ < kStillLooks)
        return;
    // Some outputs (a custom one) say nothing when their server goes away: the stream just stands
    // still. Whether the output still opens tells a server gone (it does not) from one that
    // is slow or stopped for a while (the look waits, on its own thread, and tells nothing).
    if (outputCheck_ == nullptr) {
        outputCheck_ = OutputProbe::Start(output_);
        return;
    }
    if (!outputCheck_->Wait(std::chrono::milliseconds(0)))
        return;
    const bool gone = !outputCheck_->found;
    outputCheck_ = nullptr;
    stillLooks_ = 0;
    if (gone) {
        Trace("error", "the stream stands still at " + std::to_string(*place) + " ms and " +
                           output_ + " no longer opens");
        OnOutputLost("the sound server went away");
    }
}

void GstMediaDevice::OnOutputLost(const std::string& reason) {
    if (outputState_ != OutputState::Real)
        return;
    Trace("output", "lost " + reason);
    outputState_ = OutputState::Lost;
    output_.clear();
    StopBeep();
    // Held where it stood: neither the track's failure nor its end.
    Reload();
    StartProbe();
}

std::int64_t GstMediaDevice::PlaceForReload() {
    if (const auto place = Position())
        return *place;
    return lastPlace_;
}

void GstMediaDevice::Reload() {
    if (opened_ == Opened::Nothing)
        return;
    if (opened_ == Opened::File && (atEnd_ || playbin_ == nullptr)) {
        // Played to its end, or taken down by an error: the next Play loads it again anyway.
        Unload();
        return;
    }
    const std::int64_t place = std::max<std::int64_t>(0, PlaceForReload());
    const bool playing = mode_ == MediaMode::Playing;
    Trace("reopen", std::to_string(place));
    if (opened_ == Opened::File) {
        Unload();
        try {
            MakePlaybin(uri_, openedTitle_);
        } catch (const MediaError& error) {
            Trace("error", "reopen " + fileName_ + ": " + error.what());
            mode_ = MediaMode::Stopped;
            EndPendingPlay(NotifyValue::Failure);
            return;
        }
        PostState(*worker_, GST_STATE_PAUSED);
    } else {
        LoadTrack(track_, false, step_);
        if (playbin_ == nullptr)
            return;
    }
    PostSeek(place);
    if (playing && MayPlay())
        RequestState(GST_STATE_PLAYING);
}

GstElement* GstMediaDevice::MakeSink(StreamRole role, const std::string& title) {
    WaitForFirstOutput();
    held_ = outputState_ == OutputState::Lost;
    return MakeAudioSink(outputState_ == OutputState::Real ? output_ : kSilentOutput,
                         {role, title, &application_});
}

void GstMediaDevice::MakePlaybin(const std::string& uri, const std::string& title) {
    playbin_ = GST_ELEMENT(gst_object_ref_sink(MakeElement("playbin")));
    GstElement* sink = nullptr;
    try {
        sink = MakeSink(openedRole_, title);
    } catch (const MediaError&) {
        Unload();
        throw;
    }
    // Video and text sinks that never open a window: playbin consults them while it picks
    // decoders even when it plays audio only. playbin takes the floating ones; the audio sink is
    // ours, and it keeps its own reference to it.
    level_ = gst_bin_get_by_name(GST_BIN(sink), kLevelName);
    g_object_set(level_, "volume", volume_, nullptr);
    // A music file is shown to the sound server by its own title; a prompt by its name.
    if (openedRole_ == StreamRole::Music)
        TitleByTags(sink);
    // A file loaded again (after its end, into a new output) keeps what it said: its new stream
    // says the same. Another file gets a box of its own (Close drops the old one).
    if (tags_ == nullptr)
        tags_ = std::make_shared<StreamTags>();
    CollectTagsOf(sink, tags_);
    g_object_set(playbin_, "flags", kPlayFlagAudio, "video-sink", MakeElement("fakesink"),
                 "text-sink", MakeElement("fakesink"), "audio-sink", sink, "uri", uri.c_str(),
                 nullptr);
    sinkBin_ = sink;  // our reference: playbin holds one of its own
    g_signal_connect(playbin_, "element-setup", G_CALLBACK(OnElementSetup), nullptr);
    busWatch_ = WatchBus(playbin_, &GstMediaDevice::OnBusMessage, this);
    worker_ = StateWorker::Start(playbin_, sinkBin_);
}

void GstMediaDevice::MakeCdPipeline(const std::string& uri, const std::string& title) {
    const std::optional<CdTrackAddress> address = ParseCdUri(uri);
    const std::optional<ImageTrackAddress> image = ParseImageUri(uri);
    if (!address && !image)
        throw MediaError("not a CD track: " + uri);
    playbin_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    try {
        // Each element goes into the pipeline as it is made, so that Unload frees them all.
        GstElement* source = image ? MakeImageSource(*image) : MakeCdSource(*address);
        gst_bin_add(GST_BIN(playbin_), source);
        GstElement* convert = MakeElement("audioconvert");
        gst_bin_add(GST_BIN(playbin_), convert);
        GstElement* resample = MakeElement("audioresample");
        gst_bin_add(GST_BIN(playbin_), resample);
        GstElement* sink = MakeSink(openedRole_, title);
        gst_bin_add(GST_BIN(playbin_), sink);
        sinkBin_ = sink;  // our reference: the pipeline holds one of its own
        level_ = gst_bin_get_by_name(GST_BIN(sink), kLevelName);
        g_object_set(level_, "volume", volume_, nullptr);
        if (!gst_element_link_many(source, convert, resample, sink, nullptr))
            throw MediaError("the CD source cannot be linked to the output");
    } catch (const MediaError&) {
        Unload();
        throw;
    }
    busWatch_ = WatchBus(playbin_, &GstMediaDevice::OnBusMessage, this);
    worker_ = StateWorker::Start(playbin_, sinkBin_);
}

void GstMediaDevice::Unload() {
    DropWatch(skip_);
    DropWatch(busWatch_);
    if (level_ != nullptr) {
        gst_object_unref(level_);
        level_ = nullptr;
    }
    if (sinkBin_ != nullptr) {
        gst_object_unref(sinkBin_);
        sinkBin_ = nullptr;
    }
    held_ = false;
    if (playbin_ == nullptr)
        return;
    // The stream's thread holds a reference of its own and lets go once the stream has stopped:
    // only a pipeline that never got a thread (it never left its first state) ends here.
    if (worker_ == nullptr)
        gst_element_set_state(playbin_, GST_STATE_NULL);
    gst_object_unref(playbin_);
    playbin_ = nullptr;
    Retire(worker_);
}

void GstMediaDevice::LoadFile() {
    Unload();
    atEnd_ = false;
    MakePlaybin(uri_, openedTitle_);
    PostState(*worker_, GST_STATE_PAUSED);
}

void GstMediaDevice::OpenFile() {
    // One bound for the whole call, a second load for a lost output included.
    const auto deadline = std::chrono::steady_clock::now() + kCallBound;
    for (int attempt = 0;; ++attempt) {
        LoadFile();
        std::string failure;
        bool fromOutput = false;
        // The decoder in place is the file's verdict; the output may take its time (or hang).
        const auto left = std::max(std::chrono::milliseconds(0),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        const StateWorker::Verdict verdict =
            worker_->WaitVerdict(left, kCallBound, failure, fromOutput);
        switch (verdict) {
            case StateWorker::Verdict::Prerolled:
                // Not playbin's n-audio: reading it waits for a stream that opens its output.
                if (worker_->HasAudio())
                    return;
                break;
            case StateWorker::Verdict::Decoding:
                return;
            case StateWorker::Verdict::Failed:
                if (fromOutput && attempt == 0 && outputState_ == OutputState::Real) {
                    // The output went away, not the file: the file is held until it comes back.
                    Unload();
                    OnOutputLost(failure);
                    continue;
                }
                Unload();
                throw MediaError(failure.empty() ? "cannot be opened" : failure);
            case StateWorker::Verdict::TimedOut:
                break;
        }
        // The stream waits for its output as it opens, picks its decoder (by what the output
        // takes) and prerolls, and may even call itself ready while the output is still opening;
        // a slow disc takes its time too. The file stays open and is judged from the main loop.
        StartJudging();
        return;
    }
}

void GstMediaDevice::StartJudging() {
    StopJudging();
    GstElement* check = GST_ELEMENT(gst_object_ref_sink(MakeElement("playbin")));
    g_object_set(check, "flags", kPlayFlagAudio, "video-sink", MakeElement("fakesink"), "text-sink",
                 MakeElement("fakesink"), "audio-sink", MakeElement("fakesink"), "uri",
                 uri_.c_str(), nullptr);
    g_signal_connect(check, "element-setup", G_CALLBACK(OnElementSetup), nullptr);
    judge_ = StateWorker::Start(check, nullptr);
    gst_object_unref(check);  // the judge's thread holds its own reference
    PostState(*judge_, GST_STATE_PAUSED);
    judgeDeadline_ = std::chrono::steady_clock::now() + kPrerollTimeout;
    judgeTimer_ = g_timeout_add(kJudgeIntervalMs, &GstMediaDevice::OnJudgeTimer, this);
    Trace("judging", openedFile_);
}

void GstMediaDevice::StopJudging() {
    if (judgeTimer_ != 0) {
        g_source_remove(judgeTimer_);
        judgeTimer_ = 0;
    }
    Retire(judge_);
}

gboolean GstMediaDevice::OnJudgeTimer(void* data) {
    auto* self = static_cast<GstMediaDevice*>(data);
    try {
        if (self->Judge())
            return G_SOURCE_CONTINUE;
    } catch (const std::exception& error) {
        Trace("error", std::string("judging the file: ") + error.what());
    }
    // Judge has dropped the timer (StopJudging) unless it threw: either way it ends here.
    self->judgeTimer_ = 0;
    self->StopJudging();
    return G_SOURCE_REMOVE;
}

bool GstMediaDevice::Judge() {
    std::string failure;
    bool fromOutput = false;
    // The file's own stream decoding is verdict enough; its failures come through the bus.
    if (worker_ != nullptr) {
        const StateWorker::Verdict own =
            worker_->WaitVerdict(std::chrono::milliseconds(0), kCallBound, failure, fromOutput);
        if (own == StateWorker::Verdict::Decoding ||
            (own == StateWorker::Verdict::Prerolled && worker_->HasAudio())) {
            judgeTimer_ = 0;  // this source ends with the call
            StopJudging();
            return false;
        }
    }
    failure.clear();
    const StateWorker::Verdict verdict =
        judge_->WaitVerdict(std::chrono::milliseconds(0), kCallBound, failure, fromOutput);
    switch (verdict) {
        case StateWorker::Verdict::Prerolled:
            if (!judge_->HasAudio())
                failure = "no audio in it";
            break;
        case StateWorker::Verdict::Decoding:
            break;
        case StateWorker::Verdict::Failed:
            if (failure.empty())
                failure = "cannot be opened";
            break;
        case StateWorker::Verdict::TimedOut:
            if (std::chrono::steady_clock::now() < judgeDeadline_)
                return true;
            failure = "timed out";
            break;
    }
    judgeTimer_ = 0;  // this source ends with the call
    if (failure.empty()) {
        StopJudging();
    } else {
        RefuseFile(failure);
    }
    return false;
}

void GstMediaDevice::RefuseFile(const std::string& reason) {
    StopJudging();
    // The engine skips such a file as one whose Open failed; the trace tells why.
    Trace("error", "open " + openedFile_ + ": " + reason);
    EndPendingPlay(NotifyValue::Failure);
    Close();
}

void GstMediaDevice::LoadTrack(int index, bool playing, int step) {
    Unload();
    track_ = index;
    step_ = step;
    atEnd_ = false;
    Trace("track", std::to_string(index + 1));
    const std::string& uri = tracks_[index];
    // The sound server shows the disc's own title of the track where it has one.
    const std::size_t entry = static_cast<std::size_t>(index);
    const std::string title = entry < cdText_.tracks.size() && !cdText_.tracks[entry].title.empty()
                                  ? cdText_.tracks[entry].title
                                  : openedTitle_ + std::to_string(index + 1);
    try {
        if (uri.empty())
            throw MediaError("nothing to play: a data track, or one the image lacks");
        if (uri.starts_with(kCdScheme) || uri.starts_with(kImageScheme)) {
            MakeCdPipeline(uri, title);
        } else {
            MakePlaybin(uri, title);
        }
    } catch (const MediaError& error) {
        // Skipped from the main loop, as a track that fails to decode is: whoever loaded it (a
        // Play, a Next) finishes first, and the way the CD goes is decided then.
        skipReason_ = error.what();
        skip_ = g_idle_source_new();
        g_source_set_priority(skip_, G_PRIORITY_DEFAULT);
        g_source_set_callback(skip_, &GstMediaDevice::OnUnplayableTrack, this, nullptr);
        g_source_attach(skip_, nullptr);
        return;
    }
    // Trouble on the way comes as an error on the bus.
    RequestState(playing && MayPlay() ? GST_STATE_PLAYING : GST_STATE_PAUSED);
}

gboolean GstMediaDevice::OnUnplayableTrack(void* data) {
    auto* self = static_cast<GstMediaDevice*>(data);
    // The source ends with this call; the skip may set up another one.
    DropWatch(self->skip_);
    try {
        self->SkipTrack(self->skipReason_);
    } catch (const std::exception& error) {
        Trace("error", std::string("media skip: ") + error.what());
    }
    return G_SOURCE_REMOVE;
}

void GstMediaDevice::SkipTrack(const std::string& reason) {
    Trace("error", "track " + std::to_string(track_ + 1) + ": " + reason);
    const int target = track_ + step_;
    const int count = static_cast<int>(tracks_.size());
    const bool playing = mode_ == MediaMode::Playing;
    if (target >= 0 && target < count) {
        LoadTrack(target, playing, step_);
    } else if (target < 0 && count > 1) {
        // Nothing before a bad first track: the disc goes on forward from the next one.
        LoadTrack(1, playing);
    } else {
        Unload();
        EndOfPlay(NotifyValue::Failure);
    }
}

void GstMediaDevice::RequestState(int state) {
    if (worker_ != nullptr)
        PostState(*worker_, static_cast<GstState>(state));
}

void GstMediaDevice::PostSeek(std::int64_t milliseconds) {
    if (worker_ == nullptr)
        return;
    seekTarget_ = milliseconds;
    worker_->SeekPosted();
    worker_->Post([worker = worker_.get(), milliseconds](GstElement* pipeline) {
        // A flushing seek needs a stream that has finished its state change; it prerolls again.
        const GstStateChangeReturn ready =
            gst_element_get_state(pipeline, nullptr, nullptr, kPrerollLimit);
        const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        if (ready == GST_STATE_CHANGE_FAILURE) {
            Trace("error", "seek " + std::to_string(milliseconds) + ": the stream is not ready");
        } else if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME, flags,
                                            static_cast<gint64>(milliseconds) * GST_MSECOND)) {
            Trace("error", "seek " + std::to_string(milliseconds) + ": the stream cannot seek");
        } else if (gst_element_get_state(pipeline, nullptr, nullptr, kPrerollLimit) ==
                   GST_STATE_CHANGE_ASYNC) {
            Trace("error",
                  "seek " + std::to_string(milliseconds) + ": the stream is slow to settle");
        }
        worker->SeekDone();
    });
}

void GstMediaDevice::Open() {
    Close();
    openedRole_ = role_;
    openedTitle_ = title_;
    if (type_ == DeviceType::CdAudio) {
        std::vector<std::string> tracks =
            drive_ != nullptr ? drive_->AudioTracks() : std::vector<std::string>();
        if (tracks.empty()) {
            Trace("error", "open cdaudio: no audio CD in the drive");
            throw MediaError("no audio CD in the drive");
        }
        for (std::string& track : tracks) track = TrackUri(track);
        // Nothing is decoded yet: Play loads the track it starts with.
        tracks_ = std::move(tracks);
        cdText_ = drive_->AudioCdText();
        trackLengths_ = drive_->AudioTrackLengths();
        opened_ = Opened::Cd;
        Trace("open", "cdaudio");
    } else {
        lastPlace_ = 0;
        tags_.reset();  // a file that failed to open left its own
        try {
            uri_ = FileToUri(fileName_);
            openedFile_ = fileName_;
            OpenFile();
        } catch (const MediaError& error) {
            uri_.clear();
            // The engine skips such a file without a word; the trace tells why.
            Trace("error", "open " + fileName_ + ": " + error.what());
            throw MediaError(fileName_ + ": " + error.what());
        }
        opened_ = Opened::File;
        Trace("open", fileName_);
    }
    mode_ = MediaMode::Stopped;
}

void GstMediaDevice::Close() {
    if (opened_ == Opened::Nothing)
        return;
    EndPendingPlay(NotifyValue::Aborted);
    StopJudging();
    Unload();
    opened_ = Opened::Nothing;
    uri_.clear();
    tracks_.clear();
    tags_.reset();
    cdText_ = {};
    trackLengths_.clear();
    track_ = 0;
    step_ = 1;
    atEnd_ = false;
    mode_ = MediaMode::NotReady;
    Trace("close");
}

void GstMediaDevice::Play() {
    if (opened_ == Opened::Nothing)
        throw MediaError("nothing is open");
    const bool fromStartPos = startPosWritten_;
    startPosWritten_ = false;
    EndPendingPlay(NotifyValue::Superseded);
    try {
        if (opened_ == Opened::Cd) {
            const int count = static_cast<int>(tracks_.size());
            if (fromStartPos && (startPos_ < 1 || startPos_ > count)) {
                throw MediaError("the disc has no track " + std::to_string(startPos_));
            }
            if (fromStartPos) {
                LoadTrack(startPos_ - 1, true);
            } else if (atEnd_) {
                LoadTrack(0, true);
            } else if (playbin_ == nullptr) {
                LoadTrack(track_, true);
            } else if (MayPlay()) {
                RequestState(GST_STATE_PLAYING);
            }
        } else {
            // After the end, or after an error took the stream down, the file is loaded again;
            // trouble on the way comes as an error on the bus.
            if (atEnd_ || playbin_ == nullptr)
                LoadFile();
            if (MayPlay())
                RequestState(GST_STATE_PLAYING);
        }
    } catch (const MediaError&) {
        mode_ = MediaMode::Stopped;
        throw;
    }
    mode_ = MediaMode::Playing;
    playPending_ = true;
    Trace("play");
}

void GstMediaDevice::Stop() {
    if (opened_ == Opened::Nothing)
        return;
    if (mode_ == MediaMode::Playing && playbin_ != nullptr)
        RequestState(GST_STATE_PAUSED);
    mode_ = MediaMode::Stopped;
    EndPendingPlay(NotifyValue::Aborted);
    Trace("stop");
}

void GstMediaDevice::Pause() {
    if (mode_ == MediaMode::Playing) {
        if (playbin_ != nullptr)
            RequestState(GST_STATE_PAUSED);
        mode_ = MediaMode::Paused;
        Trace("pause");
    } else if (mode_ == MediaMode::Paused) {
        if (playbin_ != nullptr && MayPlay())
            RequestState(GST_STATE_PLAYING);
        mode_ = MediaMode::Playing;
        Trace("play");
    }
}

void GstMediaDevice::Next() {
    if (opened_ != Opened::Cd)
        throw MediaError("Next needs the CD audio device");
    const int last = static_cast<int>(tracks_.size()) - 1;
    const int target = atEnd_ ? last : std::min(track_ + 1, last);
    LoadTrack(target, mode_ == MediaMode::Playing);
}

void GstMediaDevice::Previous() {
    if (opened_ != Opened::Cd)
        throw MediaError("Previous needs the CD audio device");
    int target = track_;
    if (!atEnd_ && track_ > 0) {
        // A position that cannot be told (the track is still loading) counts as its start.
        if (Position().value_or(0) < 1000)
            target = track_ - 1;
    }
    // A bad track on the way back is skipped backwards, so that the ones before stay reachable.
    LoadTrack(target, mode_ == MediaMode::Playing, target < track_ ? -1 : 1);
}

int GstMediaDevice::Tracks() const {
    switch (opened_) {
        case Opened::Cd:
            return static_cast<int>(tracks_.size());
        case Opened::File:
            return 1;
        case Opened::Nothing:
            break;
    }
    return 0;
}

void GstMediaDevice::SetStartPos(int position) {
    startPos_ = position;
    startPosWritten_ = true;
}

GstElement* GstMediaDevice::Asked() const {
    // Not playbin: it answers under a lock of its own, which its streaming thread holds while it
    // asks the output what it takes, and that waits on a sound server that has stopped answering.
    // Playbin's answer is the sink's anyway.
    return sinkBin_ != nullptr ? sinkBin_ : playbin_;
}

std::optional<std::int64_t> GstMediaDevice::Position() const {
    if (opened_ == Opened::Nothing)
        return std::nullopt;
    if (playbin_ == nullptr) {
        // A file whose stream an error took down is loaded again from its start by the next Play.
        if (opened_ == Opened::File)
            return 0;
        return std::nullopt;
    }
    // Where a seek under way goes is where the device stands.
    if (worker_ != nullptr && worker_->SeeksPending() > 0)
        return seekTarget_;
    gint64 position = 0;
    if (!gst_element_query_position(Asked(), GST_FORMAT_TIME, &position) || position < 0)
        return std::nullopt;
    lastPlace_ = position / static_cast<gint64>(GST_MSECOND);
    return lastPlace_;
}

std::optional<std::int64_t> GstMediaDevice::Length() const {
    // A CD track's length is in the table of contents, known before its stream has loaded.
    if (opened_ == Opened::Cd && track_ >= 0 &&
        static_cast<std::size_t>(track_) < trackLengths_.size() && trackLengths_[track_] > 0)
        return trackLengths_[track_];
    if (opened_ == Opened::Nothing || playbin_ == nullptr)
        return std::nullopt;
    gint64 duration = 0;
    if (!gst_element_query_duration(Asked(), GST_FORMAT_TIME, &duration) || duration < 0)
        return std::nullopt;
    return duration / static_cast<gint64>(GST_MSECOND);
}

bool GstMediaDevice::StillLoading() const {
    GstState current = GST_STATE_NULL;
    GstState pending = GST_STATE_VOID_PENDING;
    // Asked without waiting: only what the stream has reached so far.
    const GstStateChangeReturn result = gst_element_get_state(playbin_, &current, &pending, 0);
    return result == GST_STATE_CHANGE_ASYNC || current < GST_STATE_PAUSED;
}

bool GstMediaDevice::CanSeek() const {
    if (opened_ == Opened::Nothing)
        return false;
    // A file is loaded again to seek in it when its stream is gone.
    if (playbin_ == nullptr)
        return opened_ == Opened::File;
    GstQuery* query = gst_query_new_seeking(GST_FORMAT_TIME);
    gboolean seekable = FALSE;
    if (gst_element_query(Asked(), query))
        gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
    gst_query_unref(query);
    // The MIDI parser answers the question with no, yet moves in time when asked to.
    return seekable != FALSE || (opened_ == Opened::File && HoldsElement(playbin_, "midiparse"));
}

void GstMediaDevice::Seek(std::int64_t milliseconds) {
    if (opened_ == Opened::Nothing)
        throw MediaError("nothing is open");
    // A file played to its end, or whose stream an error took down, is loaded again to seek in
    // it; it stays stopped, and the next Play starts where the seek went.
    if (opened_ == Opened::File && (atEnd_ || playbin_ == nullptr))
        LoadFile();
    // A stream still on its way to its first frame cannot answer yet; the stream's thread seeks
    // once it stands (a resumed track is sought right after it was loaded).
    if (playbin_ == nullptr || (!StillLoading() && !CanSeek()))
        throw MediaError("the stream cannot seek");
    // Held to the stream, or where its length is not known to what a stream time can carry, before
    // it is turned into nanoseconds.
    constexpr std::int64_t kLongest = G_MAXINT64 / static_cast<std::int64_t>(GST_MSECOND);
    const std::int64_t target =
        std::clamp<std::int64_t>(milliseconds, 0, Length().value_or(kLongest));
    // The stream's thread moves it; Position tells the new place from now on.
    PostSeek(target);
    // The device no longer stands at the end: a Play goes on from here instead of starting over.
    atEnd_ = false;
    Trace("seek", std::to_string(target));
}

void GstMediaDevice::EndPendingPlay(NotifyValue value) {
    if (!playPending_)
        return;
    playPending_ = false;
    Notify(value);
}

void GstMediaDevice::Notify(NotifyValue value) {
    notifications_.push_back(value);
    // Default priority, as the event loop's own events: a caller that processes pending events
    // gets its notifications delivered then, each by its own source so that a handler that
    // processes events in turn still sees the later ones.
    notifySources_.push_back(
        g_idle_add_full(G_PRIORITY_DEFAULT, &GstMediaDevice::DeliverNotification, this, nullptr));
}

gboolean GstMediaDevice::DeliverNotification(void* data) {
    auto* self = static_cast<GstMediaDevice*>(data);
    if (self->notifications_.empty())
        return G_SOURCE_REMOVE;
    const NotifyValue value = self->notifications_.front();
    self->notifications_.pop_front();
    self->notifySources_.pop_front();
    self->lastNotify_ = value;
    Trace("notify", ToString(value));
    // The handler may do anything, even destroy this device: nothing here touches it afterwards.
    const std::function<void()> handler = self->handler_;
    if (!handler)
        return G_SOURCE_REMOVE;
    try {
        handler();
    } catch (const std::exception& error) {
        // Nothing above this frame could catch it: it would end the program.
        Trace("error", std::string("notification handler: ") + error.what());
        std::fprintf(stderr, "%s: notification handler failed: %s\n", program_invocation_short_name,
                     error.what());
    }
    return G_SOURCE_REMOVE;
}

gboolean GstMediaDevice::OnBusMessage(GstBus* /*bus*/, GstMessage* message, void* data) {
    auto* self = static_cast<GstMediaDevice*>(data);
    try {
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_EOS:
                self->OnEndOfStream();
                break;
            case GST_MESSAGE_ERROR:
                self->OnError(message);
                break;
            default:
                break;
        }
    } catch (const std::exception& error) {
        Trace("error", std::string("media bus: ") + error.what());
    }
    return G_SOURCE_CONTINUE;
}

TrackTags GstMediaDevice::Tags() const {
    if (opened_ == Opened::File) {
        if (tags_ == nullptr)
            return {};
        const std::lock_guard lock(tags_->mutex);
        return tags_->tags;
    }
    if (opened_ != Opened::Cd)
        return {};
    TrackTags tags;
    tags.trackNumber = track_ + 1;
    tags.album = cdText_.disc.title;
    tags.artist = cdText_.disc.performer;
    const std::size_t index = static_cast<std::size_t>(track_);
    if (index < cdText_.tracks.size()) {
        tags.title = cdText_.tracks[index].title;
        if (!cdText_.tracks[index].performer.empty())
            tags.artist = cdText_.tracks[index].performer;
    }
    // A disc without CD-TEXT says nothing of itself; the track's number is the device's own.
    return tags.title.empty() && tags.artist.empty() && tags.album.empty() ? TrackTags{} : tags;
}

void GstMediaDevice::OnEndOfStream() {
    if (opened_ == Opened::Nothing)
        return;
    // On the CD the device goes on to the next track by itself.
    if (opened_ == Opened::Cd && track_ + 1 < static_cast<int>(tracks_.size())) {
        LoadTrack(track_ + 1, mode_ == MediaMode::Playing);
        return;
    }
    if (mode_ == MediaMode::Playing)
        RequestState(GST_STATE_PAUSED);
    EndOfPlay(NotifyValue::Successful);
}

void GstMediaDevice::OnError(GstMessage* message) {
    if (opened_ == Opened::Nothing) {
        Trace("error", MessageText(message));
        return;
    }
    GstObject* source = GST_MESSAGE_SRC(message);
    if (sinkBin_ != nullptr && source != nullptr &&
        (source == GST_OBJECT(sinkBin_) ||
         gst_object_has_as_ancestor(source, GST_OBJECT(sinkBin_)))) {
        // The sound server went away: the track is not at fault and waits for it.
        Trace("error", MessageText(message));
        OnOutputLost(MessageText(message));
        return;
    }
    if (opened_ == Opened::Cd) {
        // A track that cannot be played is skipped like a bad file.
        SkipTrack(MessageText(message));
        return;
    }
    if (judgeTimer_ != 0) {
        // The file fails before it was known to decode: it cannot be opened.
        RefuseFile(MessageText(message));
        return;
    }
    Trace("error", MessageText(message));
    // The stream is gone; the next Play loads it again.
    Unload();
    if (mode_ == MediaMode::Playing || mode_ == MediaMode::Paused)
        mode_ = MediaMode::Stopped;
    EndPendingPlay(NotifyValue::Failure);
}

void GstMediaDevice::EndOfPlay(NotifyValue value) {
    mode_ = MediaMode::Stopped;
    atEnd_ = true;
    EndPendingPlay(value);
}

void GstMediaDevice::SetVolume(std::uint32_t volume) {
    // Both channels move together here; their mean keeps a lopsided value audible.
    const double left = (volume & 0xFFFFu) / 65535.0;
    const double right = (volume >> 16) / 65535.0;
    volume_ = (left + right) / 2;
    if (level_ != nullptr)
        g_object_set(level_, "volume", volume_, nullptr);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(volume));
    Trace("volume", text);
}

void GstMediaDevice::Beep() {
    Trace("beep");
    StopBeep();  // one beep at a time: a new one starts afresh
    WaitForFirstOutput();
    if (outputState_ == OutputState::Lost) {
        Trace("error", "beep: the sound output is lost");
        return;
    }
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(kBeepSource, &error);
    if (pipeline == nullptr || error != nullptr) {
        if (pipeline != nullptr)
            gst_object_unref(gst_object_ref_sink(pipeline));
        Trace("error", "beep: " + TakeErrorText(error));
        return;
    }
    beep_ = GST_ELEMENT(gst_object_ref_sink(pipeline));
    GstElement* sink = nullptr;
    try {
        sink = MakeAudioSink(outputState_ == OutputState::Real ? output_ : kSilentOutput,
                             {StreamRole::Event, "Beep", &application_});
    } catch (const MediaError& failure) {
        Trace("error", std::string("beep: ") + failure.what());
        StopBeep();
        return;
    }
    gst_bin_add(GST_BIN(beep_), sink);  // the bin takes a reference of its own
    gst_object_unref(sink);
    GstElement* out = gst_bin_get_by_name(GST_BIN(beep_), "beepout");
    const bool linked = out != nullptr && gst_element_link(out, sink);
    if (out != nullptr)
        gst_object_unref(out);
    if (!linked) {
        Trace("error", "beep: the tone cannot be played");
        StopBeep();
        return;
    }
    beepWatch_ = WatchBus(beep_, &GstMediaDevice::OnBeepMessage, this);
    // The tone's own thread starts it: the GUI thread does not wait for the output. A failure
    // comes as an error on the bus.
    beepWorker_ = StateWorker::Start(beep_, nullptr);
    PostState(*beepWorker_, GST_STATE_PLAYING);
}

void GstMediaDevice::StopBeep() {
    DropWatch(beepWatch_);
    if (beep_ == nullptr)
        return;
    if (beepWorker_ == nullptr)
        gst_element_set_state(beep_, GST_STATE_NULL);
    gst_object_unref(beep_);
    beep_ = nullptr;
    Retire(beepWorker_);
}

gboolean GstMediaDevice::OnBeepMessage(GstBus* /*bus*/, GstMessage* message, void* data) {
    auto* self = static_cast<GstMediaDevice*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR:
            Trace("error", "beep: " + MessageText(message));
            [[fallthrough]];
        case GST_MESSAGE_EOS:
            self->StopBeep();
            return G_SOURCE_REMOVE;
        default:
            return G_SOURCE_CONTINUE;
    }
}

}  // namespace lumetra::platform
