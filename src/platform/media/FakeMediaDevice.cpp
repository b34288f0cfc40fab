#include "platform/media/FakeMediaDevice.h"

#include <algorithm>
#include <cstdio>

namespace lumetra::platform {

void FakeMediaDevice::Complete(NotifyValue value) {
    if (!playPending_)
        return;
    playPending_ = false;
    mode_ = MediaMode::Stopped;
    queue_.push_back(value);
}

int FakeMediaDevice::DeliverNotifications() {
    int delivered = 0;
    while (!queue_.empty()) {
        lastNotify_ = queue_.front();
        queue_.pop_front();
        ++delivered;
        // A copy: the handler may replace itself.
        const std::function<void()> handler = handler_;
        if (handler)
            handler();
    }
    return delivered;
}

void FakeMediaDevice::Open() {
    Close();
    const bool cd = type_ == DeviceType::CdAudio;
    const std::string what = cd ? "cdaudio" : fileName_;
    const bool fails = failNextOpen_ || (cd ? cdTracks_ <= 0 : failingFiles_.count(fileName_) > 0);
    failNextOpen_ = false;
    if (fails) {
        calls_.push_back("open " + what + " failed");
        throw MediaError("cannot open " + what);
    }
    calls_.push_back("open " + what);
    opened_ = what;
    judging_ = !cd && slowFiles_.count(fileName_) > 0;
    openedRole_ = role_;
    openedTitle_ = title_;
    cdTrack_ = 1;
    msIntoTrack_ = 0;
    position_ = 0;
    mode_ = MediaMode::Stopped;
}

void FakeMediaDevice::RefuseOpenFile() {
    if (!judging_)
        return;
    calls_.push_back("refuse " + opened_);
    EndPendingPlay(NotifyValue::Failure);
    Close();
}

void FakeMediaDevice::Close() {
    if (opened_.empty())
        return;
    EndPendingPlay(NotifyValue::Aborted);
    judging_ = false;
    opened_.clear();
    mode_ = MediaMode::NotReady;
    calls_.push_back("close");
}

void FakeMediaDevice::Play() {
    if (opened_.empty())
        throw MediaError("nothing is open");
    EndPendingPlay(NotifyValue::Superseded);
    if (opened_ == "cdaudio" && startPosWritten_) {
        cdTrack_ = startPos_ < 1 ? 1 : (startPos_ > cdTracks_ ? cdTracks_ : startPos_);
        msIntoTrack_ = 0;
        position_ = 0;
    }
    startPosWritten_ = false;
    mode_ = MediaMode::Playing;
    playPending_ = true;
    calls_.push_back("play");
}

void FakeMediaDevice::Stop() {
    if (opened_.empty())
        return;
    mode_ = MediaMode::Stopped;
    EndPendingPlay(NotifyValue::Aborted);
    calls_.push_back("stop");
}

void FakeMediaDevice::Pause() {
    if (mode_ == MediaMode::Playing) {
        mode_ = MediaMode::Paused;
        calls_.push_back("pause");
    } else if (mode_ == MediaMode::Paused) {
        mode_ = MediaMode::Playing;
        calls_.push_back("play");
    }
}

void FakeMediaDevice::Next() {
    if (opened_ != "cdaudio")
        throw MediaError("Next needs the CD audio device");
    if (cdTrack_ < cdTracks_)
        ++cdTrack_;
    msIntoTrack_ = 0;
    position_ = 0;
    calls_.push_back("next");
}

void FakeMediaDevice::Previous() {
    if (opened_ != "cdaudio")
        throw MediaError("Previous needs the CD audio device");
    if (msIntoTrack_ < 1000 && cdTrack_ > 1)
        --cdTrack_;
    msIntoTrack_ = 0;
    position_ = 0;
    calls_.push_back("previous");
}

std::optional<std::int64_t> FakeMediaDevice::Position() const {
    // As the real device: a file still being judged tells no place yet.
    if (opened_.empty() || judging_)
        return std::nullopt;
    return position_;
}

std::optional<std::int64_t> FakeMediaDevice::Length() const {
    if (opened_.empty() || judging_)
        return std::nullopt;
    return length_;
}

void FakeMediaDevice::Seek(std::int64_t milliseconds) {
    if (!CanSeek())
        throw MediaError(opened_.empty() ? "nothing is open" : "the stream cannot seek");
    position_ = std::max<std::int64_t>(0, milliseconds);
    if (length_)
        position_ = std::min(position_, *length_);
    calls_.push_back("seek " + std::to_string(position_));
}

TrackTags FakeMediaDevice::Tags() const {
    if (opened_.empty())
        return {};
    if (opened_ == "cdaudio") {
        const std::size_t index = static_cast<std::size_t>(cdTrack_ - 1);
        return index < cdText_.size() ? cdText_[index] : TrackTags{};
    }
    if (const auto own = tags_.find(opened_); own != tags_.end())
        return own->second;
    if (const auto every = tags_.find(std::string()); every != tags_.end())
        return every->second;
    return {};
}

int FakeMediaDevice::Tracks() const {
    if (opened_.empty())
        return 0;
    return opened_ == "cdaudio" ? cdTracks_ : 1;
}

void FakeMediaDevice::SetVolume(std::uint32_t volume) {
    volume_ = volume;
    char text[16];
    std::snprintf(text, sizeof text, "%08X", volume);
    calls_.push_back(std::string("volume ") + text);
}

void FakeMediaDevice::Beep() {
    ++beeps_;
    calls_.push_back("beep");
}

void FakeMediaDevice::EndPendingPlay(NotifyValue value) {
    if (!playPending_)
        return;
    playPending_ = false;
    queue_.push_back(value);
}

}  // namespace lumetra::platform
