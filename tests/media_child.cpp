// A second process for the media device tests, for what can only be seen from outside: the
// GStreamer leaks tracer (GST_TRACERS must be set before GStreamer starts, and it reports at
// gst_deinit) and what reaches stderr. The parent sets the environment; the child runs one
// scenario, destroys the device, takes GStreamer down and ends with 0 when every play ended as
// expected.
//
//   media_child churn <rounds> <warm-up rounds> <tray> <file>...
//       Each round opens and plays every file to its end, plays the audio CD in the virtual tray
//       <tray> to its end, and beeps. Prints "heap <bytes after the warm-up> <bytes at the end>
//       opens <n>".
//   media_child play <file>
//       Plays the file at volume 0 with the output the device chooses, beeps, and then trips an
//       assertion inside GStreamer, whose message must go to the trace, not to stderr.
//   media_child cd <tray>
//       Plays the audio CD in the virtual tray <tray> to its end at full volume, so that the
//       output the parent chose (a file) holds its sound as it was read.
//   media_child cdio
//       Reads a table of contents, which puts the player's libcdio log handler in place; plays a
//       CD track through cdiocddasrc (one libcdio cannot open, so it fails); then has libcdio
//       warn "after cdiocddasrc", which must reach the trace as a cdio line.
//   media_child leak
//       Leaks one GStreamer element on purpose: shows that the tracer is listening.
//   media_child bounds <file> <other file>
//       With LUMETRA_AUDIO_SINK=lumetrablockingsink (a sink registered here, which stands for a
//       sound server that stopped answering: while its gate is shut every state change and every
//       buffer waits): plays <file>, shuts the gate, and makes every call the control cycle and the
//       keys make, printing "<call> <milliseconds it took>" for each; then shuts it only to what
//       the sink is asked (the formats it takes), opens <other file> and asks where it stands
//       ("<call>-asking <milliseconds>"); then opens the gate and plays <other file> to its end
//       ("recovered" when it ended successfully).
//   media_child slow <file> <undecodable file>
//       Run on a slow disc (LD_PRELOAD of the slow-read library): opens, plays and asks the place
//       of each file, printing "<call> <milliseconds it took>" for each and the longest turn of
//       the event loop meanwhile ("loop <milliseconds>"); then how each play ended:
//       "<file|bad> <notification> <mode after it>".
//   media_child vanish <file>
//       With LUMETRA_AUDIO_SINK=lumetravanishingsink (a sink registered here, which stands for a
//       sound server that goes away without a word, as PipeWire's own sink does: while it is gone
//       every buffer waits and no new one opens): plays <file>, takes the server away for 4 s, and
//       prints "recovered" when the play then ended successfully.
//   media_child streams <folder> <music file> <other music file> <prompt file>
//       Plays the two music files and the prompt, each titled as the engine titles it, and beeps;
//       while each sounds, writes what the sound server lists of its streams (pactl list
//       sink-inputs) to <folder>/1.txt ... 4.txt (4: the beep).

#include <cdio/logging.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/drive/CdToc.h"
#include "platform/drive/FakeDrive.h"
#include "platform/drive/VirtualDrive.h"
#include "platform/media/GstMediaDevice.h"

