#pragma once
// The optical (or virtual) drive and the removable drives as the one drive the player watches.
// It plays one medium at a time: the first to arrive, disc or stick, is the medium; while it is
// in, the others wait. When it goes (taken out, unmounted, its drive gone), the drive reads as
// empty once, so that the player lets it go as a disc taken out, and the next read offers the
// medium that arrived next.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/drive/Drive.h"
#include "platform/drive/RemovableMedia.h"

namespace lumetra::platform {

class CombinedDrive final : public DiscDrive {
  public:
    // The file-system name a medium reports whose type the service did not name.
    static constexpr std::string_view kUnnamedFileSystem = "REMOVABLE";

    // `disc`: the optical or virtual drive, null when the machine has none. `removable`: the
    // source of sticks and cards, null for none. Removable drives count only once
    // WatchRemovableDrives(true) was called.
    CombinedDrive(std::unique_ptr<DiscDrive> disc, std::unique_ptr<RemovableMedia> removable);

    // The disc drive's name, and that removable drives are watched beside it.
    std::string Name() const override;
    // Removable while a removable medium is the medium; else the disc drive's type (CdRom when
    // there is none). Follows the last ReadVolume().
    DriveType Type() const override;
    // Reads the disc drive and the removable media and answers for the medium: the disc
    // drive's own answer for a disc; for a stick its label and its file-system type in capitals.
    // Empty while there is no medium, while the first medium to arrive is still being mounted,
    // and once right after the medium went. Traces "medium" lines: a stick or card that
    // arrived, the medium chosen, the medium gone; and once per reason why removable drives
    // cannot be watched ("removable").
    VolumeInfo ReadVolume() override;
    // The medium's files: the disc drive's Root() for a disc, the mount point of a stick.
    std::filesystem::path Root() const override;
    // The disc drive's tracks while a disc is the medium; else empty.
    std::vector<std::string> AudioTracks() const override;
    // The disc drive's, while a disc is the medium; else empty.
    std::string AudioCdToc() const override;
    CdText AudioCdText() const override;
    std::vector<std::int64_t> AudioTrackLengths() const override;
    // Off: removable media are not looked at; one that is the medium goes at the next read.
    // The first switch on starts the watcher.
    void WatchRemovableDrives(bool on) override;

  private:
    struct Current {
        std::string id;          // kDiscId, or the removable medium's id
        RemovableMedium medium;  // a removable medium as it was chosen
    };

    void NoteArrivals(bool discReady, const std::vector<RemovableMedium>& media);
    VolumeInfo ChooseMedium(const VolumeInfo& disc, const std::vector<RemovableMedium>& media);
    bool CurrentStaysIn(bool discReady, const std::vector<RemovableMedium>& media) const;
    void ReportUnavailable();
    std::string Describe(const Current& current) const;

    std::unique_ptr<DiscDrive> disc_;
    std::unique_ptr<RemovableMedia> removable_;
    bool watching_ = false;
    std::optional<Current> current_;
    // The ids of the media present, in the order they arrived.
    std::vector<std::string> arrivals_;
    std::string lastUnavailable_;
};

}  // namespace lumetra::platform
