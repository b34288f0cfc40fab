// Where in the music the engine stands: the place of what the device holds, a seek within it, and
// the places remembered for media that come back.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "platform/trace/Trace.h"
#include "player/logic/MainMedi.h"

namespace lumetra::player {

using platform::DeviceType;
using platform::Trace;

namespace {

// Milliseconds as seconds for the trace: "40.0".
std::string SecondsText(std::int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

std::optional<int> ParseTrack(std::string_view text) {
    int track = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), track);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return track;
}

}  // namespace

std::optional<TMainMedi::MusicPlace> TMainMedi::HeldMusic() const {
    const auto at = Player.Position();
    if (!at)
        return std::nullopt;
    if (AudioCD) {
        // After the CD a prompt may have taken the device with the automatic type.
        if (Player.GetDeviceType() != DeviceType::CdAudio)
            return std::nullopt;
        return MusicPlace{Player.Track(), *at};
    }
    if (PromptLoaded || !IsValidEntry(Current) || Player.FileName() != FileList[Current])
        return std::nullopt;
    return MusicPlace{Current, *at};
}

std::optional<TMainMedi::MusicPlace> TMainMedi::LastHeardMusic() const {
    if (auto held = HeldMusic())
        return held;
    return heard_;
}

bool TMainMedi::SeekTo(std::int64_t Milliseconds) {
    const auto held = Active ? HeldMusic() : std::nullopt;
    if (!held) {
        Trace("ignored", "seek: no music to seek in");
        return false;
    }
    try {
        Player.Seek(Milliseconds);
    } catch (const std::exception& error) {
        Trace("error", std::string("seek: ") + error.what());
        return false;
    }
    heard_ = HeldMusic().value_or(MusicPlace{held->entry, Milliseconds});
    return true;
}

std::string_view EntryBelowRoot(std::string_view path, std::string_view root) {
    if (root.empty() || !path.starts_with(root))
        return path;
    const std::string_view rest = path.substr(root.size());
    if (root.back() == '/')
        return rest;
    return rest.starts_with('/') ? rest.substr(1) : path;
}

std::string_view TMainMedi::RelativeEntry(std::string_view path) const {
    return EntryBelowRoot(path, CatalogueRoot);
}

std::string TMainMedi::IdentifyMedium() const {
    if (places_ == nullptr)
        return {};
    if (AudioCD) {
        // Every audio CD bears the same label, and the URIs of its tracks differ only in their
        // count: a CD is told apart by its table of contents, as CD databases tell them.
        if (const std::string toc = drive_.AudioCdToc(); !toc.empty())
            return MediumIdentity(VolumeName, {"toc", toc});
        // A folder of audio files has no table of contents: its files name it.
        const std::vector<std::string> tracks = drive_.AudioTracks();
        return MediumIdentity(VolumeName,
                              std::vector<std::string_view>(tracks.begin(), tracks.end()));
    }
    std::vector<std::string_view> files;
    files.reserve(FileList.size());
    for (const std::string& path : FileList) files.push_back(RelativeEntry(path));
    return MediumIdentity(VolumeName, std::move(files));
}

void TMainMedi::ResumeDataDisc() {
    if (!ResumePlay || places_ == nullptr || medium_.empty())
        return;
    const auto place = places_->Find(medium_);
    if (!place || place->entry.empty())
        return;
    for (int i = 0; i < static_cast<int>(FileList.size()); ++i) {
        if (RelativeEntry(FileList[i]) == place->entry) {
            SetCurrent(i);
            // Traced as it starts there (StartingPoint), once the place is known to fit.
            resumeAt_ = MusicPlace{i, place->milliseconds};
            return;
        }
    }
    // The file is gone: the disc starts as it always would.
    Trace("noresume", place->entry + ": no such file on the disc");
}

int TMainMedi::ResumeCd() {
    if (!ResumePlay || places_ == nullptr || medium_.empty())
        return 1;
    const auto place = places_->Find(medium_);
    if (!place || place->entry.empty())
        return 1;
    const auto track = ParseTrack(place->entry);
    const int count = static_cast<int>(drive_.AudioTracks().size());
    if (!track || *track < 1 || *track > count) {
        Trace("noresume", "track " + place->entry + ": no such track on the disc");
        return 1;
    }
    resumeAt_ = MusicPlace{*track, place->milliseconds};
    return *track;
}

std::int64_t TMainMedi::StartingPoint(int Entry) {
    const auto resume = std::exchange(resumeAt_, std::nullopt);
    if (!resume || resume->entry != Entry || resume->milliseconds <= 0)
        return 0;
    // A place past the end (the file was replaced by a shorter one) would leave the device
    // standing at the end, and the medium that came back would be silent: it plays from its start.
    const std::string entry =
        AudioCD ? std::to_string(Entry) : std::string(RelativeEntry(Player.FileName()));
    const std::string at = SecondsText(resume->milliseconds);
    // A file still loading (a slow disc) tells neither its place nor its length yet: the device
    // holds the seek for it, and a place past its end only ends it, so that the next file follows.
    const auto length = Player.Length();
    const bool loading = !length && !Player.Position();
    if (!loading && (!length || resume->milliseconds >= *length)) {
        Trace("noresume", (AudioCD ? "track " : "") + entry + " " + at + ": " +
                              (length ? "it is only " + SecondsText(*length) + " s long now"
                                      : std::string("its length cannot be told")));
        return 0;
    }
    try {
        Player.Seek(resume->milliseconds);
        Trace("resume", entry + " " + at);
        // Where the device went: it holds a seek to the track's end.
        return std::clamp<std::int64_t>(Player.Position().value_or(resume->milliseconds), 0,
                                        resume->milliseconds);
    } catch (const platform::MediaError& error) {
        // It plays from its start, as without a remembered place.
        Trace("error", std::string("resume: ") + error.what());
        return 0;
    }
}

void TMainMedi::RememberPlace() {
    if (places_ == nullptr || !ResumePlay || medium_.empty() || !Active)
        return;
    auto at = LastHeardMusic();
    // Resumed and not played since (AutoPlay off): the place it was resumed at still holds.
    if (!at)
        at = resumeAt_;
    ResumePlace place;
    if (AudioCD) {
        const int track = at ? at->entry : Player.StartPos();
        place = ResumePlace{std::to_string(track), at ? at->milliseconds : 0};
    } else if (IsValidEntry(Current)) {
        const std::int64_t into = at && at->entry == Current ? at->milliseconds : 0;
        place = ResumePlace{std::string(RelativeEntry(FileList[Current])), into};
    }
    // Otherwise the disc was played to its end: next time it starts from its beginning.
    Trace("remember", place.entry.empty() ? std::string("the beginning")
                                          : place.entry + " " + SecondsText(place.milliseconds));
    places_->Remember(medium_, place);
}

}  // namespace lumetra::player