namespace {

using lumetra::platform::DeviceType;
using lumetra::platform::GstMediaDevice;
using lumetra::platform::NotifyValue;
using Clock = std::chrono::steady_clock;

// Bytes of heap in use, in every arena.
std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class Player {
  public:
    explicit Player(const lumetra::platform::DiscDrive* drive) : device_(drive) {
        device_.SetNotifyHandler([this] { last_ = device_.LastNotifyValue(), ++notified_; });
    }

    // Opens the file (or, with an empty name, the CD) and plays it to its end. True when the
    // play ended successfully.
    bool PlayToEnd(const std::string& file) {
        if (file.empty()) {
            device_.SetDeviceType(DeviceType::CdAudio);
            device_.SetStartPos(1);
        } else {
            device_.SetDeviceType(DeviceType::Automatic);
            device_.SetFileName(file);
        }
        device_.Open();
        const int before = notified_;
        device_.Play();
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (notified_ == before && Clock::now() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        device_.Close();
        return notified_ > before && last_ == NotifyValue::Successful;
    }

    void Beep() {
        device_.Beep();
        // Lets the tone end by itself now and then; a beep still sounding is stopped by the next.
        for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    GstMediaDevice& Device() { return device_; }

  private:
    GstMediaDevice device_;
    NotifyValue last_ = NotifyValue::Aborted;
    int notified_ = 0;
};

int Churn(int rounds, int warmUp, const std::string& tray, const std::vector<std::string>& files) {
    lumetra::platform::VirtualDrive drive(tray);
    std::size_t afterWarmUp = 0;
    int opens = 0;
    {
        Player player(&drive);
        for (int round = 0; round < rounds; ++round) {
            if (round == warmUp)
                afterWarmUp = HeapInUse();
            for (const std::string& file : files) {
                if (!player.PlayToEnd(file)) {
                    std::fprintf(stderr, "round %d: %s did not play to its end\n", round,
                                 file.c_str());
                    return 2;
                }
            }
            if (!player.PlayToEnd(std::string())) {
                std::fprintf(stderr, "round %d: the CD did not play to its end\n", round);
                return 2;
            }
            opens += static_cast<int>(files.size() + drive.AudioTracks().size());
            player.Beep();
        }
        // Closing the CD has dropped its last stream already; what is left goes with the device.
    }
    std::printf("heap %zu %zu opens %d\n", afterWarmUp, HeapInUse(), opens);
    return 0;
}

int PlayOnce(const std::string& file) {
    {
        Player player(nullptr);
        player.Device().SetVolume(0);
        if (!player.PlayToEnd(file)) {
            std::fprintf(stderr, "%s did not play to its end\n", file.c_str());
            return 2;
        }
        player.Beep();
        // A misuse GStreamer itself catches, as its decoders do on odd files.
        gst_element_set_state(nullptr, GST_STATE_NULL);
    }
    return 0;
}

int PlayCd(const std::string& tray) {
    lumetra::platform::VirtualDrive drive(tray);
    {
        Player player(&drive);
        player.Device().SetVolume(0xFFFFFFFF);
        if (!player.PlayToEnd(std::string())) {
            std::fprintf(stderr, "the CD did not play to its end\n");
            return 2;
        }
    }
    return 0;
}

int CdioAfterCdSource() {
    lumetra::platform::ReadCdToc("/nonexistent/disc.cue");
    lumetra::platform::FakeDrive drive;
    drive.InsertAudioCd(1);
    // Not a block device: cdiocddasrc is the source made for it.
    drive.tracks = {"cdda:///nonexistent/disc.cue#1"};
    {
        Player player(&drive);
        player.Device().SetVolume(0);
        if (player.PlayToEnd(std::string())) {
            std::fprintf(stderr, "a CD that cannot be read played\n");
            return 2;
        }
    }
    cdio_warn("after cdiocddasrc");
    return 0;
}

// What the sound server lists of its playback streams; empty when it lists none.
std::string SinkInputs() {
    std::string text;
    if (FILE* out = popen("pactl list sink-inputs 2>&1", "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
        pclose(out);
    }
    return text.find("Sink Input #") == std::string::npos ? std::string() : text;
}

// Runs the main loop until the sound server lists a stream that is titled `title` (its text up to
// a first quote, which the listing escapes), at most 10 s; writes the listing to `file` (the last
// one seen when none came so titled). False when no stream came. A stream is titled a moment
// after it appears, as the stream's title reaches its output; PulseAudio's sink meanwhile also
// shows a short stream of its own that learns the server's formats.
bool WriteStreamsOnceListed(const std::string& file, const std::string& title) {
    const std::string named = title.substr(0, title.find('"'));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string listed;
    while (Clock::now() < deadline) {
        for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        listed = SinkInputs();
        if (!listed.empty() && listed.find("\"pulsesink probe\"") == std::string::npos &&
            listed.find("media.name = \"" + named) != std::string::npos) {
            break;
        }
    }
    if (FILE* out = std::fopen(file.c_str(), "w")) {
        std::fputs(listed.c_str(), out);
        std::fclose(out);
    }
    return !listed.empty();
}

int Streams(const std::string& folder, const std::vector<std::string>& files) {
    using lumetra::platform::StreamRole;
    GstMediaDevice device(nullptr, {"Lumetra", "multimedia-player"});
    const struct {
        StreamRole role;
        const char* title;
    } streams[] = {{StreamRole::Music, "Вальс ля минор"},
                   {StreamRole::Music, "Second \"song\""},
                   {StreamRole::Event, "SoundOn"}};
    for (std::size_t i = 0; i < files.size() && i < 3; ++i) {
        device.SetStreamInfo(streams[i].role, streams[i].title);
        device.SetDeviceType(DeviceType::Automatic);
        device.SetFileName(files[i]);
        device.Open();
        device.Play();
        if (!WriteStreamsOnceListed(folder + "/" + std::to_string(i + 1) + ".txt",
                                    streams[i].title)) {
            std::fprintf(stderr, "%s: no stream on the sound server\n", files[i].c_str());
            return 2;
        }
        device.Close();
        // Gone before the next one, so that each listing holds one stream.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!SinkInputs().empty() && Clock::now() < deadline) {
            g_main_context_iteration(nullptr, FALSE);
        }
    }
    device.Beep();
    if (!WriteStreamsOnceListed(folder + "/4.txt", "Beep")) {
        std::fprintf(stderr, "the beep made no stream on the sound server\n");
        return 2;
    }
    return 0;
}

// ---- A sink that stops answering ----

// Shut: every state change and every buffer waits. Shut to questions: only what the output is
// asked waits (which formats it takes), as with a server that took the stream and then stopped:
// playbin asks that while it picks the decoders, under a lock of its own.
enum class Gate { Open, ShutToQuestions, Shut };
std::mutex gateMutex;
std::condition_variable gateChanged;
Gate gate = Gate::Open;

// Waits while the gate is shut at least as far as `far`.
void WaitAtTheGate(Gate far = Gate::Shut) {
    std::unique_lock lock(gateMutex);
    gateChanged.wait(lock, [far] { return static_cast<int>(gate) < static_cast<int>(far); });
}

void SetGate(Gate to) {
    {
        const std::lock_guard lock(gateMutex);
        gate = to;
    }
    gateChanged.notify_all();
}

struct BlockingSink {
    GstBaseSink parent;
};
struct BlockingSinkClass {
    GstBaseSinkClass parent_class;
};

GType BlockingSinkType();
gpointer blockingSinkParent = nullptr;

GstStateChangeReturn BlockingChangeState(GstElement* element, GstStateChange transition) {
    WaitAtTheGate();
    return GST_ELEMENT_CLASS(blockingSinkParent)->change_state(element, transition);
}

GstFlowReturn BlockingRender(GstBaseSink* /*sink*/, GstBuffer* /*buffer*/) {
    WaitAtTheGate();
    return GST_FLOW_OK;
}

gboolean BlockingQuery(GstBaseSink* sink, GstQuery* query) {
    // As a server's sink, it asks the server only once it is connected (from READY on).
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS && GST_STATE(sink) >= GST_STATE_READY)
        WaitAtTheGate(Gate::ShutToQuestions);
    return GST_BASE_SINK_CLASS(blockingSinkParent)->query(sink, query);
}

void BlockingSinkClassInit(gpointer klass, gpointer /*data*/) {
    blockingSinkParent = g_type_class_peek_parent(klass);
    static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
        "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_set_static_metadata(element, "Blocking sink", "Sink/Audio",
                                          "A sound server that stops answering", "Lumetra tests");
    element->change_state = &BlockingChangeState;
    GST_BASE_SINK_CLASS(klass)->render = &BlockingRender;
    GST_BASE_SINK_CLASS(klass)->query = &BlockingQuery;
}

void BlockingSinkInit(GTypeInstance* instance, gpointer /*klass*/) {
    gst_base_sink_set_sync(GST_BASE_SINK(instance), TRUE);
}

GType BlockingSinkType() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_BASE_SINK, "LumetraBlockingSink", sizeof(BlockingSinkClass),
        &BlockingSinkClassInit, sizeof(BlockingSink), &BlockingSinkInit, GTypeFlags{});
    return type;
}

