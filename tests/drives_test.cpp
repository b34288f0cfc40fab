#include <gtest/gtest.h>
#include <linux/cdrom.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SoundFiles.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "platform/desktop/RunTool.h"
#include "platform/drive/CdToc.h"
#include "platform/drive/Drive.h"
#include "platform/drive/FirstCdDrive.h"
#include "platform/drive/MountInfo.h"
#include "platform/drive/OpticalDrive.h"
#include "platform/drive/VirtualDrive.h"
#include "platform/files/FileUri.h"

namespace fs = std::filesystem;
using lumetra::platform::CdToc;
using lumetra::platform::CdTrack;
using lumetra::platform::ClassifyDisc;
using lumetra::platform::DiscKind;
using lumetra::platform::DriveType;
using lumetra::platform::FileUri;
using lumetra::platform::VirtualDrive;
using lumetra::test::AudioCdTracks;
using lumetra::test::CdImageTrack;
using lumetra::test::ScopedEnv;
using lumetra::test::TempDir;
using lumetra::test::TraceOfChild;
using lumetra::test::WriteCdImage;
using lumetra::test::WriteFile;

namespace {

// ---------------------------------------------------------------------------------------------
// The virtual drive

struct TrayCase {
    const char* name;
    std::function<void(const fs::path& tray)> setUp;
    bool discIn;
    std::string label;  // expected while the disc is in
};

TEST(VirtualDrive, ReadsTheTrayAsItIs) {
    const std::vector<TrayCase> cases = {
        {"empty tray", [](const fs::path&) {}, false, ""},
        {"tray folder missing", [](const fs::path& tray) { fs::remove(tray); }, false, ""},
        {"label but no disc", [](const fs::path& t) { WriteFile(t / "label", "MUSIC\n"); }, false,
         ""},
        {"disc folder, no label file", [](const fs::path& t) { fs::create_directory(t / "disc"); },
         true, "LUMETRA"},
        {"disc is a link to a folder",
         [](const fs::path& t) {
             fs::create_directory(t / "real");
             fs::create_directory_symlink(t / "real", t / "disc");
         },
         true, "LUMETRA"},
        {"disc is a dangling link",
         [](const fs::path& t) { fs::create_directory_symlink(t / "gone", t / "disc"); }, false,
         ""},
        {"disc is a plain file", [](const fs::path& t) { WriteFile(t / "disc", "x"); }, false, ""},
        {"label with line end",
         [](const fs::path& t) {
             fs::create_directory(t / "disc");
             WriteFile(t / "label", "MUSIC\n");
         },
         true, "MUSIC"},
        {"label without line end",
         [](const fs::path& t) {
             fs::create_directory(t / "disc");
             WriteFile(t / "label", "Audio CD");
         },
         true, "Audio CD"},
        {"label with a DOS line end and more lines",
         [](const fs::path& t) {
             fs::create_directory(t / "disc");
             WriteFile(t / "label", "First line\r\nSecond\n");
         },
         true, "First line"},
        {"empty label file",
         [](const fs::path& t) {
             fs::create_directory(t / "disc");
             WriteFile(t / "label", "");
         },
         true, ""},
        {"label of blanks is kept",
         [](const fs::path& t) {
             fs::create_directory(t / "disc");
             WriteFile(t / "label", "  \n");
         },
         true, "  "},
        // A label that is no regular file is never read (a FIFO would block the open, and
        // then the player, for good): the default label serves.
        {"label is a FIFO",
         [](const fs::path& t) {
             fs::create_directory(t / "disc");
             ASSERT_EQ(mkfifo((t / "label").c_str(), 0600), 0);
         },
         true, "LUMETRA"},
        {"label is a folder",
         [](const fs::path& t) { fs::create_directories(t / "disc" / ".." / "label"); }, true,
         "LUMETRA"},
        {"label is a link",
         [](const fs::path& t) {
             fs::create_directory(t / "disc");
             WriteFile(t / "elsewhere", "MUSIC\n");
             fs::create_symlink(t / "elsewhere", t / "label");
         },
         true, "LUMETRA"},
        {"label bytes that are not UTF-8 are kept",
         [](const fs::path& t) {
             fs::create_directory(t / "disc");
             WriteFile(t / "label", "\xcc\xf3\xe7\xfb\xea\xe0\n");
         },
         true, "\xcc\xf3\xe7\xfb\xea\xe0"},
    };
    for (const TrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path tray = dir / "tray";
        fs::create_directory(tray);
        c.setUp(tray);
        VirtualDrive drive(tray);
        EXPECT_EQ(drive.Type(), DriveType::CdRom);
        EXPECT_EQ(drive.Name(), tray.string());
        const auto volume = drive.ReadVolume();
        if (c.discIn) {
            EXPECT_EQ(volume.label, c.label);
            EXPECT_EQ(volume.fileSystem, "ISO9660");
            EXPECT_EQ(drive.Root(), tray / "disc");
        } else {
            EXPECT_EQ(volume.label, "");
            EXPECT_EQ(volume.fileSystem, "");
            EXPECT_EQ(drive.Root(), fs::path());
            EXPECT_TRUE(drive.AudioTracks().empty());
        }
    }
}

TEST(VirtualDrive, SeesADiscGoInAndOutWithoutBeingMadeAgain) {
    TempDir tray;
    VirtualDrive drive(tray.path());
    EXPECT_EQ(drive.ReadVolume().fileSystem, "");

    fs::create_directory(tray / "disc");
    EXPECT_EQ(drive.ReadVolume().fileSystem, "ISO9660");
    EXPECT_EQ(drive.ReadVolume().label, "LUMETRA");

    WriteFile(tray / "label", "Audio CD\n");
    WriteFile(tray / "disc/01.wav", "");
    EXPECT_EQ(drive.ReadVolume().label, "Audio CD");
    EXPECT_EQ(drive.AudioTracks().size(), 1u);

    fs::rename(tray / "disc", tray / "disc.out");  // taken out
    EXPECT_EQ(drive.ReadVolume().fileSystem, "");
    EXPECT_EQ(drive.ReadVolume().label, "");
    EXPECT_EQ(drive.Root(), fs::path());
    EXPECT_TRUE(drive.AudioTracks().empty());

    fs::rename(tray / "disc.out", tray / "disc");  // put back
    EXPECT_EQ(drive.ReadVolume().label, "Audio CD");
    EXPECT_EQ(drive.Root(), tray / "disc");

    fs::remove_all(tray / "disc");
    EXPECT_EQ(drive.ReadVolume().fileSystem, "");
}

TEST(VirtualDrive, AudioCdTracksAreTheAudioFilesOfTheDiscFolderInByteOrder) {
    TempDir tray;
    const fs::path disc = tray / "disc";
    WriteFile(tray / "label", "Audio CD\n");
    for (const char* name : {"02 b.mp3", "01 a.wav", "10 z.MP3", "a%b #?.mp3", "\xff\xfe.mp3",
                             "\xd0\x96.flac", ".hidden.mp3", "cover.jpg", "notes", "sub/03.mp3"}) {
        WriteFile(disc / name, "");
    }
    fs::create_directory(disc / "folder.mp3");
    fs::create_directory(disc / ".hidden");
    WriteFile(tray / "elsewhere.mp3", "");
    fs::create_symlink(tray / "elsewhere.mp3", disc / "link.mp3");
    fs::create_symlink(tray / "missing.mp3", disc / "dangling.mp3");

    // The sandbox path itself needs no escaping, so the expected URIs can be spelled out.
    const std::string prefix = "file://" + disc.string() + "/";
    ASSERT_EQ(disc.string().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/"),
              std::string::npos);
    const std::vector<std::string> expected = {
        prefix + "01%20a.wav",         prefix + "02%20b.mp3", prefix + "10%20z.MP3",
        prefix + "a%25b%20%23%3F.mp3", prefix + "link.mp3",   prefix + "%D0%96.flac",
        prefix + "%FF%FE.mp3",
    };
    VirtualDrive drive(tray.path());
    EXPECT_EQ(drive.AudioTracks(), expected);
    EXPECT_EQ(drive.Root(), disc);  // an audio CD in the tray still has its folder

    // Only the exact label makes an audio CD.
    for (const char* label : {"audio cd\n", "Audio CD \n", "LUMETRA\n"}) {
        SCOPED_TRACE(label);
        WriteFile(tray / "label", label);
        EXPECT_TRUE(drive.AudioTracks().empty());
    }
    fs::remove(tray / "label");
    EXPECT_TRUE(drive.AudioTracks().empty());
}

// ---------------------------------------------------------------------------------------------
// The table of contents through libcdio, on CD images written here

// What a test expects of one track: audio or data, and how many of its sectors can be read.
struct TrackShape {
    bool audio;
    int readableSectors;
    bool operator==(const TrackShape&) const = default;
};

std::vector<TrackShape> Shapes(const CdToc& toc) {
    std::vector<TrackShape> shapes;
    for (const CdTrack& track : toc.tracks) shapes.push_back({track.audio, track.readableSectors});
    return shapes;
}

// The sandbox path needs no escaping, so the expected URIs can be spelled out: `bytes` bytes of
// `bin` from byte `from`.
std::string TrackUri(const fs::path& bin, int from, int bytes) {
    return "cdimage://" + bin.string() + "#" + std::to_string(from) + "-" +
           std::to_string(from + bytes);
}

TEST(CdToc, ReadsCdImagesTrackByTrackAndSaysWhyOneCannotBeRead) {
    constexpr CdImageTrack kData{false, 75};
    struct Case {
        const char* name;
        std::vector<CdImageTrack> tracks;
        std::function<void(const fs::path& cue, const fs::path& bin)> spoil;
        std::string failure;             // empty: the table is read
        std::vector<TrackShape> shapes;  // checked when not empty
        std::vector<bool> uriTracks;     // per track: whether it has something to play
    };
    const auto none = [](const fs::path&, const fs::path&) {};
    std::vector<Case> cases = {
        {"audio only",
         AudioCdTracks(3, 1.0),
         none,
         "",
         {{true, 75}, {true, 75}, {true, 75}},
         {true, true, true}},
        {"mixed mode, a data track first",
         {kData, {true, 75}, {true, 40}},
         none,
         "",
         {{false, 75}, {true, 75}, {true, 40}},
         {false, true, true}},
        {"one track", AudioCdTracks(1, 0.5), none, "", {{true, 38}}, {true}},
        {"a BIN cut short in track 2: the tracks after it hold nothing",
         AudioCdTracks(4, 1.0),
         [](const fs::path&, const fs::path& bin) {
             fs::resize_file(bin, (75 + 30) * 2352 + 100);  // not even a whole sector at its end
         },
         "",
         {{true, 75}, {true, 30}, {true, 0}, {true, 0}},
         {true, true, false, false}},
        {"the CUE names a missing BIN", AudioCdTracks(2, 0.2),
         [](const fs::path&, const fs::path& bin) { fs::remove(bin); },
         "names disc.bin, which is missing"},
        {"a CUE with a track mode no CD has", AudioCdTracks(1, 0.2),
         [](const fs::path& cue, const fs::path&) {
             WriteFile(cue, "FILE \"disc.bin\" BINARY\n  TRACK 01 BANANA\n");
         },
         "line 2: unknown track mode BANANA"},
        {"no CUE at all",
         {},
         [](const fs::path& cue, const fs::path&) { fs::remove(cue); },
         "is missing"},
        {"a FIFO for a CUE is never opened",
         {},
         [](const fs::path& cue, const fs::path&) {
             fs::remove(cue);
             ASSERT_EQ(mkfifo(cue.c_str(), 0600), 0);
         },
         "is not a regular file"},
    };
    std::vector<CdImageTrack> many = AudioCdTracks(99, 0.1);
    cases.push_back({"99 tracks", many, none, "", {}, std::vector<bool>(99, true)});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path cue = dir / "disc.cue";
        const fs::path bin = WriteCdImage(cue, c.tracks);
        c.spoil(cue, bin);
        const CdToc toc = lumetra::platform::ReadCdToc(cue);
        if (!c.failure.empty()) {
            EXPECT_NE(toc.failure.find(c.failure), std::string::npos) << toc.failure;
            EXPECT_TRUE(toc.tracks.empty());
            EXPECT_FALSE(toc.HasPlayableAudio());
            EXPECT_TRUE(lumetra::platform::CdTrackUris(cue, toc).empty());
            EXPECT_TRUE(lumetra::platform::CdTrackLengths(toc).empty());
            continue;
        }
        EXPECT_EQ(toc.failure, "");
        ASSERT_EQ(toc.tracks.size(), c.tracks.size());
        for (std::size_t i = 0; i < toc.tracks.size(); ++i) {
            EXPECT_EQ(toc.tracks[i].number, static_cast<int>(i) + 1);
            EXPECT_EQ(toc.tracks[i].audio, c.tracks[i].audio) << "track " << i + 1;
        }
        if (!c.shapes.empty()) {
            EXPECT_EQ(Shapes(toc), c.shapes);
            // What the disc holds of each audio track, in milliseconds; a data track plays none.
            std::vector<std::int64_t> lengths;
            for (const TrackShape& shape : c.shapes)
                lengths.push_back(shape.audio ? shape.readableSectors * 1000 / 75 : 0);
            EXPECT_EQ(lumetra::platform::CdTrackLengths(toc), lengths);
        }
        std::vector<std::string> uris;
        // Each track's bytes, to the end of what the BIN holds of it.
        int from = 0;
        for (std::size_t i = 0; i < c.uriTracks.size(); ++i) {
            const auto end =
                std::min<std::uintmax_t>(fs::file_size(bin), (from + c.tracks[i].sectors) * 2352);
            uris.push_back(c.uriTracks[i]
                               ? TrackUri(bin, from * 2352, static_cast<int>(end) - from * 2352)
                               : "");
            from += c.tracks[i].sectors;
        }
        EXPECT_EQ(lumetra::platform::CdTrackUris(cue, toc), uris);
        EXPECT_TRUE(toc.HasPlayableAudio());
    }
}

