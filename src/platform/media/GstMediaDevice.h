#pragma once
// The media device over GStreamer: a pipeline for each file, prompt or CD track that is loaded
// (dropped whole when another is loaded or the device closes, so that nothing of one stream
// outlives it), and a short separate pipeline for the service beep. A file plays through an
// audio-only playbin. A CD track ("cdda://<device>#<n>", see DiscDrive::AudioTracks) plays through
// the CD source that suits its device: cdparanoiasrc for a drive, whose error correction re-reads
// what a scratched disc gives until it agrees; cdiocddasrc (libcdio, gstreamer1.0-plugins-ugly) for
// a CD image, which cdparanoiasrc cannot open, and for a drive where cdparanoiasrc is missing.
//
// The output is the sink that LUMETRA_AUDIO_SINK describes (gst-launch syntax), else the first of
// PulseAudio, PipeWire and ALSA that opens; when none does, a silent sink that runs in real time
// stands in for it, so that playing, its timing and its notifications stay the same (said once on
// stderr). The output follows the sound server: the choice is made on a thread of its own (the
// first Open waits kFirstOutputWait for it at most), and made again, at most once a second,
// while no output is in use or after the one in use was lost. When the output is lost (the
// server went away: an error of the output, never of the track), the stream in use is held where
// it stood, traced `output lost <reason>`, and neither fails nor ends: no notification comes.
// An output that says nothing when its server goes away (a custom one; PulseAudio's sink reports
// it) is found lost when a playing stream has not moved for two seconds and the output no longer
// opens (looked at on a thread of its own; a server that is only stopped for a while keeps that
// look waiting and is not taken for lost). PipeWire's own sink is not found so (its stream moves
// on after its server has gone, and a new one in the same process still opens): it is lost when
// nobody listens on PipeWire's socket any more, looked at each second, and it counts as opening
// only while somebody does.
// Once an output opens again, the same file or CD track is loaded into it at the same place and
// in the same play state (`output <sink>`, then `reopen <milliseconds>`). A stream playing
// silently because no server answered at start moves over to the output the same way.
//
// Threading: every GStreamer state change, seek and drop of a stream runs on a thread of the
// stream's own (StateWorker), in the order the calls came, so that a sound server that hangs
// holds up that thread and never the GUI thread. Every call returns within kCallBound, Open
// included: it waits that long for the file's verdict (can it be decoded?) and returns as soon as
// the decoder is in place, without waiting for the output to take the sound. A file whose verdict
// is not in by then (a slow disc spinning up, a busy machine) is open all the same while a stream
// of its own without an output judges it, at most kPrerollTimeout: a Play stays pending and the
// music starts once the file has prerolled; a file that proves undecodable is closed then (traced
// `error open <path>: <reason>`, then `close`) and its pending play is notified Failure. Only the
// first Open waits longer, for the first choice of the output (kFirstOutputWait).
//
// GStreamer's and GLib's own warnings and assertion messages go to the trace as `gstreamer`
// events, not to the user's terminal: they are about the libraries' insides (a decoder that
// complains about a frame it then plays), not something a user can act on.
//
// Tags: a file's come from its stream (ID3, Vorbis comments, FLAC, MP4, RIFF INFO: whatever
// GStreamer's demuxers read), those at its head already when Open returns; a CD's from the drive's
// CD-TEXT, read as the CD is opened. A CD track's stream is titled by its CD-TEXT title when it
// has one.
//
// Trace: open <path> | open cdaudio, play, pause, stop, close, notify <value>, volume <hex>, beep,
// seek <milliseconds>, track <n> whenever the CD goes to a track, judging <path> when a file's
// verdict was not in within Open's bound, and error <reason> for every failure (a file that cannot
// be opened, a CD track that cannot be played and is skipped, a stream that breaks while playing,
// a missing MIDI soundfont).
//
// Notifications and bus messages reach this object through sources on GLib's default main
// context, which the GUI thread's event loop runs (Qt's event loop on Linux does). Every call
// must come from that thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/drive/Drive.h"
#include "platform/media/MediaDevice.h"

// GStreamer stays inside the .cpp file: these are the only names this header needs.
typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;
typedef struct _GSource GSource;

namespace lumetra::platform {

class StateWorker;
struct OutputProbe;

// A file's tags as its stream's thread meets them on their way to the output.
struct StreamTags {
    std::mutex mutex;
    TrackTags tags;
};

class GstMediaDevice final : public MediaDevice {
  public:
    // The longest any call waits on the GUI thread for GStreamer.
    static constexpr std::chrono::milliseconds kCallBound{50};
    // The longest an open file may take to show that it can be decoded (a drive spinning up);
    // one that has not by then is closed, its pending play notified Failure.
    static constexpr std::chrono::milliseconds kPrerollTimeout{10000};
    // The longest the first Open waits for the first choice of the output; a choice that comes
    // later moves the stream over to it.
    static constexpr std::chrono::milliseconds kFirstOutputWait{2000};

