#pragma once
// The media device over GStreamer: one audio-only playbin for the music files, the prompts and the
// tracks of the audio CD, and a short separate pipeline for the service beep.
//
// The output is the sink that LUMETRA_AUDIO_SINK describes (gst-launch syntax), else the desktop's
// audio output; when no audio output can be opened, a silent sink that runs in real time stands
// in for it, so that playing, its timing and its notifications stay the same (said once on
// stderr).
//
// Trace: open <path> | open cdaudio, play, pause, stop, close, notify <value>, volume <hex>, beep,
// track <n> whenever the CD goes to a track, and error <reason> for every failure (a file that
// cannot be opened, a stream that breaks while playing, a missing MIDI soundfont).
//
// Notifications and bus messages reach this object through sources on GLib's default main
// context, which the GUI thread's event loop runs (Qt's event loop on Linux does). Every call
// must come from that thread.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/Drive.h"
#include "platform/MediaDevice.h"

// GStreamer stays inside the .cpp file: these are the only names this header needs.
typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;
typedef struct _GSource GSource;

namespace lumetra::platform {

class GstMediaDevice final : public MediaDevice {
  public:
    // `drive` lists the tracks when the CD audio device is opened; it must outlive the device.
    // Null: the CD audio device cannot be opened. Initialises GStreamer when nobody has yet.
    // Throws MediaError when GStreamer lacks the elements the device is built from.
    explicit GstMediaDevice(const DiscDrive* drive = nullptr);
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
    void SetStartPos(int position) override;
    int StartPos() const override { return startPos_; }

    NotifyValue LastNotifyValue() const override { return lastNotify_; }
    void SetNotifyHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

    void SetVolume(std::uint32_t volume) override;
    void Beep() override;

  private:
    enum class Opened { Nothing, File, Cd };

    // Takes the playbin down to READY, dropping the messages of what it played before.
    void Unload();
    // Loads `uri` and waits (bounded) until it is ready to play; throws MediaError with the
    // reason, leaving the playbin unloaded.
    void Preroll(const std::string& uri);
    // Loads track `index` (0-based) of the CD; with `wait` like Preroll, else the playbin heads
    // for `playing` or paused on its own and reports trouble on the bus.
    void LoadTrack(int index, bool playing, bool wait);
    void SetPlaybinState(int state);

    // Ends the pending play, if any, with `value`.
    void EndPendingPlay(NotifyValue value);
    // Delivers `value` to the handler later, from the main loop.
    void Notify(NotifyValue value);
    static int DeliverNotification(void* self);

    static int OnBusMessage(GstBus* bus, GstMessage* message, void* self);
    void OnEndOfStream();
    void OnError(GstMessage* message);

    void StopBeep();
    static int OnBeepMessage(GstBus* bus, GstMessage* message, void* self);

    const DiscDrive* drive_;
    GstElement* playbin_ = nullptr;
    GSource* busWatch_ = nullptr;

    std::string fileName_;
    DeviceType type_ = DeviceType::Automatic;

    Opened opened_ = Opened::Nothing;
    std::string uri_;                  // the open file
    std::vector<std::string> tracks_;  // the open CD
    int track_ = 0;                    // 0-based track the CD stands on
    MediaMode mode_ = MediaMode::NotReady;
    bool playPending_ = false;  // a Play whose end is still to be notified
    bool atEnd_ = false;        // played to the end: the next Play starts again
    bool broken_ = false;       // an error took the stream down: Play loads it again
    int startPos_ = 0;
    bool startPosWritten_ = false;

    NotifyValue lastNotify_ = NotifyValue::Successful;
    std::function<void()> handler_;
    std::deque<NotifyValue> notifications_;
    std::deque<unsigned> notifySources_;  // one main-loop source per notification, in order

    GstElement* beep_ = nullptr;
    GSource* beepWatch_ = nullptr;
};

}  // namespace lumetra::platform