// ---- A sink whose server goes away without a word ----

std::atomic<bool> serverGone{false};

struct VanishingSink {
    GstBaseSink parent;
    std::atomic<bool> unlocked;
};
struct VanishingSinkClass {
    GstBaseSinkClass parent_class;
};

gpointer vanishingSinkParent = nullptr;

GstStateChangeReturn VanishingChangeState(GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && serverGone.load())
        return GST_STATE_CHANGE_FAILURE;
    return GST_ELEMENT_CLASS(vanishingSinkParent)->change_state(element, transition);
}

GstFlowReturn VanishingRender(GstBaseSink* sink, GstBuffer* /*buffer*/) {
    auto* self = reinterpret_cast<VanishingSink*>(sink);
    // No error, no end: the sound just stops being taken.
    while (serverGone.load() && !self->unlocked.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return self->unlocked.load() ? GST_FLOW_FLUSHING : GST_FLOW_OK;
}

gboolean VanishingUnlock(GstBaseSink* sink) {
    reinterpret_cast<VanishingSink*>(sink)->unlocked.store(true);
    return TRUE;
}

gboolean VanishingUnlockStop(GstBaseSink* sink) {
    reinterpret_cast<VanishingSink*>(sink)->unlocked.store(false);
    return TRUE;
}

void VanishingSinkClassInit(gpointer klass, gpointer /*data*/) {
    vanishingSinkParent = g_type_class_peek_parent(klass);
    static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
        "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_set_static_metadata(element, "Vanishing sink", "Sink/Audio",
                                          "A sound server that goes away without a word",
                                          "Lumetra tests");
    element->change_state = &VanishingChangeState;
    GST_BASE_SINK_CLASS(klass)->render = &VanishingRender;
    GST_BASE_SINK_CLASS(klass)->unlock = &VanishingUnlock;
    GST_BASE_SINK_CLASS(klass)->unlock_stop = &VanishingUnlockStop;
}