TEST(VirtualDrive, ACdImageInTheTrayIsAnAudioCdUnlessADiscFolderIsIn) {
    TempDir tray;
    const fs::path cue = tray / "disc.cue";
    WriteCdImage(cue, {{false, 75}, {true, 75}, {true, 75}});
    VirtualDrive drive(tray.path());
    const auto volume = drive.ReadVolume();
    EXPECT_EQ(volume.label, "Audio CD");
    EXPECT_EQ(volume.fileSystem, "CDFS");
    EXPECT_EQ(drive.Root(), fs::path()) << "an image has no files";
    const fs::path bin = tray / "disc.bin";
    EXPECT_EQ(drive.AudioTracks(),
              (std::vector<std::string>{"", TrackUri(bin, 75 * 2352, 75 * 2352),
                                        TrackUri(bin, 150 * 2352, 75 * 2352)}));
    EXPECT_EQ(drive.AudioTrackLengths(), (std::vector<std::int64_t>{0, 1000, 1000}));

    // A disc folder beside the image is the disc in the drive.
    fs::create_directory(tray / "disc");
    EXPECT_EQ(drive.ReadVolume().label, "LUMETRA");
    EXPECT_EQ(drive.ReadVolume().fileSystem, "ISO9660");
    EXPECT_TRUE(drive.AudioTracks().empty());
    EXPECT_TRUE(drive.AudioTrackLengths().empty());
    fs::remove(tray / "disc");

    // Taking the sheet away takes the disc out.
    fs::rename(cue, tray / "disc.cue.away");
    EXPECT_EQ(drive.ReadVolume().fileSystem, "");
    EXPECT_TRUE(drive.AudioTracks().empty());
    fs::rename(tray / "disc.cue.away", cue);
    EXPECT_EQ(drive.ReadVolume().label, "Audio CD");
}

