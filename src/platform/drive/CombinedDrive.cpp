#include "platform/drive/CombinedDrive.h"

#include <algorithm>
#include <cstdlib>

#include "platform/drive/UDisks2Drives.h"
#include "platform/text/AsciiCase.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

// The id of the disc drive's disc among the arrivals: removable ids are object paths, which
// start with '/'.
constexpr std::string_view kDiscId = "disc";

const RemovableMedium* Find(const std::vector<RemovableMedium>& media, const std::string& id) {
    const auto found =
        std::find_if(media.begin(), media.end(), [&](const auto& m) { return m.id == id; });
    return found == media.end() ? nullptr : &*found;
}

VolumeInfo VolumeOf(const RemovableMedium& medium) {
    return {medium.label, medium.fileSystem.empty() ? std::string(CombinedDrive::kUnnamedFileSystem)
                                                    : AsciiUpperCopy(medium.fileSystem)};
}

std::string DescribeMedium(const RemovableMedium& medium) {
    return std::string(MediumKindName(medium.kind)) + " " + medium.label;
}

}  // namespace

std::string_view MediumKindName(MediumKind kind) {
    switch (kind) {
        case MediumKind::UsbStick:
            return "stick";
        case MediumKind::MemoryCard:
            return "card";
        case MediumKind::Removable:
            break;
    }
    return "removable";
}

CombinedDrive::CombinedDrive(std::unique_ptr<DiscDrive> disc,
                             std::unique_ptr<RemovableMedia> removable)
    : disc_(std::move(disc)), removable_(std::move(removable)) {}

std::string CombinedDrive::Name() const {
    const std::string removable = removable_ ? "removable drives" : "";
    if (!disc_)
        return removable.empty() ? std::string("none") : removable;
    return removable.empty() ? disc_->Name() : disc_->Name() + " and " + removable;
}

DriveType CombinedDrive::Type() const {
    if (current_ && current_->id != kDiscId)
        return DriveType::Removable;
    return disc_ ? disc_->Type() : DriveType::CdRom;
}

void CombinedDrive::WatchRemovableDrives(bool on) {
    if (on == watching_)
        return;
    watching_ = on;
    if (!removable_)
        return;
    Trace("removable", on ? "watched" : "not watched: switched off");
    if (on)
        removable_->Start();
    else
        lastUnavailable_.clear();
}

VolumeInfo CombinedDrive::ReadVolume() {
    const VolumeInfo disc = disc_ ? disc_->ReadVolume() : VolumeInfo{};
    const bool discReady = !disc.fileSystem.empty();
    std::vector<RemovableMedium> media;
    if (watching_ && removable_) {
        ReportUnavailable();
        media = removable_->Present();
    }
    NoteArrivals(discReady, media);
    if (current_) {
        if (CurrentStaysIn(discReady, media))
            return current_->id == kDiscId ? disc : VolumeOf(current_->medium);
        // Empty once, so that the player lets the medium go before it takes the next one.
        Trace("medium", "gone " + Describe(*current_));
        current_.reset();
        return {};
    }
    return ChooseMedium(disc, media);
}

void CombinedDrive::NoteArrivals(bool discReady, const std::vector<RemovableMedium>& media) {
    std::erase_if(arrivals_, [&](const std::string& id) {
        return id == kDiscId ? !discReady : Find(media, id) == nullptr;
    });
    auto known = [this](const std::string& id) {
        return std::find(arrivals_.begin(), arrivals_.end(), id) != arrivals_.end();
    };
    if (discReady && !known(std::string(kDiscId)))
        arrivals_.emplace_back(kDiscId);
    for (const RemovableMedium& medium : media) {
        if (known(medium.id))
            continue;
        arrivals_.push_back(medium.id);
        Trace("medium", "arrived " + DescribeMedium(medium));
    }
}

bool CombinedDrive::CurrentStaysIn(bool discReady,
                                   const std::vector<RemovableMedium>& media) const {
    if (current_->id == kDiscId)
        return discReady;
    const RemovableMedium* medium = Find(media, current_->id);
    // Mounted elsewhere meanwhile is another medium as far as the files go.
    return medium != nullptr && medium->mountPoint == current_->medium.mountPoint;
}

VolumeInfo CombinedDrive::ChooseMedium(const VolumeInfo& disc,
                                       const std::vector<RemovableMedium>& media) {
    for (const std::string& id : arrivals_) {
        if (id == kDiscId) {
            current_ = Current{id, {}};
            Trace("medium", "chosen " + Describe(*current_));
            return disc;
        }
        const RemovableMedium& medium = *Find(media, id);
        if (!medium.mountPoint.empty()) {
            current_ = Current{id, medium};
            Trace("medium", "chosen " + Describe(*current_) + " at " + medium.mountPoint.string());
            return VolumeOf(medium);
        }
        if (!medium.mountFailed) {
            // It came first: the others wait while it is being mounted.
            removable_->Mount(id);
            return {};
        }
        // Its mount failed (the reason is traced); the next medium may play meanwhile.
    }
    return {};
}

void CombinedDrive::ReportUnavailable() {
    const std::string reason = removable_->Unavailable();
    if (reason == lastUnavailable_)
        return;
    lastUnavailable_ = reason;
    if (reason.empty())
        Trace("removable", "watched");
    else
        Trace("removable", "unavailable: " + reason + "; discs play as before");
}

std::string CombinedDrive::Describe(const Current& current) const {
    if (current.id == kDiscId)
        return "disc " + disc_->Name();
    return DescribeMedium(current.medium);
}

fs::path CombinedDrive::Root() const {
    if (!current_)
        return {};
    if (current_->id == kDiscId)
        return disc_->Root();
    return current_->medium.mountPoint;
}

std::vector<std::string> CombinedDrive::AudioTracks() const {
    if (current_ && current_->id == kDiscId)
        return disc_->AudioTracks();
    return {};
}

std::string CombinedDrive::AudioCdToc() const {
    if (current_ && current_->id == kDiscId)
        return disc_->AudioCdToc();
    return {};
}

CdText CombinedDrive::AudioCdText() const {
    if (current_ && current_->id == kDiscId)
        return disc_->AudioCdText();
    return {};
}

std::vector<std::int64_t> CombinedDrive::AudioTrackLengths() const {
    if (current_ && current_->id == kDiscId)
        return disc_->AudioTrackLengths();
    return {};
}

std::unique_ptr<DiscDrive> PlayerDrive() {
    return std::make_unique<CombinedDrive>(FirstCdDrive(), std::make_unique<UDisks2Drives>());
}

}  // namespace lumetra::platform
