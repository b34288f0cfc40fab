#include "platform/media/GstMediaDevice.h"

#include <gst/gst.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/Trace.h"

namespace lumetra::platform {
namespace {

// playbin's GstPlayFlags (not in an installed header): audio only. The volume is applied by the
// sink bin (see MakeAudioSink), so that it works with every output.
constexpr guint kPlayFlagAudio = 1u << 1;

// How long opening may take before the file counts as unplayable: long enough for a drive that
// spins up, short enough that a stuck stream never freezes the player.
constexpr GstClockTime kPrerollTimeout = 10 * GST_SECOND;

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

GstElement* MakeElement(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr)
        throw MediaError(std::string("GStreamer has no element ") + factory);
    return element;
}

// Whether a sink of `factory` can open its device (a sink reaches READY only then).
bool OpensOutput(const char* factory) {
    GstElement* sink = gst_element_factory_make(factory, nullptr);
    if (sink == nullptr)
        return false;
    gst_object_ref_sink(sink);
    const bool opens = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
    return opens;
}

// Where the sound goes, chosen once per process: a sink in gst-launch syntax.
std::string ChooseOutput() {
    const char* custom = std::getenv("LUMETRA_AUDIO_SINK");
    if (custom != nullptr && *custom != '\0') {
        GError* error = nullptr;
        GstElement* sink = gst_parse_bin_from_description(custom, TRUE, &error);
        if (sink != nullptr)
            gst_object_unref(gst_object_ref_sink(sink));
        if (sink != nullptr && error == nullptr) {
            Trace("output", custom);
            return custom;
        }
        std::fprintf(stderr,
                     "%s: LUMETRA_AUDIO_SINK \"%s\" is not a usable sink (%s); using the "
                     "audio output instead\n",
                     program_invocation_short_name, custom, TakeErrorText(error).c_str());
    }
    // A fixed order, not the automatic sink: that one tries outputs (OpenAL among them) that
    // shout on stderr when there is no sound card.
    for (const char* factory : {"pulsesink", "pipewiresink", "alsasink"}) {
        if (OpensOutput(factory)) {
            Trace("output", factory);
            return factory;
        }
    }
    std::fprintf(stderr, "%s: no audio output; playing silently\n", program_invocation_short_name);
    Trace("output", "none: playing silently");
    // sync: the silent sink takes as long as the sound would, so the player keeps its pace.
    return "fakesink sync=true";
}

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
GstElement* MakeAudioSink(const StreamLabel& label) {
    static const std::string output = ChooseOutput();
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
// where that is missing); cdiocddasrc for an image, which only libcdio reads. A floating element.
GstElement* MakeCdSource(const CdTrackAddress& address) {
    const bool drive = address.device.empty() || IsBlockDevice(address.device);
    GstElement* source = nullptr;
    if (drive) {
        source = gst_element_factory_make("cdparanoiasrc", nullptr);
        if (source != nullptr)
            g_object_set(source, "paranoia-mode", kParanoiaCorrecting, nullptr);
    }
    if (source == nullptr)
        source = gst_element_factory_make("cdiocddasrc", nullptr);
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
}

GstMediaDevice::~GstMediaDevice() {
    for (guint source : notifySources_) g_source_remove(source);
    StopBeep();
    Unload();
}

void GstMediaDevice::MakePlaybin(const std::string& uri, const std::string& title) {
    playbin_ = GST_ELEMENT(gst_object_ref_sink(MakeElement("playbin")));
    GstElement* sink = nullptr;
    try {
        sink = MakeAudioSink({openedRole_, title, &application_});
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
    g_object_set(playbin_, "flags", kPlayFlagAudio, "video-sink", MakeElement("fakesink"),
                 "text-sink", MakeElement("fakesink"), "audio-sink", sink, "uri", uri.c_str(),
                 nullptr);
    gst_object_unref(sink);
    g_signal_connect(playbin_, "element-setup", G_CALLBACK(OnElementSetup), nullptr);
    busWatch_ = WatchBus(playbin_, &GstMediaDevice::OnBusMessage, this);
}

void GstMediaDevice::MakeCdPipeline(const std::string& uri, const std::string& title) {
    const std::optional<CdTrackAddress> address = ParseCdUri(uri);
    if (!address)
        throw MediaError("not a CD track: " + uri);
    playbin_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    try {
        // Each element goes into the pipeline as it is made, so that Unload frees them all.
        GstElement* source = MakeCdSource(*address);
        gst_bin_add(GST_BIN(playbin_), source);
        GstElement* convert = MakeElement("audioconvert");
        gst_bin_add(GST_BIN(playbin_), convert);
        GstElement* resample = MakeElement("audioresample");
        gst_bin_add(GST_BIN(playbin_), resample);
        GstElement* sink = MakeAudioSink({openedRole_, title, &application_});
        gst_bin_add(GST_BIN(playbin_), sink);
        level_ = gst_bin_get_by_name(GST_BIN(sink), kLevelName);
        gst_object_unref(sink);  // the pipeline holds it
        g_object_set(level_, "volume", volume_, nullptr);
        if (!gst_element_link_many(source, convert, resample, sink, nullptr))
            throw MediaError("the CD source cannot be linked to the output");
    } catch (const MediaError&) {
        Unload();
        throw;
    }
    busWatch_ = WatchBus(playbin_, &GstMediaDevice::OnBusMessage, this);
}

void GstMediaDevice::Unload() {
    DropWatch(skip_);
    DropWatch(busWatch_);
    if (level_ != nullptr) {
        gst_object_unref(level_);
        level_ = nullptr;
    }
    if (playbin_ == nullptr)
        return;
    gst_element_set_state(playbin_, GST_STATE_NULL);
    gst_object_unref(playbin_);
    playbin_ = nullptr;
}

void GstMediaDevice::Preroll(const std::string& uri) {
    Unload();
    atEnd_ = false;
    MakePlaybin(uri, openedTitle_);
    const GstStateChangeReturn change = gst_element_set_state(playbin_, GST_STATE_PAUSED);
    std::string failure;
    if (change == GST_STATE_CHANGE_FAILURE || change == GST_STATE_CHANGE_ASYNC) {
        GstBus* bus = gst_element_get_bus(playbin_);
        // A failed change has posted its error already; otherwise wait for the preroll.
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, change == GST_STATE_CHANGE_FAILURE ? 0 : kPrerollTimeout,
            static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        if (message == nullptr) {
            failure = change == GST_STATE_CHANGE_FAILURE ? "cannot be opened" : "timed out";
        } else {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
                failure = MessageText(message);
            gst_message_unref(message);
        }
    }
    if (failure.empty()) {
        gint audioStreams = 0;
        g_object_get(playbin_, "n-audio", &audioStreams, nullptr);
        if (audioStreams <= 0)
            failure = "no audio in it";
    }
    if (!failure.empty()) {
        Unload();
        throw MediaError(failure);
    }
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
        if (uri.starts_with(kCdScheme)) {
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
    gst_element_set_state(playbin_, playing ? GST_STATE_PLAYING : GST_STATE_PAUSED);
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

void GstMediaDevice::SetPlaybinState(int state) {
    if (gst_element_set_state(playbin_, static_cast<GstState>(state)) == GST_STATE_CHANGE_FAILURE) {
        Unload();
        throw MediaError(std::string("cannot go to ") +
                         gst_element_state_get_name(static_cast<GstState>(state)));
    }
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
        opened_ = Opened::Cd;
        Trace("open", "cdaudio");
    } else {
        try {
            uri_ = FileToUri(fileName_);
            Preroll(uri_);
            ReadStreamTags();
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
    Unload();
    opened_ = Opened::Nothing;
    uri_.clear();
    tracks_.clear();
    tags_ = {};
    cdText_ = {};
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
            } else {
                SetPlaybinState(GST_STATE_PLAYING);
            }
        } else {
            // After the end, or after an error took the stream down, the file is loaded again.
            if (atEnd_ || playbin_ == nullptr)
                Preroll(uri_);
            SetPlaybinState(GST_STATE_PLAYING);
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
        gst_element_set_state(playbin_, GST_STATE_PAUSED);
    mode_ = MediaMode::Stopped;
    EndPendingPlay(NotifyValue::Aborted);
    Trace("stop");
}

void GstMediaDevice::Pause() {
    if (mode_ == MediaMode::Playing) {
        if (playbin_ != nullptr)
            SetPlaybinState(GST_STATE_PAUSED);
        mode_ = MediaMode::Paused;
        Trace("pause");
    } else if (mode_ == MediaMode::Paused) {
        if (playbin_ != nullptr)
            SetPlaybinState(GST_STATE_PLAYING);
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
        gint64 position = 0;
        if (playbin_ == nullptr ||
            !gst_element_query_position(playbin_, GST_FORMAT_TIME, &position))
            position = 0;
        if (position < static_cast<gint64>(GST_SECOND))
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

bool GstMediaDevice::Settle() const {
    if (playbin_ == nullptr)
        return false;
    const GstStateChangeReturn change =
        gst_element_get_state(playbin_, nullptr, nullptr, kPrerollTimeout);
    return change == GST_STATE_CHANGE_SUCCESS || change == GST_STATE_CHANGE_NO_PREROLL;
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
    gint64 position = 0;
    if (!gst_element_query_position(playbin_, GST_FORMAT_TIME, &position) || position < 0)
        return std::nullopt;
    return position / static_cast<gint64>(GST_MSECOND);
}

std::optional<std::int64_t> GstMediaDevice::Length() const {
    if (opened_ == Opened::Nothing || playbin_ == nullptr)
        return std::nullopt;
    gint64 duration = 0;
    if (!gst_element_query_duration(playbin_, GST_FORMAT_TIME, &duration) || duration < 0)
        return std::nullopt;
    return duration / static_cast<gint64>(GST_MSECOND);
}

bool GstMediaDevice::CanSeek() const {
    if (opened_ == Opened::Nothing)
        return false;
    // A file is loaded again to seek in it when its stream is gone.
    if (playbin_ == nullptr)
        return opened_ == Opened::File;
    GstQuery* query = gst_query_new_seeking(GST_FORMAT_TIME);
    gboolean seekable = FALSE;
    if (gst_element_query(playbin_, query))
        gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
    gst_query_unref(query);
    return seekable != FALSE;
}

void GstMediaDevice::Seek(std::int64_t milliseconds) {
    if (opened_ == Opened::Nothing)
        throw MediaError("nothing is open");
    // A file played to its end, or whose stream an error took down, is loaded again to seek in
    // it; it stays stopped, and the next Play starts where the seek went.
    if (opened_ == Opened::File && (atEnd_ || playbin_ == nullptr))
        Preroll(uri_);
    if (!Settle())
        throw MediaError("the stream is not ready to seek");
    std::int64_t target = std::max<std::int64_t>(0, milliseconds);
    if (const auto length = Length())
        target = std::min(target, *length);
    const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    if (!gst_element_seek_simple(playbin_, GST_FORMAT_TIME, flags,
                                 static_cast<gint64>(target) * GST_MSECOND)) {
        Trace("error", "seek " + std::to_string(target) + ": the stream cannot seek");
        throw MediaError("the stream cannot seek");
    }
    // A flushing seek prerolls again: the device stands at the new place once that is done.
    if (!Settle())
        Trace("error", "seek " + std::to_string(target) + ": the stream is slow to settle");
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
    if (opened_ == Opened::File)
        return tags_;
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

// Read from playbin's audio stream rather than from the bus: the bus carries the sink's tags as
// well, among them the title the device gives the stream itself.
void GstMediaDevice::ReadStreamTags() {
    tags_ = {};
    if (playbin_ == nullptr)
        return;
    GstTagList* list = nullptr;
    g_signal_emit_by_name(playbin_, "get-audio-tags", 0, &list);
    if (list == nullptr)
        return;
    MergeTags(list, tags_);
    gst_tag_list_unref(list);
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
        gst_element_set_state(playbin_, GST_STATE_PAUSED);
    EndOfPlay(NotifyValue::Successful);
}

void GstMediaDevice::OnError(GstMessage* message) {
    if (opened_ == Opened::Nothing) {
        Trace("error", MessageText(message));
        return;
    }
    if (opened_ == Opened::Cd) {
        // A track that cannot be played is skipped like a bad file.
        SkipTrack(MessageText(message));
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
        sink = MakeAudioSink({StreamRole::Event, "Beep", &application_});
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
    beepWatch_ = WatchBus(beep_, &GstMediaDevice::OnBeepMessage, this);
    // Starting only asks the pipeline to play: the GUI thread does not wait for the tone.
    if (!linked || gst_element_set_state(beep_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        Trace("error", "beep: the tone cannot be played");
        StopBeep();
    }
}

void GstMediaDevice::StopBeep() {
    DropWatch(beepWatch_);
    if (beep_ == nullptr)
        return;
    gst_element_set_state(beep_, GST_STATE_NULL);
    gst_object_unref(beep_);
    beep_ = nullptr;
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
