#pragma once
// A scripted media device for tests of the logic. It records every call, can refuse to open
// chosen files (or the next open), reports any mode, and ends a play when the test says so.
// Notifications are queued, as the real device posts them to the event loop, and reach the
// handler only through DeliverNotifications: never from inside a call of the device.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/media/MediaDevice.h"

namespace lumetra::platform {

class FakeMediaDevice final : public MediaDevice {
  public:
    // ---- Script ----
    void FailOpenOf(const std::string& file) { failingFiles_.insert(file); }
    void FailNextOpen() { failNextOpen_ = true; }
    // Open of `file` returns before the device knows whether it decodes (a slow disc): the file
    // is open until RefuseOpenFile or AcceptOpenFile gives the verdict.
    void OpenSlowly(const std::string& file) { slowFiles_.insert(file); }
    // Whether the file open now still waits for its verdict.
    bool Judging() const { return judging_; }
    // The verdict on the file open now, as the real device gives it later: refused, the file is
    // closed and its pending play notified Failure ("refuse <file>"); accepted, it plays on.
    // Nothing happens unless a file waits for its verdict.
    void RefuseOpenFile();
    void AcceptOpenFile() { judging_ = false; }
    // The tracks of the CD that CdAudio opens; 0: no audio CD (Open throws).
    void SetCdTracks(int count) { cdTracks_ = count; }
    // How far the CD has played into its current track (Previous's one-second rule).
    void SetMillisecondsIntoTrack(int ms) { msIntoTrack_ = ms; }
    // The CD plays on into its next track by itself, as at the end of a track (not past the last).
    void EndCdTrack() {
        if (cdTrack_ < cdTracks_)
            ++cdTrack_;
        msIntoTrack_ = 0;
        position_ = 0;
    }
    // Reports `mode` from now on (until the next call that changes the mode).
    void SetMode(MediaMode mode) { mode_ = mode; }
    // How far the device stands into its track (Open puts it at 0, Seek where it was asked).
    void SetMilliseconds(std::int64_t ms) { position_ = ms; }
    // The length every open track reports; nullopt: none told.
    void SetLength(std::optional<std::int64_t> ms) { length_ = ms; }
    // Whether what is open can seek (it can, unless told otherwise).
    void SetSeekable(bool seekable) { seekable_ = seekable; }
    // The tags every file opened from now on reports (`file` empty), or only `file`.
    void SetTags(const TrackTags& tags, const std::string& file = {}) { tags_[file] = tags; }
    // The CD-TEXT of the CD's tracks, track 1 first.
    void SetCdText(std::vector<TrackTags> tracks) { cdText_ = std::move(tracks); }
    // Ends the pending play with `value`: Successful leaves the device stopped at its end. Does
    // nothing when no play is pending.
    void Complete(NotifyValue value = NotifyValue::Successful);
    // Delivers the queued notifications in order, also those queued while delivering; returns
    // how many were delivered.
    int DeliverNotifications();

    // ---- What happened ----
    // "open <file>", "open cdaudio", "open <what> failed", "refuse <file>", "close", "play",
    // "stop", "pause", "next", "previous", "seek <milliseconds>", "beep", "volume <8 hex digits>".
    const std::vector<std::string>& Calls() const { return calls_; }
    void ClearCalls() { calls_.clear(); }
    std::size_t QueuedNotifications() const { return queue_.size(); }
    bool PlayPending() const { return playPending_; }
    // What is open: a file name, "cdaudio", or empty.
    const std::string& Opened() const { return opened_; }
    int Beeps() const { return beeps_; }
    std::uint32_t LastVolume() const { return volume_; }
    // The role and title given for the stream that is open now (as they were at its Open).
    StreamRole OpenedRole() const { return openedRole_; }
    const std::string& OpenedTitle() const { return openedTitle_; }
    bool HasHandler() const { return static_cast<bool>(handler_); }

    // ---- MediaDevice ----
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
    int Track() const override { return opened_ == "cdaudio" ? cdTrack_ : 0; }
    void SetStartPos(int position) override {
        startPos_ = position;
        startPosWritten_ = true;
    }
    int StartPos() const override { return startPos_; }
    std::optional<std::int64_t> Position() const override;
    std::optional<std::int64_t> Length() const override;
    bool CanSeek() const override { return !opened_.empty() && seekable_; }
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
    void EndPendingPlay(NotifyValue value);

    std::string fileName_;
    DeviceType type_ = DeviceType::Automatic;
    std::string opened_;
    MediaMode mode_ = MediaMode::NotReady;
    bool playPending_ = false;
    int cdTracks_ = 0;
    int startPos_ = 0;
    bool startPosWritten_ = false;
    int cdTrack_ = 1;
    int msIntoTrack_ = 0;
    std::int64_t position_ = 0;
    std::optional<std::int64_t> length_;
    bool seekable_ = true;
    NotifyValue lastNotify_ = NotifyValue::Successful;
    std::function<void()> handler_;
    std::deque<NotifyValue> queue_;
    std::set<std::string> failingFiles_;
    bool failNextOpen_ = false;
    std::set<std::string> slowFiles_;
    bool judging_ = false;
    std::vector<std::string> calls_;
    int beeps_ = 0;
    std::uint32_t volume_ = 0;
    StreamRole role_ = StreamRole::Music;
    std::string title_;
    StreamRole openedRole_ = StreamRole::Music;
    std::string openedTitle_;
    std::map<std::string, TrackTags> tags_;
    std::vector<TrackTags> cdText_;
};

}  // namespace lumetra::platform