TEST(VirtualDrive, AnImageThatCannotBePlayedIsNoDiscAndTheTraceSaysWhyOnce) {
    TempDir tray;
    const fs::path cue = tray / "disc.cue";
    const std::string trace = TraceOfChild([&] {
        const fs::path bin = WriteCdImage(cue, AudioCdTracks(2, 0.2));
        fs::remove(bin);
        VirtualDrive drive(tray.path());
        for (int tick = 0; tick < 3; ++tick) {
            if (!drive.ReadVolume().fileSystem.empty() || !drive.AudioTracks().empty())
                _exit(3);
        }
        WriteCdImage(cue, {{false, 75}});  // a data CD image: nothing to play either
        for (int tick = 0; tick < 3; ++tick) {
            if (!drive.ReadVolume().fileSystem.empty())
                _exit(4);
        }
    });
    const auto events = lumetra::test::TraceEvents(trace);
    const std::vector<std::string> expected = {
        "disc-probe " + cue.string() + " line 1: names disc.bin, which is missing",
        "disc-probe " + cue.string() + " holds no audio track that can be read",
    };
    EXPECT_EQ(events, expected);
}

// Where an image's track is expected to lie: file name in the tray and byte range.
struct ExpectedBytes {
    std::string file;
    std::uintmax_t begin;
    std::uintmax_t end;
    bool operator==(const ExpectedBytes&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ExpectedBytes& bytes) {
    return out << bytes.file << " " << bytes.begin << "-" << bytes.end;
}

// CD images as rippers write them, each read through the tray as a drive's disc is: the sheet
// of any name, the files it names, the track starts and lead-out, where each track's sound lies
// (a WAVE file's header never played), CD-TEXT, and the line and reason of what is refused.
TEST(CdToc, ReadsTheRipsUsersHaveAndSaysWhichLineIsWrong) {
    constexpr int kSector = 2352;
    const auto ramp = [](int sectors) { return lumetra::test::CdRamp(sectors * kSector / 4); };
    using lumetra::test::CdWave;
    struct Case {
        const char* name;
        std::function<void(const fs::path& tray)> write;  // the sheet and its files
        std::string failure;                              // empty: the image is read
        std::vector<int> starts;
        int leadOut = 0;
        std::vector<ExpectedBytes> bytes;  // per track
        std::vector<std::string> titles;   // per track, CD-TEXT
    };
    const Case cases[] = {
        {"a BOM, CRLF, lower case, REM, CATALOG, CD-TEXT, FLAGS, ISRC, PREGAP and POSTGAP",
         [&](const fs::path& tray) {
             WriteFile(tray / "Album.bin", ramp(150));
             WriteFile(tray / "Album.cue",
                       "\xEF\xBB\xBFREM GENRE Rock\r\nREM DATE 1999\r\ncatalog 0123456789012\r\n"
                       "performer \"The Band\"\r\ntitle \"Album\"\r\nfile \"Album.bin\" binary\r\n"
                       "  track 01 audio\r\n    title \"First\"\r\n    performer \"Singer\"\r\n"
                       "    flags DCP\r\n    isrc ABCDE1234567\r\n    index 01 00:00:00\r\n"
                       "    postgap 00:02:00\r\n  Track 02 Audio\r\n    Title \"Second\"\r\n"
                       "    Pregap 00:01:00\r\n    Index 01 00:01:00\r\n");
         },
         "",
         {0, 300},
         375,
         {{"Album.bin", 0, 75 * kSector}, {"Album.bin", 75 * kSector, 150 * kSector}},
         {"First", "Second"}},
        {"a WAVE rip with a plain header",
         [&](const fs::path& tray) {
             WriteFile(tray / "x.wav", CdWave(ramp(150), false));
             WriteFile(tray / "x.cue",
                       "FILE \"x.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                       " TRACK 02 AUDIO\n  INDEX 01 00:01:00\n");
         },
         "",
         {0, 75},
         150,
         {{"x.wav", 44, 44 + 75 * kSector}, {"x.wav", 44 + 75 * kSector, 44 + 150 * kSector}},
         {"", ""}},
        {"a WAVE rip with a LIST chunk before its audio",
         [&](const fs::path& tray) {
             WriteFile(tray / "x.wav", CdWave(ramp(150), true));
             WriteFile(tray / "x.cue", "FILE x.wav WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n");
         },
         "",
         {0},
         150,
         {{"x.wav", 78, 78 + 150 * kSector}},
         {""}},
        {"a WAVE rip whose sheet calls it BINARY",
         [&](const fs::path& tray) {
             WriteFile(tray / "disc.bin", CdWave(ramp(75), true));
             WriteFile(tray / "disc.cue",
                       "FILE disc.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
         },
         "",
         {0},
         75,
         {{"disc.bin", 78, 78 + 75 * kSector}},
         {""}},
        {"one file per track, track 2's gap at the end of the first",
         [&](const fs::path& tray) {
             WriteFile(tray / "01 First.wav", CdWave(ramp(90), false));
             WriteFile(tray / "02 Second.wav", CdWave(ramp(60), true));
             WriteFile(tray / "Album.cue",
                       "FILE \"01 First.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                       " TRACK 02 AUDIO\n  INDEX 00 00:01:00\nFILE \"02 Second.wav\" WAVE\n"
                       "  INDEX 01 00:00:00\n");
         },
         "",
         {0, 90},
         150,
         {{"01 First.wav", 44, 44 + 90 * kSector}, {"02 Second.wav", 78, 78 + 60 * kSector}},
         {"", ""}},
        {"a WAVE file that is not CD audio",
         [&](const fs::path& tray) {
             WriteFile(tray / "x.wav", CdWave(ramp(10), false, 2, 48000));
             WriteFile(tray / "x.cue", "FILE \"x.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
         },
         "line 1: names x.wav, which holds PCM audio of 2 channel(s), 48000 Hz, 16 bits"},
        {"a file outside the tray",
         [&](const fs::path& tray) {
             WriteFile(tray.parent_path() / "outside.bin", ramp(75));
             WriteFile(tray / "x.cue",
                       "FILE \"../outside.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
         },
         "line 1: names ../outside.bin, which is not a file beside the sheet"},
        {"a link out of the tray",
         [&](const fs::path& tray) {
             WriteFile(tray.parent_path() / "outside.bin", ramp(75));
             fs::create_symlink(tray.parent_path() / "outside.bin", tray / "in.bin");
             WriteFile(tray / "x.cue", "FILE in.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
         },
         "line 1: names in.bin, which leads out of the sheet's folder"},
        {"a command no sheet has",
         [&](const fs::path& tray) {
             WriteFile(tray / "x.bin", ramp(75));
             WriteFile(tray / "x.cue", "FILE x.bin BINARY\nBANANA 3\nTRACK 01 AUDIO\n");
         },
         "line 2: unknown command BANANA"},
        {"a track without INDEX 01",
         [&](const fs::path& tray) {
             WriteFile(tray / "x.bin", ramp(75));
             WriteFile(tray / "x.cue",
                       "FILE x.bin BINARY\nTRACK 01 AUDIO\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n");
         },
         "line 3: track 1 has no INDEX 01"},
        {"two sheets in the tray",
         [&](const fs::path& tray) {
             WriteCdImage(tray / "a.cue", AudioCdTracks(1, 1));
             WriteCdImage(tray / "b.CUE", AudioCdTracks(1, 1));
         },
         "holds 2 CUE sheets (a.cue b.CUE); a CD image is one sheet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path tray = dir / "tray";
        fs::create_directories(tray);
        c.write(tray);
        VirtualDrive drive(tray);
        // Read once in a child, whose trace says why an image is refused.
        const std::string trace = TraceOfChild([&] {
            if (drive.ReadVolume().fileSystem.empty() == c.failure.empty())
                _exit(3);
        });
        if (!c.failure.empty()) {
            EXPECT_NE(trace.find(c.failure), std::string::npos) << trace;
            EXPECT_TRUE(drive.AudioTracks().empty());
            EXPECT_EQ(drive.AudioCdToc(), "");
            continue;
        }
        EXPECT_EQ(drive.ReadVolume().label, "Audio CD") << trace;
        fs::path sheet;
        for (const auto& entry : fs::directory_iterator(tray)) {
            if (entry.path().extension() == ".cue")
                sheet = entry.path();
        }
        const CdToc toc = lumetra::platform::ReadCdToc(sheet);
        ASSERT_EQ(toc.failure, "");
        std::vector<int> starts;
        std::vector<ExpectedBytes> bytes;
        std::vector<std::string> titles;
        std::vector<std::string> uris;
        for (const CdTrack& track : toc.tracks) {
            starts.push_back(track.start);
            bytes.push_back(
                {track.bytes.file.filename().string(), track.bytes.begin, track.bytes.end});
            titles.push_back(track.title);
            uris.push_back(lumetra::platform::CdImageTrackUri(track.bytes.file, track.bytes.begin,
                                                              track.bytes.end));
        }
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(toc.leadOut, c.leadOut);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(drive.AudioTracks(), uris);
        EXPECT_EQ(drive.AudioCdToc(), lumetra::platform::CdTocText(toc));
    }
}

// A CD is known by its table of contents: another CD of as many tracks is another CD, and the
// same rip is the same CD whatever its sheet and files are called.
TEST(CdToc, TellsCdsOfAsManyTracksApartByTheirLengths) {
    TempDir dir;
    WriteCdImage(dir / "one/disc.cue", AudioCdTracks(3, 1));
    WriteCdImage(dir / "two/disc.cue", {{true, 75}, {true, 75}, {true, 150}});
    WriteCdImage(dir / "again/Album.cue", AudioCdTracks(3, 1));
    const auto text = [&](const char* tray) { return VirtualDrive(dir / tray).AudioCdToc(); };
    EXPECT_EQ(text("one"), "1 3 150 225 300 375");
    EXPECT_EQ(text("two"), "1 3 150 225 300 450");
    EXPECT_EQ(text("again"), text("one"));
    EXPECT_EQ(text("missing"), "");
}

TEST(VirtualDrive, RelativeTrayIsFixedAtCreation) {
    TempDir dir;
    fs::create_directories(dir / "tray/disc");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    VirtualDrive drive("tray");
    fs::current_path(before);
    EXPECT_EQ(drive.Root(), dir / "tray/disc");
    EXPECT_EQ(drive.ReadVolume().fileSystem, "ISO9660");
}

TEST(FileUri, EscapesEveryByteOutsideTheUnreservedSet) {
    const struct {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/music/a.mp3", "file:///music/a.mp3"},
        {"/my music/a b.mp3", "file:///my%20music/a%20b.mp3"},
        {"/x/100%+#?&=;,'@!$()[]:.mp3",
         "file:///x/100%25%2B%23%3F%26%3D%3B%2C%27%40%21%24%28%29%5B%5D%3A.mp3"},
        {"/x/\xd0\x96\xd1\x83\xd0\xba.mp3", "file:///x/%D0%96%D1%83%D0%BA.mp3"},
        {"/x/\xff\x80\x01.wav", "file:///x/%FF%80%01.wav"},
        {"/x/a\\b\"c<>`{}|^.mid", "file:///x/a%5Cb%22c%3C%3E%60%7B%7D%7C%5E.mid"},
        {"/x/-._~", "file:///x/-._~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileUri(c.path), c.uri);
    }
}

// ---------------------------------------------------------------------------------------------
// Finding the drive

TEST(FirstCdDrive, IsTheVirtualDriveWhileLumetraCdromIsSet) {
    TempDir tray;
    fs::create_directory(tray / "disc");
    WriteFile(tray / "label", "Lieder\n");
    ScopedEnv cdrom("LUMETRA_CDROM", tray.path().string());
    const auto drive = lumetra::platform::FirstCdDrive();
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->Name(), tray.path().string());
    EXPECT_EQ(drive->Type(), DriveType::CdRom);
    EXPECT_EQ(drive->ReadVolume().label, "Lieder");
    EXPECT_EQ(drive->Root(), tray / "disc");
}

TEST(FirstCdDrive, ChoosesTheTrayElseTheFirstDriveTheSystemLists) {
    TempDir tray;
    const std::string trayPath = tray.path().string();
    const struct {
        const char* name;
        const char* cdrom;  // LUMETRA_CDROM; null: unset
        std::vector<std::string> listed;
        std::string chosen;  // empty: no drive
        bool listingAsked;
    } cases[] = {
        {"a tray, with drives in the machine", trayPath.c_str(), {"sr0"}, trayPath, false},
        {"a tray, no drives", trayPath.c_str(), {}, trayPath, false},
        {"unset, two drives", nullptr, {"sr0", "sr1"}, "/dev/sr0", true},
        {"empty counts as unset", "", {"sr1"}, "/dev/sr1", true},
        {"unset, no drive", nullptr, {}, "", true},
        {"empty, no drive", "", {}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        const auto drive = lumetra::platform::ChooseCdDrive(c.cdrom, [&] {
            asked = true;
            return c.listed;
        });
        EXPECT_EQ(asked, c.listingAsked);
        if (c.chosen.empty()) {
            EXPECT_EQ(drive, nullptr);
            continue;
        }
        ASSERT_NE(drive, nullptr);
        EXPECT_EQ(drive->Name(), c.chosen);
        EXPECT_EQ(drive->Type(), DriveType::CdRom);
    }
}

// ---------------------------------------------------------------------------------------------
// The real drives: what the system tells about them

TEST(OpticalDrive, ClassifiesTheDriveAndDiscStatus) {
    const struct {
        int drive;
        int disc;
        DiscKind kind;
    } cases[] = {
        {CDS_NO_DISC, -1, DiscKind::None},
        {CDS_TRAY_OPEN, CDS_AUDIO, DiscKind::None},
        {CDS_DRIVE_NOT_READY, CDS_DATA_1, DiscKind::None},
        {CDS_NO_INFO, CDS_DATA_1, DiscKind::None},
        {-1, CDS_DATA_1, DiscKind::None},
        // "Disc ok" with the tray open: the disc status finds no table of contents.
        {CDS_DISC_OK, CDS_NO_DISC, DiscKind::None},
        {CDS_DISC_OK, -1, DiscKind::None},
        {CDS_DISC_OK, CDS_AUDIO, DiscKind::Audio},
        {CDS_DISC_OK, CDS_DATA_1, DiscKind::Data},
        {CDS_DISC_OK, CDS_DATA_2, DiscKind::Data},
        {CDS_DISC_OK, CDS_XA_2_1, DiscKind::Data},
        {CDS_DISC_OK, CDS_XA_2_2, DiscKind::Data},
        {CDS_DISC_OK, CDS_MIXED, DiscKind::Data},
        {CDS_DISC_OK, CDS_NO_INFO, DiscKind::Unknown},
        {CDS_DISC_OK, 1000, DiscKind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "drive " << c.drive << " disc " << c.disc);
        EXPECT_EQ(ClassifyDisc(c.drive, c.disc), c.kind);
    }
}

TEST(OpticalDrive, ParsesTheDriveNamesOfTheCdromInfo) {
    const std::string twoDrives =
        "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n"
        "\n"
        "drive name:\t\tsr1\tsr0\n"
        "drive speed:\t\t24\t48\n"
        "drive # of slots:\t1\t1\n"
        "Can close tray:\t\t1\t1\n";
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"two drives, newest first", twoDrives, {"sr1", "sr0"}},
        {"one drive, no final line end", "drive name:\t\tsr0", {"sr0"}},
        {"blanks instead of tabs", "drive name:  hdc   sr0 \r\n", {"hdc", "sr0"}},
        {"no drive", "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\ndrive name:\t\n", {}},
        {"no such line", "drive speed:\t\t24\n", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lumetra::platform::ParseCdromInfoDriveNames(c.text), c.names);
    }
}

TEST(OpticalDrive, ListsTheDrivesFromTheCdromInfoElseFromSysfsInCountingOrder) {
    TempDir dir;
    const fs::path info = dir / "info";
    const fs::path sys = dir / "block";
    for (const char* name : {"loop0", "vda", "sr10", "sr2", "sr0", "zram0"}) {
        fs::create_directories(sys / name);
    }
    using lumetra::platform::OpticalDriveNames;

    WriteFile(info, "drive name:\t\tsr11\tsr10\tsr9\tsr1\n");
    EXPECT_EQ(OpticalDriveNames(info, sys),
              (std::vector<std::string>{"sr1", "sr9", "sr10", "sr11"}));

    fs::remove(info);  // no cdrom driver loaded: sysfs tells
    EXPECT_EQ(OpticalDriveNames(info, sys), (std::vector<std::string>{"sr0", "sr2", "sr10"}));

    fs::remove_all(sys);
    EXPECT_TRUE(OpticalDriveNames(info, sys).empty());
}

TEST(OpticalDrive, ParsesMountInfoLinesWithEscapes) {
    using lumetra::platform::ParseMountInfoLine;
    const struct {
        const char* name;
        std::string line;
        bool valid;
        unsigned major, minor;
        std::string root, mountPoint, fsType, source;
    } cases[] = {
        {"udisks mount with optional fields",
         "612 29 11:0 / /media/anna/MY\\040DISC ro,nosuid,nodev,relatime shared:335 - iso9660 "
         "/dev/sr0 ro,nojoliet,check=s,map=n,blocksize=2048,uid=1000\n",
         true, 11, 0, "/", "/media/anna/MY DISC", "iso9660", "/dev/sr0"},
        {"no optional fields", "36 35 98:0 /mnt1 /mnt2 rw,noatime - ext3 /dev/root rw", true, 98, 0,
         "/mnt1", "/mnt2", "ext3", "/dev/root"},
        {"several optional fields",
         "36 35 8:17 / /srv rw master:1 shared:2 propagate_from:3 - xfs /dev/sdb1 rw", true, 8, 17,
         "/", "/srv", "xfs", "/dev/sdb1"},
        {"tab, line end and backslash in the mount point",
         "40 1 259:3 / /a\\011b\\012c\\134d rw - udf /dev/sr1 ro", true, 259, 3, "/", "/a\tb\nc\\d",
         "udf", "/dev/sr1"},
        {"blank in the source", "40 1 0:50 / /x rw - fuse.sshfs me@host:/my\\040files rw", true, 0,
         50, "/", "/x", "fuse.sshfs", "me@host:/my files"},
        {"empty source", "40 1 0:51 / /y rw - tmpfs  rw", true, 0, 51, "/", "/y", "tmpfs", ""},
        {"bytes that are not UTF-8", "41 1 11:0 / /media/\\377\\376 ro - iso9660 /dev/sr0 ro", true,
         11, 0, "/", "/media/\xff\xfe", "iso9660", "/dev/sr0"},
        {"no separator", "36 35 98:0 /mnt1 /mnt2 rw,noatime ext3 /dev/root rw", false},
        {"nothing after the separator", "36 35 98:0 / /mnt rw -", false},
        {"type but no source", "36 35 98:0 / /mnt rw - ext3", false},
        {"bad device number", "36 35 98-0 / /mnt rw - ext3 /dev/root rw", false},
        {"device number with a sign", "36 35 +98:0 / /mnt rw - ext3 /dev/root rw", false},
        {"too short", "36 35 98:0 /", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = ParseMountInfoLine(c.line);
        ASSERT_EQ(entry.has_value(), c.valid);
        if (!entry)
            continue;
        EXPECT_EQ(entry->major, c.major);
        EXPECT_EQ(entry->minor, c.minor);
        EXPECT_EQ(entry->root, c.root);
        EXPECT_EQ(entry->mountPoint, c.mountPoint);
        EXPECT_EQ(entry->fsType, c.fsType);
        EXPECT_EQ(entry->source, c.source);
    }
}

TEST(OpticalDrive, DecodesOnlyCompleteOctalEscapes) {
    const struct {
        const char* field;
        const char* decoded;
    } cases[] = {
        {"a\\040b", "a b"},
        {"\\040\\040", "  "},
        {"end\\", "end\\"},
        {"\\04", "\\04"},
        {"\\0400", " 0"},
        {"\\800", "\\800"},
        {"\\134040", "\\040"},  // an escaped backslash is
                                // not read again
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(lumetra::platform::DecodeMountEscapes(c.field), c.decoded);
    }
}

TEST(OpticalDrive, FindsTheWholeFileSystemMountOfTheDevice) {
    using lumetra::platform::FindDeviceMount;
    const std::string table =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "30 28 11:1 / /media/anna/OTHER ro - iso9660 /dev/sr1 ro\n"
        "31 28 11:0 /Music /srv/music ro - iso9660 /dev/sr0 ro\n"  // a bind mount of a folder
        "garbage line\n"
        "32 28 11:0 / /media/anna/Disc\\040One ro shared:1 - iso9660 /dev/sr0 ro\n"
        "33 28 11:0 / /mnt/again ro - iso9660 /dev/sr0 ro";
    auto mount = FindDeviceMount(table, 11, 0);
    ASSERT_TRUE(mount.has_value());
    EXPECT_EQ(mount->mountPoint, "/media/anna/Disc One");
    mount = FindDeviceMount(table, 11, 1);
    ASSERT_TRUE(mount.has_value());
    EXPECT_EQ(mount->mountPoint, "/media/anna/OTHER");
    EXPECT_FALSE(FindDeviceMount(table, 11, 2).has_value());
    EXPECT_FALSE(FindDeviceMount(table, 0, 11).has_value());
    EXPECT_FALSE(FindDeviceMount("", 11, 0).has_value());
}

TEST(OpticalDrive, ReadsTheLiveMountTable) {
    // Every Linux system has a root mount; the live text must parse line by line.
    const std::string table = lumetra::platform::ReadMountInfo();
    ASSERT_FALSE(table.empty());
    std::size_t start = 0;
    int lines = 0;
    while (start < table.size()) {
        const std::size_t end = std::min(table.find('\n', start), table.size());
        EXPECT_TRUE(lumetra::platform::ParseMountInfoLine(table.substr(start, end - start)))
            << table.substr(start, end - start);
        start = end + 1;
        ++lines;
    }
    EXPECT_GT(lines, 0);
}

int CountOf(const std::string& text, const std::string& word) {
    int count = 0;
    for (auto pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) {
        ++count;
    }
    return count;
}

TEST(OpticalDrive, ADriveThatCannotBeReadIsNotReadyAndSaysWhyOnce) {
    const std::string trace = TraceOfChild([] {
        lumetra::platform::OpticalDrive missing("/nonexistent/sr9");
        // A regular file opens, but is no CD drive.
        lumetra::platform::OpticalDrive notADrive("/proc/self/mountinfo");
        for (int tick = 0; tick < 3; ++tick) {
            for (auto* drive : {&missing, &notADrive}) {
                const auto volume = drive->ReadVolume();
                if (!volume.fileSystem.empty() || !volume.label.empty())
                    _exit(1);
                if (!drive->Root().empty() || !drive->AudioTracks().empty())
                    _exit(2);
            }
        }
    });
    EXPECT_EQ(CountOf(trace, "disc-probe /nonexistent/sr9 cannot open the drive: "), 1) << trace;
    EXPECT_EQ(CountOf(trace, "disc-probe /proc/self/mountinfo cannot ask the drive"), 1) << trace;
    EXPECT_EQ(CountOf(trace, "\n"), 2) << trace;
}

// ---------------------------------------------------------------------------------------------
// The real drive's decisions, on a device whose answers, tools and clock follow the test

using lumetra::platform::OpticalDrive;
using lumetra::platform::ToolRun;
using namespace std::chrono_literals;

CdToc NineAudioTracks() {
    CdToc toc;
    for (int n = 1; n <= 9; ++n)
        toc.tracks.push_back(
            CdTrack{.number = n, .audio = true, .sectors = 75 * 180, .readableSectors = 75 * 180});
    return toc;
}

// What the scripted device answers and what was asked of it.
struct DeviceScript {
    lumetra::platform::DriveLook look{"", true, false};
    DiscKind kind = DiscKind::Data;
    CdToc toc = NineAudioTracks();
    lumetra::platform::FileSystemProbe fileSystem{"iso9660", "LIEDER"};
    std::optional<lumetra::platform::MountEntry> mount;
    // What a mount tool does, by its name; a tool not named here is not installed.
    std::map<std::string, std::function<ToolRun(DeviceScript&)>> tools;
    std::chrono::steady_clock::time_point now{};

    int kindReads = 0;
    int trackReads = 0;
    int probes = 0;
    std::vector<std::string> toolsRun;

    void MountIt() {
        mount = lumetra::platform::MountEntry{11, 0, "/", "/media/u/LIEDER", "iso9660", "/dev/sr0"};
    }
};

class ScriptedDevice final : public lumetra::platform::OpticalDeviceAccess {
  public:
    explicit ScriptedDevice(DeviceScript& script) : script_(script) {}
    lumetra::platform::DriveLook Look() override {
        const auto look = script_.look;
        script_.look.mediaChanged = false;  // the kernel's flag is cleared by reading it
        return look;
    }
    DiscKind ReadDiscKind() override {
        ++script_.kindReads;
        return script_.kind;
    }
    CdToc ReadToc() override {
        ++script_.trackReads;
        return script_.toc;
    }
    lumetra::platform::FileSystemProbe ProbeFileSystem() override {
        ++script_.probes;
        return script_.fileSystem;
    }
    std::optional<lumetra::platform::MountEntry> FindMount() const override {
        return script_.mount;
    }
    ToolRun RunTool(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout) override {
        EXPECT_EQ(timeout, OpticalDrive::kMountTimeout);
        EXPECT_EQ(argv.back(), "/dev/sr0");
        script_.toolsRun.push_back(argv.front());
        const auto tool = script_.tools.find(argv.front());
        if (tool == script_.tools.end()) {
            ToolRun missing;
            missing.startError = "No such file or directory";
            return missing;
        }
        const ToolRun run = tool->second(script_);
        script_.now += run.timedOut ? std::chrono::milliseconds(timeout) : 1s;
        return run;
    }
    std::chrono::steady_clock::time_point Now() const override { return script_.now; }

  private:
    DeviceScript& script_;
};

OpticalDrive ScriptedDrive(DeviceScript& script) {
    return OpticalDrive("/dev/sr0", std::make_unique<ScriptedDevice>(script));
}

ToolRun Ran(int exitCode, std::string output = {}) {
    ToolRun run;
    run.found = true;
    run.exitCode = exitCode;
    run.output = std::move(output);
    return run;
}

ToolRun Stuck() {
    ToolRun run;
    run.found = true;
    run.timedOut = true;
    return run;
}

TEST(OpticalDrive, ReadsEachDiscOnceAndOnlyAsksTheDriveAfterThat) {
    DeviceScript script;
    script.MountIt();
    OpticalDrive drive = ScriptedDrive(script);
    const struct {
        const char* name;
        std::function<void()> change;
        int ticks;
        std::string fileSystem;             // what every one of the ticks reads
        int kindReads, probes, trackReads;  // in all, after the ticks
    } steps[] = {
        {"a mounted data disc", [] {}, 5, "ISO9660", 1, 1, 0},
        {"the drive saw the disc change", [&] { script.look.mediaChanged = true; }, 3, "ISO9660", 2,
         2, 0},
        {"the tray is open", [&] { script.look.discReady = false; }, 2, "", 2, 2, 0},
        {"a disc is in again", [&] { script.look.discReady = true; }, 3, "ISO9660", 3, 3, 0},
        {"the drive cannot be opened", [&] { script.look.failure = "cannot open the drive"; }, 2,
         "", 3, 3, 0},
        {"it can again", [&] { script.look.failure.clear(); }, 2, "ISO9660", 4, 4, 0},
        {"an audio CD goes in",
         [&] {
             script.look.mediaChanged = true;
             script.kind = DiscKind::Audio;
         },
         4, "CDFS", 5, 4, 1},
        {"ready, but no table of contents (yet)",
         [&] {
             script.look.mediaChanged = true;
             script.kind = DiscKind::None;
         },
         3, "", 8, 4, 1},
        {"then a DVD's file system", [&] { script.kind = DiscKind::Unknown; }, 3, "ISO9660", 9, 5,
         1},
        {"a disc without a file system",
         [&] {
             script.look.mediaChanged = true;
             script.kind = DiscKind::Data;
             script.fileSystem = {};
             script.mount.reset();
         },
         3, "", 10, 6, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        for (int tick = 0; tick < step.ticks; ++tick) {
            EXPECT_EQ(drive.ReadVolume().fileSystem, step.fileSystem) << "tick " << tick;
        }
        EXPECT_EQ(script.kindReads, step.kindReads);
        EXPECT_EQ(script.probes, step.probes);
        EXPECT_EQ(script.trackReads, step.trackReads);
    }
    EXPECT_TRUE(script.toolsRun.empty()) << "a disc without a file system is not mounted";
}

TEST(OpticalDrive, AnAudioCdPlaysByItsTableOfContentsAsAnImageDoes) {
    DeviceScript script;
    script.kind = DiscKind::Audio;
    script.toc.tracks = {
        CdTrack{.number = 1, .audio = false, .sectors = 750, .readableSectors = 750},
        CdTrack{.number = 2, .audio = true, .sectors = 750, .readableSectors = 750},
        CdTrack{.number = 3, .audio = true, .sectors = 750, .readableSectors = 750}};
    OpticalDrive drive = ScriptedDrive(script);
    EXPECT_EQ(drive.ReadVolume().label, "Audio CD");
    EXPECT_EQ(drive.AudioTracks(),
              (std::vector<std::string>{"", "cdda:///dev/sr0#1", "cdda:///dev/sr0#2"}));

    // A table of contents that cannot be read, or one without audio, is no disc to play.
    const struct {
        const char* name;
        CdToc toc;
    } unreadable[] = {
        {"no table of contents", CdToc::Refused("cannot read the disc")},
        {"data tracks only",
         CdToc{.failure = "",
               .tracks = {CdTrack{
                   .number = 1, .audio = false, .sectors = 750, .readableSectors = 750}}}},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.name);
        script.look.mediaChanged = true;
        script.toc = c.toc;
        EXPECT_EQ(drive.ReadVolume().fileSystem, "");
        EXPECT_TRUE(drive.AudioTracks().empty());
    }
}

TEST(OpticalDrive, MountsThroughTheFirstToolThatAnswers) {
    const auto mounts = [](DeviceScript& script) {
        script.MountIt();
        return Ran(0);
    };
    const auto refuses = [](DeviceScript&) { return Ran(2, "Not authorized\nmore"); };
    const auto stuck = [](DeviceScript&) { return Stuck(); };
    const auto stuckButMounts = [](DeviceScript& script) {
        script.MountIt();
        return Stuck();
    };
    const auto saysDoneButNoMount = [](DeviceScript&) { return Ran(0); };
    using Tool = std::function<ToolRun(DeviceScript&)>;
    const struct {
        const char* name;
        Tool udisksctl, gio;  // empty: not installed
        std::vector<std::string> run;
        bool ready;
    } cases[] = {
        {"udisksctl mounts", mounts, mounts, {"udisksctl"}, true},
        {"udisksctl missing, gio mounts", {}, mounts, {"udisksctl", "gio"}, true},
        {"udisksctl stuck, gio mounts", stuck, mounts, {"udisksctl", "gio"}, true},
        {"udisksctl refuses: final", refuses, mounts, {"udisksctl"}, false},
        {"udisksctl stuck but got it done", stuckButMounts, refuses, {"udisksctl", "gio"}, true},
        {"both stuck", stuck, stuck, {"udisksctl", "gio"}, false},
        {"neither installed", {}, {}, {"udisksctl", "gio"}, false},
        {"success without a mount", saysDoneButNoMount, mounts, {"udisksctl"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceScript script;
        if (c.udisksctl)
            script.tools["udisksctl"] = c.udisksctl;
        if (c.gio)
            script.tools["gio"] = c.gio;
        OpticalDrive drive = ScriptedDrive(script);
        const auto volume = drive.ReadVolume();
        EXPECT_EQ(script.toolsRun, c.run);
        EXPECT_EQ(volume.fileSystem, c.ready ? "ISO9660" : "");
        EXPECT_EQ(volume.label, c.ready ? "LIEDER" : "");
        EXPECT_EQ(drive.Root(), c.ready ? fs::path("/media/u/LIEDER") : fs::path());
    }
}

TEST(OpticalDrive, AFailedMountWaitsItsPauseFromTheEndOfTheAttempt) {
    DeviceScript script;
    script.tools["udisksctl"] = [](DeviceScript&) { return Stuck(); };
    script.tools["gio"] = [](DeviceScript&) { return Stuck(); };
    OpticalDrive drive = ScriptedDrive(script);
    const auto attempts = [&] { return static_cast<int>(script.toolsRun.size()) / 2; };
    const auto tickAt = [&](std::chrono::steady_clock::time_point when) {
        script.now = when;
        EXPECT_EQ(drive.ReadVolume().fileSystem, "");
    };

    tickAt({});
    ASSERT_EQ(attempts(), 1);
    auto end = script.now;
    EXPECT_EQ(end - std::chrono::steady_clock::time_point{}, 2 * OpticalDrive::kMountTimeout);
    // Each later failure doubles the pause, up to its bound.
    for (const auto pause : {10s, 20s, 40s, 80s, 160s, 320s, 320s}) {
        SCOPED_TRACE(pause.count());
        const int before = attempts();
        tickAt(end + 300ms);  // the next tick
        tickAt(end + pause - 100ms);
        EXPECT_EQ(attempts(), before);
        tickAt(end + pause);
        EXPECT_EQ(attempts(), before + 1);
        end = script.now;
    }
    // Another disc is tried at once, with the shortest pause again.
    script.look.mediaChanged = true;
    tickAt(end + 1s);
    EXPECT_EQ(attempts(), 9);
    end = script.now;
    tickAt(end + 10s);
    EXPECT_EQ(attempts(), 10);
}

TEST(OpticalDrive, TracesWhyAMountFailedOncePerDisc) {
    const std::string trace = TraceOfChild([] {
        DeviceScript script;
        script.tools["udisksctl"] = [](DeviceScript&) { return Stuck(); };
        script.tools["gio"] = [](DeviceScript&) { return Ran(2, "gio: Not authorized\nmore"); };
        OpticalDrive drive = ScriptedDrive(script);
        // One disc for five ticks, then another that fails alike.
        for (int tick = 0; tick < 8; ++tick) {
            script.look.mediaChanged = tick == 5;
            script.now += 300ms;
            if (!drive.ReadVolume().fileSystem.empty())
                _exit(1);
        }
    });
    const std::string line =
        "disc-probe /dev/sr0 mount failed: udisksctl did not finish in time, gio failed (exit 2): "
        "gio: Not authorized; next try in 10 s\n";
    EXPECT_EQ(CountOf(trace, line), 2) << trace;
    EXPECT_EQ(CountOf(trace, "\n"), 2) << trace;
}

// ---------------------------------------------------------------------------------------------
// The mount tool runner

TEST(RunTool, ReportsExitCodeOutputAndMissingPrograms) {
    using lumetra::platform::RunTool;
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::vector<std::string> argv;
        bool found;
        int exitCode;
        std::string output;
    } cases[] = {
        {"success", {"sh", "-c", "echo out; echo err >&2"}, true, 0, "out\nerr\n"},
        {"failure", {"sh", "-c", "echo refused >&2; exit 3"}, true, 3, "refused\n"},
        {"arguments are not read by a shell", {"echo", "$HOME", ";", "x"}, true, 0, "$HOME ; x\n"},
        {"no stdin", {"sh", "-c", "read line; echo got=$?"}, true, 0, "got=1\n"},
        {"killed by a signal", {"sh", "-c", "kill -9 $$"}, true, -1, ""},
        {"missing program", {"lumetra-no-such-tool"}, false, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = RunTool(c.argv, 10s);
        EXPECT_EQ(run.found, c.found);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.Succeeded(), c.found && c.exitCode == 0);
        if (!c.found) {
            EXPECT_FALSE(run.startError.empty());
        }
    }
}

TEST(RunTool, NeverWaitsLongerThanItsTimeout) {
    using lumetra::platform::RunTool;
    using namespace std::chrono_literals;
    // A tool that hangs is killed; one that leaves a child holding its output does not hold
    // the caller up once it has ended itself.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        bool timedOut;
        std::string output;
    } cases[] = {
        {"hangs", {"sh", "-c", "echo started; exec sleep 30"}, true, "started\n"},
        {"leaves a child behind", {"sh", "-c", "sleep 3 & echo done"}, false, "done\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const auto run = RunTool(c.argv, 500ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 5s);
        EXPECT_EQ(run.timedOut, c.timedOut);
        EXPECT_EQ(run.Succeeded(), !c.timedOut);
        EXPECT_EQ(run.output, c.output);
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
}

}  // namespace
