#pragma once
// A disc drive made of a folder, for the demo, the end-to-end tests and users without a drive.
// The tray folder holds:
//   disc   a folder (or a link to one): while it exists a disc is in; its files are the disc's
//   label  optional; its first line is the volume label ("LUMETRA" without the file, or when
//          it is no regular file: a FIFO or a device there is never opened for reading)
// A disc labelled "Audio CD" is an audio CD whose tracks are the audio files directly in disc.
// Putting a disc in or taking it out is a file operation on disc; every call looks at the tray
// again, so such a change shows at the next call.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/drive/Drive.h"

namespace lumetra::platform {

class VirtualDrive final : public DiscDrive {
  public:
    // The label of a disc whose tray has no label file.
    static constexpr std::string_view kDefaultLabel = "LUMETRA";
    // The file-system name of every disc in the tray.
    static constexpr std::string_view kFileSystem = "ISO9660";

    // `tray` is made absolute now, so that Root() and the track URIs stay right if the working
    // folder changes later. The tray need not exist yet.
    explicit VirtualDrive(const std::filesystem::path& tray);

    // The tray folder.
    std::string Name() const override;
    // Always a CD-ROM drive.
    DriveType Type() const override;
    // With a disc in: the label as above and kFileSystem. Without one: both empty.
    VolumeInfo ReadVolume() override;
    // <tray>/disc while a disc is in (audio CD or not), else empty.
    std::filesystem::path Root() const override;
    // For a disc labelled "Audio CD": file URIs of the audio files directly in the disc folder
    // (hidden files and folders left out), in byte order of their names. Else empty.
    std::vector<std::string> AudioTracks() const override;

  private:
    bool DiscIsIn() const;
    std::string ReadLabel() const;
    // Traces why the label file was not read, once until the reason changes.
    void ReportLabel(const std::string& problem) const;

    std::filesystem::path tray_;
    mutable std::string lastLabelProblem_;
};

}  // namespace lumetra::platform
