#pragma once
// A disc drive for tests of the logic: its type, disc label, file system, mount point and audio
// tracks are whatever the test sets.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/drive/Drive.h"

namespace lumetra::platform {

class FakeDrive final : public DiscDrive {
  public:
    DriveType type = DriveType::CdRom;
    std::string label;
    std::string fileSystem;  // empty: no ready disc
    std::filesystem::path root;
    std::vector<std::string> tracks;
    std::string toc;                    // as AudioCdToc gives it
    CdText cdText;                      // the audio CD's
    std::vector<std::int64_t> lengths;  // as AudioTrackLengths gives them
    bool removableDrives = false;       // as WatchRemovableDrives last said

    // A ready data disc whose files are below `mountPoint`.
    void InsertDataDisc(const std::filesystem::path& mountPoint,
                        const std::string& discLabel = "MUSIC") {
        label = discLabel;
        fileSystem = "iso9660";
        root = mountPoint;
        tracks.clear();
        toc.clear();
        cdText = {};
        lengths.clear();
    }
    // A ready audio CD of `count` tracks, labelled as the system labels such discs, whose table
    // of contents is `tableOfContents` (empty: tracks of three minutes each).
    void InsertAudioCd(int count, const std::string& discLabel = "Audio CD",
                       const std::string& tableOfContents = {}) {
        label = discLabel;
        fileSystem = "CDFS";
        root.clear();
        tracks.clear();
        for (int i = 1; i <= count; ++i) tracks.push_back("cdda://" + std::to_string(i));
        toc = tableOfContents;
        if (toc.empty()) {
            toc = "1 " + std::to_string(count);
            for (int i = 0; i <= count; ++i) toc += " " + std::to_string(150 + i * 180 * 75);
        }
    }
    void Eject() {
        label.clear();
        fileSystem.clear();
        root.clear();
        tracks.clear();
        toc.clear();
        cdText = {};
        lengths.clear();
    }

    std::string Name() const override { return "fake"; }
    DriveType Type() const override { return type; }
    VolumeInfo ReadVolume() override { return VolumeInfo{label, fileSystem}; }
    std::filesystem::path Root() const override {
        return fileSystem.empty() ? std::filesystem::path() : root;
    }
    std::vector<std::string> AudioTracks() const override { return tracks; }
    std::string AudioCdToc() const override { return toc; }
    CdText AudioCdText() const override { return cdText; }
    std::vector<std::int64_t> AudioTrackLengths() const override { return lengths; }
    void WatchRemovableDrives(bool on) override { removableDrives = on; }
};

}  // namespace lumetra::platform
