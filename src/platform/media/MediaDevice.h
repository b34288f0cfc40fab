#pragma once
// The one playback device of the player: music files, the audio CD and the spoken prompts all
// go through it, one at a time. Modelled on a media-control device: open a file (or the CD),
// play it, and learn through a completion notification how the play ended.
//
// Threading: every call is made on the GUI thread, and the notification handler is called on the
// GUI thread too, from the event loop, never from inside one of these calls. A caller that wants
// the notifications of its own stop delivered before it goes on processes pending events.
//
// Bounded calls: no call waits for the sound output, nor for a slow file. Every call returns
// within a bound that the implementation names (GstMediaDevice::kCallBound, 50 ms); the state
// changes it asks for run on the device's own threads, and their outcome comes through the
// notifications. Open included: a file whose verdict (can it be decoded?) is not in within the
// bound is open while the device goes on judging it (see Open). An output that goes away (the
// sound server stopped) is the device's own affair: the stream is held and goes on once an output
// answers again, without a notification; it is never reported as the track's failure.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace lumetra::platform {

class MediaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class DeviceType { Automatic, CdAudio };

enum class MediaMode { NotReady, Stopped, Playing, Recording, Seeking, Paused, Open };

enum class NotifyValue { Successful, Superseded, Aborted, Failure };

// What a stream is to the sound server: music, or an event sound (a spoken prompt, a beep). The
// desktop's mixer shows it, and the system treats each role as it should (turning music down for
// a call, say).
enum class StreamRole { Music, Event };

const char* ToString(NotifyValue value);

// What a piece of music says of itself: a file's tags, an audio CD track's CD-TEXT. UTF-8; empty
// (0 for the number) where it says nothing.
struct TrackTags {
    std::string title;
    std::string artist;
    std::string album;
    int trackNumber = 0;

    bool empty() const {
        return title.empty() && artist.empty() && album.empty() && trackNumber == 0;
    }
    bool operator==(const TrackTags&) const = default;
};

class MediaDevice {
  public:
    virtual ~MediaDevice() = default;

    // The file that Open() opens while the type is Automatic. Any bytes; not checked here.
    virtual void SetFileName(const std::string& file) = 0;
    virtual std::string FileName() const = 0;

    // Automatic: the decoder is chosen by the file's content (MP3, WAV, MIDI).
    // CdAudio: the disc in the drive, positions counted in tracks (1 = first track).
    virtual void SetDeviceType(DeviceType type) = 0;
    virtual DeviceType GetDeviceType() const = 0;

    // Opens FileName (Automatic) or the CD (CdAudio), closing whatever was open first.
    // Throws MediaError when the drive holds no audio CD, or when the file is found within the
    // call's bound not to open or decode; then nothing is open. A file whose verdict takes longer
    // (a slow disc) is open when Open returns, and is used as any open file: a Play stays pending
    // until the music starts. Should it then prove undecodable, the device closes it (NotReady)
    // and its pending play is notified Failure: the same as an Open that threw, only later. An
    // output that is missing never makes a file fail. Opening the CD decodes none of its tracks: a
    // track that cannot be played is found (and skipped) only when the device goes to it.
    virtual void Open() = 0;

    // Closes the device; harmless when nothing is open. A play still pending is notified Aborted.
    virtual void Close() = 0;

    // Plays from the current position, or from the start position written since the last play;
    // a device standing at its end starts again from the beginning. The end of this play is
    // notified once: Successful at the natural end (for the CD: of the last track), Aborted
    // after Stop/Close, Superseded when another Play replaces it, Failure on an error while
    // playing (the device stays open, stopped) or when the file proves undecodable after Open
    // returned (the device is closed, see Open). On the CD a track that cannot be played is
    // skipped, the way the device was going (on, or back after Previous); only a last track that
    // cannot be played ends with Failure. Throws MediaError when nothing is open. A start position
    // counts on the CD only (the track to start with); a file always plays on from where it stands.
    virtual void Play() = 0;

    // Stops playing; the device stays open and keeps its position, so that Play continues there.
    // A pending play is notified Aborted. Harmless when nothing is open.
    virtual void Stop() = 0;

    // Pauses a playing device; on a paused device playback continues. A pending play stays
    // pending through the pause. Does nothing on a device that is neither playing nor paused.
    virtual void Pause() = 0;

    // CD audio only: to the start of the following track (or of the last one), and to the start
    // of the current track (or of the previous one within its first second). Playback goes on
    // where it was going on; a pending play stays pending. Throw MediaError unless the CD is open.
    virtual void Next() = 0;
    virtual void Previous() = 0;

    // NotReady while nothing is open; Stopped when open and not playing (also after the end);
    // Playing; Paused. The other modes are never reported.
    virtual MediaMode Mode() const = 0;

    // Number of tracks of the open CD; 0 when nothing is open (an open file counts as one track).
    virtual int Tracks() const = 0;

    // The CD track the device stands on now (1 = first), also after it went on to the next one by
    // itself; 0 unless the CD is open.
    virtual int Track() const = 0;

    // Start position of the next Play (a track number on the CD); reading gives the last value
    // written.
    virtual void SetStartPos(int position) = 0;
    virtual int StartPos() const = 0;

    // How far into what it holds the device stands, in milliseconds: into the file, or into the
    // CD track that Track() names. Playing, paused or stopped alike; after the natural end, the
    // end. Nullopt while nothing is open, and while the stream cannot tell yet (a CD track still
    // loading, a file still being judged).
    virtual std::optional<std::int64_t> Position() const = 0;

    // The length of the track the device stands in, in milliseconds; nullopt while nothing is
    // open or the stream does not tell it.
    virtual std::optional<std::int64_t> Length() const = 0;

    // Whether Seek can move within the track the device stands in now.
    virtual bool CanSeek() const = 0;

    // Moves to `milliseconds` into the track the device stands in, held to its start and end.
    // Returns at once: from then on Position tells the new place, while the stream moves there. A
    // playing device plays on from there, a paused or stopped one stays so and the next Play (or
    // continue) starts there; a pending play stays pending. Throws MediaError when nothing is open
    // or the stream cannot seek (nothing moved).
    virtual void Seek(std::int64_t milliseconds) = 0;

    // What the music the device holds says of itself: the open file's tags, as far as the stream
    // has delivered them (those at its head are there once it has prerolled, most often when Open
    // returns; a file still being judged has none yet), or the CD-TEXT of
    // the CD track the device stands on. Empty while nothing is open, for a file without tags and
    // a disc without CD-TEXT; never the tags of what was open before.
    virtual TrackTags Tags() const = 0;

    // Why the last notification came.
    virtual NotifyValue LastNotifyValue() const = 0;

    // Called on the GUI thread after each completion notification (LastNotifyValue tells why).
    virtual void SetNotifyHandler(std::function<void()> handler) = 0;

    // What the sound server is told about the streams opened from now on: their role and their
    // title. On the CD each track's number follows the title ("Track " gives "Track 3").
    virtual void SetStreamInfo(StreamRole role, const std::string& title) = 0;

    // Output volume: low 16 bits left channel, high 16 bits right channel.
    virtual void SetVolume(std::uint32_t volume) = 0;

    // A short service beep through the same output (MessageBeep), an event sound.
    virtual void Beep() = 0;
};

}  // namespace lumetra::platform