    // Who plays, as the sound server shows it beside each stream (the desktop's mixer).
    struct Application {
        std::string name;
        std::string iconName;  // a name of the desktop's icon theme
    };

    // `drive` lists the tracks when the CD audio device is opened; it must outlive the device.
    // Null: the CD audio device cannot be opened. Initialises GStreamer when nobody has yet.
    // Throws MediaError when GStreamer cannot start or lacks the elements the device is built
    // from. Opening the CD only lists its tracks: a track is decoded when it is played, and one
    // that cannot be is skipped (traced) for the next, so a bad track never silences the disc.
    // Every GStreamer object the device made is gone when it is destroyed.
    // The sound server (PulseAudio, or PipeWire's Pulse layer and PipeWire itself) is told each
    // stream's role, title and `application`: a music stream is titled as SetStreamInfo says,
    // a beep is an event sound titled "Beep".
    explicit GstMediaDevice(const DiscDrive* drive = nullptr, Application application = {});
    ~GstMediaDevice() override;
    GstMediaDevice(const GstMediaDevice&) = delete;
    GstMediaDevice& operator=(const GstMediaDevice&) = delete;

    void SetFileName(const std::string& file) override { fileName_ = file; }
    std::string FileName() const override { return fileName_; }
    void SetDeviceType(DeviceType type) override { type_ = type; }
    DeviceType GetDeviceType() const override { return type_; }

    void Open() override;
    void Close() override;
    void Play() override;
    void Stop() override;
    void Pause() override;
    void Next() override;
    void Previous() override;

    MediaMode Mode() const override { return mode_; }
    int Tracks() const override;
    int Track() const override { return opened_ == Opened::Cd ? track_ + 1 : 0; }
    void SetStartPos(int position) override;
    int StartPos() const override { return startPos_; }
    std::optional<std::int64_t> Position() const override;
    std::optional<std::int64_t> Length() const override;
    bool CanSeek() const override;
    void Seek(std::int64_t milliseconds) override;

    TrackTags Tags() const override;
    NotifyValue LastNotifyValue() const override { return lastNotify_; }
    void SetNotifyHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

    void SetStreamInfo(StreamRole role, const std::string& title) override {
        role_ = role;
        title_ = title;
    }
    void SetVolume(std::uint32_t volume) override;
    void Beep() override;

  private:
    enum class Opened { Nothing, File, Cd };
    // Real: a server's (or LUMETRA_AUDIO_SINK's) output is in use. Silent: none answered, the
    // streams play into the silent sink. Lost: the output in use went away; streams are held.
    // Unknown: the first choice is still under way.
    enum class OutputState { Unknown, Real, Silent, Lost };

    // Whether the loaded stream has not yet reached its first frame (asked without waiting).
    bool StillLoading() const;
    // Drops the loaded stream, if any, with its playbin and its bus watch: nothing the old stream
    // still has to say (its end, its errors) reaches the next one. Its state changes to nothing
    // run on its own thread: this returns at once.
    void Unload();
    // Loads the open file (uri_) into a new playbin, headed for paused, without waiting.
    void LoadFile();
    // Opens uri_: loads it and waits at most kCallBound for its verdict. Throws MediaError with the
    // reason, leaving nothing loaded, when it fails by then; when the verdict is not in, the file
    // is judged from the main loop (StartJudging).
    void OpenFile();
    // The file's verdict from a stream of its own without an output, so that an output that does
    // not answer never counts against it; looked at from the main loop until it is in.
    void StartJudging();
    void StopJudging();
    static int OnJudgeTimer(void* self);
    // One look at the verdicts: false once it is in (the file accepted or refused).
    bool Judge();
    // The open file proved undecodable: closed, its pending play notified Failure.
    void RefuseFile(const std::string& reason);
    // Loads track `index` (0-based) of the CD into a new pipeline, which heads for playing or
    // paused on its own and reports trouble on the bus. `step` is the way to skip a track that
    // turns out unplayable (+1 on, -1 back). A track with nothing to play (no URI, no source for
    // it) is skipped from the main loop, as one whose decoding fails.
    void LoadTrack(int index, bool playing, int step = 1);
    // A new playbin for `uri`, with the output (its stream titled `title`), the volume, the bus
    // watch and the stream's thread.
    void MakePlaybin(const std::string& uri, const std::string& title);
    // A new pipeline for the CD track `uri`: CD source, conversion, the output (its stream
    // titled `title`) with the volume, and the bus watch. Throws MediaError when no CD source can
    // serve it.
    void MakeCdPipeline(const std::string& uri, const std::string& title);
    // The sink bin for a new stream: the output in use, or the silent one while there is none.
    GstElement* MakeSink(StreamRole role, const std::string& title);
    // Goes on from the track that cannot be played, the way the CD was going; only the end of the
    // disc ends the play, and then with Failure.
    void SkipTrack(const std::string& reason);
    static int OnUnplayableTrack(void* self);
    // Asks the stream's thread to take the loaded stream to `state`; a failure comes as an error
    // on the bus.
    void RequestState(int state);
    // Asks the stream's thread to move the loaded stream to `milliseconds`; Position tells that
    // place until it stands there.
    void PostSeek(std::int64_t milliseconds);
    // Whether the stream may be asked to play: not while it is held for a lost output.
    bool MayPlay() const { return !held_; }
    // What the GUI thread asks where the loaded stream stands, how long it is and whether it
    // seeks: its output, which answers without waiting on the sound server.
    GstElement* Asked() const;