void VanishingSinkInit(GTypeInstance* instance, gpointer /*klass*/) {
    reinterpret_cast<VanishingSink*>(instance)->unlocked.store(false);
    gst_base_sink_set_sync(GST_BASE_SINK(instance), TRUE);
}

GType VanishingSinkType() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_BASE_SINK, "LumetraVanishingSink", sizeof(VanishingSinkClass),
        &VanishingSinkClassInit, sizeof(VanishingSink), &VanishingSinkInit, GTypeFlags{});
    return type;
}

int Vanish(const std::string& file) {
    gst_init(nullptr, nullptr);
    gst_element_register(nullptr, "lumetravanishingsink", GST_RANK_NONE, VanishingSinkType());
    GstMediaDevice device;
    int notified = 0;
    NotifyValue last = NotifyValue::Aborted;
    device.SetNotifyHandler([&] { ++notified, last = device.LastNotifyValue(); });
    const auto runLoop = [&](std::chrono::milliseconds time) {
        const auto until = Clock::now() + time;
        while (Clock::now() < until && notified == 0) {
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    device.SetFileName(file);
    device.Open();
    device.Play();
    runLoop(std::chrono::milliseconds(500));
    serverGone.store(true);
    runLoop(std::chrono::seconds(4));
    serverGone.store(false);
    runLoop(std::chrono::seconds(20));
    if (notified == 1 && last == NotifyValue::Successful)
        std::printf("recovered\n");
    return 0;
}

int Bounds(const std::string& file, const std::string& other) {
    gst_init(nullptr, nullptr);
    gst_element_register(nullptr, "lumetrablockingsink", GST_RANK_NONE, BlockingSinkType());
    Player player(nullptr);
    GstMediaDevice& device = player.Device();
    const auto runLoop = [](std::chrono::milliseconds time) {
        const auto until = Clock::now() + time;
        while (Clock::now() < until) {
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    device.SetFileName(file);
    device.Open();
    device.Play();
    runLoop(std::chrono::milliseconds(500));

    SetGate(Gate::Shut);
    const auto timed = [&](const char* name, const std::function<void()>& call) {
        const auto start = Clock::now();
        try {
            call();
        } catch (const std::exception& error) {
            std::printf("%s threw %s\n", name, error.what());
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::printf("%s %lld\n", name, static_cast<long long>(took.count()));
        std::fflush(stdout);
        // What the event loop has to deliver meanwhile must not wait either.
        const auto loopStart = Clock::now();
        for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        const auto loopTook =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loopStart);
        std::printf("loop-after-%s %lld\n", name, static_cast<long long>(loopTook.count()));
    };
    timed("pause", [&] { device.Pause(); });
    timed("continue", [&] { device.Pause(); });
    timed("position", [&] { (void)device.Position(); });
    timed("length", [&] { (void)device.Length(); });
    timed("canseek", [&] { (void)device.CanSeek(); });
    timed("seek", [&] { device.Seek(1000); });
    timed("volume", [&] { device.SetVolume(0x80008000u); });
    timed("stop", [&] { device.Stop(); });
    timed("play", [&] { device.Play(); });
    timed("beep", [&] { device.Beep(); });
    timed("close", [&] { device.Close(); });
    timed("open", [&] {
        device.SetFileName(other);
        device.Open();
    });
    timed("play-other", [&] { device.Play(); });
    timed("close-other", [&] { device.Close(); });

    // The server takes the next stream and then stops answering while playbin asks it what it
    // takes.
    SetGate(Gate::ShutToQuestions);
    timed("open-asking", [&] {
        device.SetFileName(other);
        device.Open();
    });
    timed("play-asking", [&] { device.Play(); });
    runLoop(std::chrono::milliseconds(300));
    timed("position-asking", [&] { (void)device.Position(); });
    timed("length-asking", [&] { (void)device.Length(); });
    timed("canseek-asking", [&] { (void)device.CanSeek(); });
    timed("close-asking", [&] { device.Close(); });

    SetGate(Gate::Open);
    if (player.PlayToEnd(other))
        std::printf("recovered\n");
    return 0;
}

const char* ModeName(lumetra::platform::MediaMode mode) {
    using lumetra::platform::MediaMode;
    switch (mode) {
        case MediaMode::NotReady:
            return "notready";
        case MediaMode::Stopped:
            return "stopped";
        case MediaMode::Playing:
            return "playing";
        case MediaMode::Paused:
            return "paused";
        default:
            return "other";
    }
}

int Slow(const std::string& file, const std::string& bad) {
    GstMediaDevice device;
    int notified = 0;
    device.SetNotifyHandler([&] { ++notified; });
    long long longestTurn = 0;
    const auto timed = [](const char* name, const std::function<void()>& call) {
        const auto start = Clock::now();
        try {
            call();
        } catch (const std::exception& error) {
            std::printf("%s threw %s\n", name, error.what());
        }
        std::printf("%s %lld\n", name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                            .count()));
    };
    const auto untilNotified = [&] {
        const int before = notified;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (notified == before && Clock::now() < deadline) {
            const auto start = Clock::now();
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            longestTurn = std::max<long long>(
                longestTurn,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
        }
        return notified > before;
    };
    for (const auto& [name, path] : {std::pair<std::string, std::string>{"file", file},
                                     std::pair<std::string, std::string>{"bad", bad}}) {
        device.SetFileName(path);
        timed(("open-" + name).c_str(), [&] { device.Open(); });
        timed(("position-" + name).c_str(), [&] { (void)device.Position(); });
        timed(("length-" + name).c_str(), [&] { (void)device.Length(); });
        timed(("play-" + name).c_str(), [&] { device.Play(); });
        const bool ended = untilNotified();
        std::printf("%s %s %s\n", name.c_str(),
                    ended ? lumetra::platform::ToString(device.LastNotifyValue()) : "none",
                    ModeName(device.Mode()));
        device.Close();
    }
    std::printf("loop %lld\n", longestTurn);
    return 0;
}

int Leak() {
    GstMediaDevice device;
    gst_object_ref_sink(gst_element_factory_make("fakesink", "leaked"));
    return 0;
}

int Run(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "churn" && argc >= 6) {
        return Churn(std::atoi(argv[2]), std::atoi(argv[3]), argv[4],
                     std::vector<std::string>(argv + 5, argv + argc));
    }
    if (scenario == "play" && argc == 3)
        return PlayOnce(argv[2]);
    if (scenario == "cd" && argc == 3)
        return PlayCd(argv[2]);
    if (scenario == "cdio" && argc == 2)
        return CdioAfterCdSource();
    if (scenario == "leak")
        return Leak();
    if (scenario == "bounds" && argc == 4)
        return Bounds(argv[2], argv[3]);
    if (scenario == "vanish" && argc == 3)
        return Vanish(argv[2]);
    if (scenario == "slow" && argc == 4)
        return Slow(argv[2], argv[3]);
    if (scenario == "streams" && argc == 6)
        return Streams(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    std::fprintf(stderr,
                 "usage: media_child churn|play|cd|cdio|leak|bounds|vanish|slow|streams ...\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "media_child: %s\n", error.what());
        status = 3;
    }
    // The leaks tracer reports every object still alive here.
    if (gst_is_initialized())
        gst_deinit();
    return status;
}
