#pragma once
// A disc drive made of a folder, for the demo, the end-to-end tests and users without a drive.
// The tray folder holds:
//   disc      a folder (or a link to one): while it exists a disc is in; its files are the disc's
//   label     optional; its first line is the volume label ("LUMETRA" without the file, or when
//             it is no regular file: a FIFO or a device there is never opened for reading)
//   *.cue     a CD image instead of the folder: one CUE sheet of any name, and the files it names
//             beside it (a BIN of raw 2352-byte sectors, WAVE files, one file or one per track;
//             CueSheet.h). While there is no disc folder and one sheet is there, an audio CD is
//             in, if the image holds audio; two sheets are a disc that cannot be read.
// A disc folder labelled "Audio CD" is an audio CD whose tracks are the audio files directly in
// disc. Putting a disc in or taking it out is a file operation on disc (or the CUE sheet); every
// call looks at the tray again, so such a change shows at the next call.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/drive/CdToc.h"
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
    // The CD image's table of contents as CdTocText gives it; else empty (a folder labelled
    // "Audio CD" has none).
    std::string AudioCdToc() const override;
    // Always a CD-ROM drive.
    DriveType Type() const override;
    // With a disc folder in: the label as above and kFileSystem. With a CD image holding audio
    // instead: "Audio CD" and kAudioCdFileSystem, as a drive reports an audio CD. Without either,
    // or with an image that cannot be played (its BIN missing, no audio track in it): both empty,
    // and the reason traced as "disc-probe" once until it changes.
    VolumeInfo ReadVolume() override;
    // <tray>/disc while a disc folder is in (audio CD or not), else empty: an image has no files.
    std::filesystem::path Root() const override;
    // For a disc folder labelled "Audio CD": file URIs of the audio files directly in the disc
    // folder (hidden files and folders left out), in byte order of their names. For a CD image:
    // its tracks as CdTrackUris gives them. Else empty.
    std::vector<std::string> AudioTracks() const override;
    // A CD image's CD-TEXT (its sheet's TITLE and PERFORMER lines); a disc folder has none.
    CdText AudioCdText() const override;
    // A CD image's track lengths by its sheet; a disc folder's files tell theirs when played.
    std::vector<std::int64_t> AudioTrackLengths() const override;

  private:
    bool DiscIsIn() const;
    // The CD image's CUE sheets in the tray (as any kind of file, hidden ones left out), in
    // byte order of their names; none while a disc folder is in.
    std::vector<std::filesystem::path> ImageSheets() const;
    // The table of contents of the tray's one sheet; `sheet` is where it was looked for.
    CdToc ReadImage(std::filesystem::path& sheet) const;
    std::vector<std::string> FolderTracks() const;
    std::string ReadLabel() const;
    // Traces why the label file was not read, once until the reason changes.
    void ReportLabel(const std::string& problem) const;
    // Traces why the CD image does not play, once until the reason changes; empty: it plays.
    void ReportImage(const std::string& problem) const;

    std::filesystem::path tray_;
    mutable std::string lastLabelProblem_;
    mutable std::string lastImageProblem_;
};

}  // namespace lumetra::platform