    // The output: the first choice, the choice again while none is in use, and the move of the
    // loaded stream to a new one.
    void WaitForFirstOutput();
    void StartProbe();
    static int OnProbeTimer(void* self);
    void OnOutputLost(const std::string& reason);
    // The watch for an output that goes away without a word: a playing stream that stands still
    // while its output no longer opens has lost it.
    void WatchForStall();
    static int OnStallTimer(void* self);
    void LookForStall();
    // Loads what is open again into the output in use, at the place it stood, in its play state.
    void Reload();
    // Where the device stands, for a reload: the last place it told when it cannot tell now.
    std::int64_t PlaceForReload();

    // Ends the pending play, if any, with `value`.
    void EndPendingPlay(NotifyValue value);
    // Delivers `value` to the handler later, from the main loop.
    void Notify(NotifyValue value);
    static int DeliverNotification(void* self);

    static int OnBusMessage(GstBus* bus, GstMessage* message, void* self);
    void OnEndOfStream();
    void OnError(GstMessage* message);
    // The play has come to the end of the file or disc: stopped, the next Play starts again.
    void EndOfPlay(NotifyValue value);

    void StopBeep();
    static int OnBeepMessage(GstBus* bus, GstMessage* message, void* self);
    // Hands `worker` its last job (the stream to nothing) and keeps it until it has ended.
    void Retire(std::shared_ptr<StateWorker>& worker);

    const DiscDrive* drive_;
    Application application_;
    StreamRole role_ = StreamRole::Music;  // for the next Open
    std::string title_;
    StreamRole openedRole_ = StreamRole::Music;  // what is open now
    std::string openedTitle_;
    GstElement* playbin_ = nullptr;        // the loaded stream; null while none is
    std::shared_ptr<StateWorker> worker_;  // the loaded stream's thread
    GstElement* sinkBin_ = nullptr;  // the loaded stream's output bin: its errors are the output's
    GSource* busWatch_ = nullptr;
    GSource* skip_ = nullptr;  // the pending skip of a track with nothing to play
    std::string skipReason_;
    GstElement* level_ = nullptr;  // the volume element of the loaded stream's sink
    double volume_ = 1.0;
    bool held_ = false;  // the loaded stream waits, paused, for the output to come back
    mutable std::int64_t lastPlace_ = 0;  // the last place the stream told, in milliseconds
    std::int64_t seekTarget_ = 0;         // where the last seek asked for goes
    std::vector<std::shared_ptr<StateWorker>> retired_;  // dropping their streams

    OutputState outputState_ = OutputState::Unknown;
    std::string output_;  // the sink description in use while Real
    std::shared_ptr<OutputProbe> probe_;
    unsigned probeTimer_ = 0;
    unsigned stallTimer_ = 0;
    std::int64_t stillAt_ = -1;                 // where the playing stream stood at the last look
    int stillLooks_ = 0;                        // looks since it last moved
    std::shared_ptr<OutputProbe> outputCheck_;  // does the output in use still open?

    std::string fileName_;
    DeviceType type_ = DeviceType::Automatic;

    Opened opened_ = Opened::Nothing;
    std::string uri_;                     // the open file
    std::string openedFile_;              // its name, as given
    std::shared_ptr<StateWorker> judge_;  // the open file's judge while its verdict is out
    unsigned judgeTimer_ = 0;
    std::chrono::steady_clock::time_point judgeDeadline_;
    std::vector<std::string> tracks_;   // the open CD
    std::shared_ptr<StreamTags> tags_;  // the open file's, as its stream meets them
    CdText cdText_;                     // the open CD's
    int track_ = 0;                     // 0-based track the CD stands on
    int step_ = 1;                      // the way the CD went to it: +1 on, -1 back

    // The open CD's track lengths, by its table of contents.
    std::vector<std::int64_t> trackLengths_;
    MediaMode mode_ = MediaMode::NotReady;
    bool playPending_ = false;  // a Play whose end is still to be notified
    bool atEnd_ = false;        // played to the end: the next Play starts again
    int startPos_ = 0;
    bool startPosWritten_ = false;

    NotifyValue lastNotify_ = NotifyValue::Successful;
    std::function<void()> handler_;
    std::deque<NotifyValue> notifications_;
    std::deque<unsigned> notifySources_;  // one main-loop source per notification, in order

    GstElement* beep_ = nullptr;
    std::shared_ptr<StateWorker> beepWorker_;
    GSource* beepWatch_ = nullptr;
};

}  // namespace lumetra::platform
