#include "player/logic/NowPlaying.h"

#include <filesystem>

#include "platform/trace/Trace.h"
#include "player/logic/MainMedi.h"

namespace lumetra::player {

using platform::DeviceType;
using platform::MediaMode;

namespace {

// How far the music goes down while the player speaks: to a quarter, on each channel.
std::uint32_t Lowered(std::uint32_t volume) {
    const std::uint32_t left = (volume & 0xFFFFu) / 4;
    const std::uint32_t right = (volume >> 16) / 4;
    return left | (right << 16);
}

// Music of the list plays now (not a prompt, not paused).
bool MusicPlays(const TMainMedi& engine) {
    return engine.Active && engine.Player.Mode() == MediaMode::Playing && !engine.PromptLoaded;
}

}  // namespace

std::optional<NowPlaying> DescribeNowPlaying(const TMainMedi& engine) {
    if (!engine.Active)
        return std::nullopt;
    const platform::MediaDevice& device = engine.Player;
    NowPlaying now;
    if (engine.AudioCD) {
        const MediaMode mode = device.Mode();
        now.number = mode == MediaMode::Playing || mode == MediaMode::Paused ? device.Track()
                                                                             : device.StartPos();
        now.count = device.Tracks();
        if (now.number < 1)
            return std::nullopt;
        now.audioCd = true;
        // The CD-TEXT of the track the device stands on; a prompt may hold the device instead.
        if (device.GetDeviceType() == DeviceType::CdAudio && device.Track() == now.number)
            now.tags = device.Tags();
        if (now.tags.title.empty())
            now.tags.title = std::string(kCdTrackTitle) + std::to_string(now.number);
        if (now.tags.album.empty())
            now.tags.album = engine.VolumeName;
        now.tags.trackNumber = now.number;
        return now;
    }
    const int count = static_cast<int>(engine.FileList.size());
    if (engine.Current < 0 || engine.Current >= count)
        return std::nullopt;
    now.number = engine.Current + 1;
    now.count = count;
    now.path = engine.FileList[engine.Current];
    if (!engine.PromptLoaded && device.Mode() != MediaMode::NotReady &&
        device.FileName() == now.path)
        now.tags = device.Tags();
    const std::filesystem::path file(now.path);
    if (now.tags.title.empty())
        now.tags.title = file.stem().string();
    if (now.tags.album.empty()) {
        // A file in the disc's root has the disc for its album, one below it its folder.
        const std::string folder = file.parent_path().string();
        now.tags.album = folder == engine.CatalogueRoot && !engine.VolumeName.empty()
                             ? engine.VolumeName
                             : file.parent_path().filename().string();
    }
    return now;
}

std::string_view NothingLoadedText() {
    return kNoDiscStatus;
}

std::string SpokenNowPlaying(const TMainMedi& engine) {
    const auto now = DescribeNowPlaying(engine);
    if (!now) {
        // Active past the end of the list: the list has been played.
        return engine.Active ? "Все треки прослушаны" : std::string(NothingLoadedText());
    }
    std::string text = now->tags.title;
    if (!now->tags.artist.empty())
        text += ", " + now->tags.artist;
    text += ", трек " + std::to_string(now->number) + " из " + std::to_string(now->count);
    return text;
}

void TrackAnnouncer::SayWhatPlays(TMainMedi& engine) {
    Say(engine, SpokenNowPlaying(engine), true);
}

void TrackAnnouncer::Say(TMainMedi& engine, const std::string& text, bool asked) {
    if (speech_ == nullptr) {
        platform::Trace("speech", "no speech service: nothing can be said");
        if (asked)
            engine.Player.Beep();
        return;
    }
    platform::Trace("say", text);
    speech_->Say(text);
    waiting_ = true;
    asked_ = asked;
    if (!lowered_ && MusicPlays(engine)) {
        engine.Player.SetVolume(Lowered(engine.Volume));
        lowered_ = true;
    }
}

void TrackAnnouncer::RestoreVolume(TMainMedi& engine) {
    if (!lowered_)
        return;
    lowered_ = false;
    engine.Player.SetVolume(engine.Volume);
}

void TrackAnnouncer::Poll(TMainMedi& engine) {
    if (waiting_ && speech_ != nullptr) {
        const platform::SpeechState state = speech_->State();
        if (state != platform::SpeechState::Speaking) {
            waiting_ = false;
            RestoreVolume(engine);
            // The speech service has said why in the trace; a user who pressed the key hears that
            // nothing came (a track's announcement is not worth a beep at every track).
            if (state == platform::SpeechState::Failed && asked_)
                engine.Player.Beep();
        }
    }
    if (!engine.Active) {
        lastPlaying_.reset();  // a disc that comes back starts afresh, and is named again
        return;
    }
    if (!MusicPlays(engine))
        return;  // a pause, a prompt or a stop leaves the track that played as it was
    // A track is named once the device holds it: a file still being judged has told nothing of
    // itself yet, and would be named by its file name.
    if (!engine.Player.Position())
        return;
    const auto now = DescribeNowPlaying(engine);
    if (!now)
        return;
    const std::string playing = now->audioCd ? "cd " + std::to_string(now->number) : now->path;
    const bool started = lastPlaying_ != playing;
    lastPlaying_ = playing;
    if (started && engine.AnnounceTrack)
        Say(engine, SpokenNowPlaying(engine), false);
}

}  // namespace lumetra::player
