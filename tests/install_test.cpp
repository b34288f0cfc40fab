// Copying a distribution into the installation: what is copied in each mode, the help page's
// retirement, the prompts' folder, the manifest check on the bytes written, and files that stay
// wholly old or wholly new when the copying process is killed at any moment.

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Distribution.h"
#include "TestSandbox.h"
#include "common/InstallFiles.h"
#include "common/Manifest.h"

namespace fs = std::filesystem;

namespace lumetra {
namespace {

using test::DistSpec;
using test::MakeDistribution;
using test::ReadFile;
using test::ReadTable;
using test::TempDir;
using test::WriteFile;

std::vector<std::string> HelpFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".htm")
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Where each installed program file's bytes came from: 'S' the source, 'I' the installation as
// it was, '-' absent.
std::string Origins(const fs::path& install, const fs::path& installBefore,
                    const fs::path& source) {
    std::string origins;
    for (const std::string_view name : ProgramFileNames) {
        if (!fs::exists(install / name)) {
            origins += '-';
        } else if (fs::exists(source / name) &&
                   ReadFile(install / name) == ReadFile(source / name)) {
            origins += 'S';
        } else if (fs::exists(installBefore / name) &&
                   ReadFile(install / name) == ReadFile(installBefore / name)) {
            origins += 'I';
        } else {
            origins += '?';
        }
    }
    return origins;
}

TEST(FindHelpFile, ReadsTheVersionFromTheName) {
    struct Case {
        const char* file;  // nullptr: no help page
        long double version;
    } cases[] = {
        {"Help1.003.htm", 1.003L}, {"Help.htm", 0},           {"hELP2.5.HTM", 2.5L},
        {"Help1.2.3.htm", 0},      {"Help_v1.01.htm", 1.01L}, {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "none");
        TempDir dir;
        WriteFile(dir / "Helper.txt", "not a help page");
        if (c.file)
            WriteFile(dir / c.file, "help");
        fs::path help;
        EXPECT_EQ(FindHelpFile(dir.path(), help), c.version);
        EXPECT_EQ(help, c.file ? dir / c.file : fs::path());
    }
}

TEST(CopyProductFiles, CopiesWhatTheModeAsksAndRetiresTheOldHelpPage) {
    struct Case {
        const char* what;
        bool installed;  // an installation exists before
        DistSpec install;
        DistSpec source;
        CopyMode mode;
        CopyResult result;
        const char* origins;  // Tarvik, Lumetra, Velmo afterwards
        std::vector<std::string> helpAfter;
        const char* helpFrom;  // 'S' or 'I': whose help page lies there afterwards
    } cases[] = {
        {"equal versions, newer only: nothing at all, not even the newer help page",
         true,
         {.helpName = "Help1.003.htm"},
         {.helpName = "Help1.004.htm", .build = "b"},
         CopyMode::CopyNewer,
         CopyResult::CopyFailed,
         "III",
         {"Help1.003.htm"},
         "I"},
        {"one newer program file: only it",
         true,
         {.helpName = "Help1.003.htm"},
         {.player = "1.004", .build = "b"},
         CopyMode::CopyNewer,
         CopyResult::CopyDone,
         "ISI",
         {"Help1.003.htm"},
         "I"},
        {"all: every file, the newer help page replaces the old one",
         true,
         {.helpName = "Help1.002.htm"},
         {.helpName = "Help1.003.htm", .build = "b"},
         CopyMode::CopyAll,
         CopyResult::CopyDone,
         "SSS",
         {"Help1.003.htm"},
         "S"},
        {"a help page of the same name is replaced and stays",
         true,
         {.helpName = "Help1.003.htm"},
         {.helpName = "Help1.003.htm", .build = "b"},
         CopyMode::CopyAll,
         CopyResult::CopyDone,
         "SSS",
         {"Help1.003.htm"},
         "S"},
        {"a name differing in letter case only is another file here: the old one goes",
         true,
         {.helpName = "Help1.003.htm"},
         {.helpName = "HELP1.003.htm", .build = "b"},
         CopyMode::CopyAll,
         CopyResult::CopyDone,
         "SSS",
         {"HELP1.003.htm"},
         "S"},
        {"Help.htm without digits goes in with all files",
         true,
         {.helpName = "Help1.002.htm"},
         {.helpName = "Help.htm", .build = "b"},
         CopyMode::CopyAll,
         CopyResult::CopyDone,
         "SSS",
         {"Help.htm"},
         "S"},
        {"Help.htm without digits never counts as newer",
         true,
         {.helpName = "Help1.002.htm"},
         {.player = "1.004", .helpName = "Help.htm", .build = "b"},
         CopyMode::CopyNewer,
         CopyResult::CopyDone,
         "ISI",
         {"Help1.002.htm"},
         "I"},
        {"an older help page stays out",
         true,
         {.helpName = "Help1.003.htm"},
         {.updater = "1.005", .helpName = "Help1.001.htm", .build = "b"},
         CopyMode::CopyNewer,
         CopyResult::CopyDone,
         "IIS",
         {"Help1.003.htm"},
         "I"},
        {"a missing program file counts as older",
         true,
         {.tarvik = "", .helpName = "Help1.003.htm"},
         {.build = "b"},
         CopyMode::CopyNewer,
         CopyResult::CopyDone,
         "SII",
         {"Help1.003.htm"},
         "I"},
        {"no installation: folders made, everything copied",
         false,
         {},
         {.helpName = "Help1.003.htm", .build = "b"},
         CopyMode::CopyNewer,
         CopyResult::CopyDone,
         "SSS",
         {"Help1.003.htm"},
         "S"},
        {"upgrade: a lower player stays, the rest goes in, the older help page stays out",
         true,
         {.player = "1.004", .helpName = "Help1.004.htm"},
         {.player = "1.003", .updater = "1.005", .helpName = "Help1.003.htm", .build = "b"},
         CopyMode::CopyUpgrade,
         CopyResult::CopyDone,
         "SIS",
         {"Help1.004.htm"},
         "I"},
        {"upgrade: the same release goes in again",
         true,
         {.helpName = "Help1.003.htm"},
         {.helpName = "Help1.003.htm", .build = "b"},
         CopyMode::CopyUpgrade,
         CopyResult::CopyDone,
         "SSS",
         {"Help1.003.htm"},
         "S"},
        {"upgrade: every program older: nothing at all",
         true,
         {.tarvik = "1.004", .player = "1.004", .updater = "1.004", .helpName = "Help1.004.htm"},
         {.helpName = "Help1.005.htm", .build = "b"},
         CopyMode::CopyUpgrade,
         CopyResult::CopyFailed,
         "III",
         {"Help1.004.htm"},
         "I"},
        {"newer only: an older program never goes in",
         true,
         {.player = "1.004", .helpName = "Help1.004.htm"},
         {.player = "1.003", .updater = "1.005", .helpName = "Help1.003.htm", .build = "b"},
         CopyMode::CopyNewer,
         CopyResult::CopyDone,
         "IIS",
         {"Help1.004.htm"},
         "I"},
        {"all, the user's own install: an older release goes in",
         true,
         {.player = "1.004", .helpName = "Help1.004.htm"},
         {.player = "1.003", .helpName = "Help1.003.htm", .build = "b"},
         CopyMode::CopyAll,
         CopyResult::CopyDone,
         "SSS",
         {"Help1.003.htm"},
         "S"},
        {"a source without program files",
         true,
         {.helpName = "Help1.003.htm"},
         {.tarvik = "", .player = "", .updater = "", .helpName = "Help1.009.htm"},
         CopyMode::CopyAll,
         CopyResult::CopyFailed,
         "III",
         {"Help1.003.htm"},
         "I"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const fs::path install = work / "home/Quandrel/Lumetra";
        const fs::path before = work / "before";
        const fs::path source = work / "disc";
        if (c.installed) {
            MakeDistribution(install, c.install);
            fs::copy(install, before, fs::copy_options::recursive);
        } else {
            fs::create_directories(before);
        }
        MakeDistribution(source, c.source);
        const CopyResult result = CopyProductFiles(c.mode, ReadTable(install), ReadTable(source),
                                                   source, source / ResourceFolderName, install);
        EXPECT_EQ(CopyResultName(result), CopyResultName(c.result));
        EXPECT_EQ(Origins(install, before, source), c.origins);
        if (!fs::exists(install))
            continue;
        EXPECT_EQ(HelpFiles(install), c.helpAfter);
        if (c.helpAfter.size() == 1) {
            const std::string text = ReadFile(install / c.helpAfter.front());
            EXPECT_EQ(text.back(), *c.helpFrom == 'S' ? 'b' : 'a') << text;
        }
    }
}

TEST(CopyProductFiles, MergesThePromptsAndReportsTheirFailureApart) {
    TempDir work;
    const fs::path install = work / "install";
    const fs::path source = work / "disc";
    MakeDistribution(install, {.sounds = {{"Old.mp3", "old"}, {"Stop.mp3", "stop 1"}}});
    MakeDistribution(source, {.player = "1.004",
                              .sounds = {{"Stop.mp3", "stop 2"}, {"de/Stop.mp3", "halt"}},
                              .build = "b"});
    EXPECT_EQ(CopyProductFiles(CopyMode::CopyNewer, ReadTable(install), ReadTable(source), source,
                               source / "Resource", install),
              CopyResult::CopyDone);
    const fs::path sounds = install / "Resource/Sounds";
    EXPECT_EQ(ReadFile(sounds / "Old.mp3"), "old");
    EXPECT_EQ(ReadFile(sounds / "Stop.mp3"), "stop 2");
    EXPECT_EQ(ReadFile(sounds / "de/Stop.mp3"), "halt");

    // A file where the prompts' folder belongs: the program files are in, the prompts failed.
    fs::remove_all(sounds);
    WriteFile(sounds, "in the way");
    MakeDistribution(source, {.player = "1.005", .sounds = {{"Stop.mp3", "stop 3"}}, .build = "c"});
    std::string failure;
    EXPECT_EQ(CopyProductFiles(CopyMode::CopyNewer, ReadTable(install), ReadTable(source), source,
                               source / "Resource", install, {}, nullptr, &failure),
              CopyResult::CopyDoneSoundsFailed);
    EXPECT_EQ(ReadFile(install / "Resource/Lumetra"), ReadFile(source / "Resource/Lumetra"));
    EXPECT_NE(failure.find(sounds.string()), std::string::npos) << failure;
}

TEST(CopyProductFiles, ReportsProgressUpToTheWholeSize) {
    TempDir work;
    const fs::path source = work / "disc";
    MakeDistribution(source, {.helpName = "Help1.003.htm",
                              .sounds = {{"a.mp3", std::string(3 << 20, 'x')}},
                              .filler = 2 << 20});
    // Each file is written, flushed and put in place, and each of these moves the progress.
    std::uint64_t expected = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (entry.is_regular_file())
            expected += 2 * entry.file_size() + kPlacingBytes;
    }
    std::vector<CopyProgress> seen;
    EXPECT_EQ(CopyProductFiles(CopyMode::CopyAll, ReadTable(work / "install"), ReadTable(source),
                               source, source / "Resource", work / "install",
                               [&](const CopyProgress& p) { seen.push_back(p); }),
              CopyResult::CopyDone);
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i].bytesDone, seen[i - 1].bytesDone);
    EXPECT_EQ(seen.back().bytesTotal, expected);
    EXPECT_EQ(seen.back().bytesDone, expected);
    EXPECT_EQ(seen.back().currentFile, source / "Resource/Sounds/a.mp3");
}

TEST(CopyProductFiles, CopiesOnlyWhatMatchesTheManifest) {
    TempDir work;
    const fs::path install = work / "install";
    const fs::path source = work / "disc";
    MakeDistribution(install, {});
    const fs::path before = work / "before";
    fs::copy(install, before, fs::copy_options::recursive);
    MakeDistribution(source, {.player = "1.004",
                              .updater = "1.004",
                              .sounds = {{"Stop.mp3", "stop"}, {"Play.mp3", "play"}},
                              .build = "b"});
    const Manifest manifest = MakeManifest(source);

    // The disc changed after it was checked: one program file is refused, none is replaced.
    const std::string good = ReadFile(source / "Resource/Velmo");
    std::string bad = good;
    bad[bad.size() / 2] ^= 1;
    WriteFile(source / "Resource/Velmo", bad);
    std::string failure;
    EXPECT_EQ(CopyProductFiles(CopyMode::CopyAll, ReadTable(install), ReadTable(source), source,
                               source / "Resource", install, {}, &manifest, &failure),
              CopyResult::CopyFailed);
    EXPECT_EQ(Origins(install, before, source), "III");
    EXPECT_NE(failure.find("Resource/Velmo"), std::string::npos) << failure;
    for (const auto& entry : fs::recursive_directory_iterator(install))
        EXPECT_EQ(entry.path().filename().string().find(".lumetra-part-"), std::string::npos);

    // Put right, with a prompt slipped in and one changed: the programs go in, the unlisted
    // prompt stays out, the changed one fails the prompts.
    WriteFile(source / "Resource/Velmo", good);
    WriteFile(source / "Resource/Sounds/Extra.mp3", "slipped in");
    WriteFile(source / "Resource/Sounds/Stop.mp3", "STOP");
    EXPECT_EQ(CopyProductFiles(CopyMode::CopyAll, ReadTable(install), ReadTable(source), source,
                               source / "Resource", install, {}, &manifest),
              CopyResult::CopyDoneSoundsFailed);
    EXPECT_EQ(Origins(install, before, source), "SSS");
    EXPECT_FALSE(fs::exists(install / "Resource/Sounds/Extra.mp3"));
    EXPECT_FALSE(fs::exists(install / "Resource/Sounds/Stop.mp3"));
}

// Whose fault a failed copy was: a source that stopped matching its manifest while it was
// copied (the medium is written to; the same disc untouched would copy well), or the
// installation's side (a folder in the way), which would fail again.
TEST(CopyProductFiles, TellsASourceChangedDuringTheCopyFromAFailureOfTheInstallation) {
    struct Case {
        const char* what;
        bool rewriteDuringCopy;
        bool folderInTheWay;
        CopyResult result;
        bool sourceChanged;
    } cases[] = {
        {"untouched", false, false, CopyResult::CopyDone, false},
        {"the player rewritten in place while it is copied", true, false, CopyResult::CopyFailed,
         true},
        {"a folder in the way of the player", false, true, CopyResult::CopyFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const fs::path install = work / "install";
        const fs::path source = work / "disc";
        MakeDistribution(install, {});
        MakeDistribution(source, {.player = "1.004", .build = "b"});
        const Manifest manifest = MakeManifest(source);
        if (c.folderInTheWay) {
            fs::remove(install / "Resource/Lumetra");
            fs::create_directories(install / "Resource/Lumetra/in the way");
        }
        const fs::path player = source / "Resource/Lumetra";
        bool rewritten = false;
        const auto progress = [&](const CopyProgress& now) {
            if (!c.rewriteDuringCopy || rewritten || now.currentFile != player)
                return;
            std::string bytes = ReadFile(player);
            bytes[bytes.size() / 2] ^= 1;
            std::ofstream(player, std::ios::binary | std::ios::in | std::ios::out) << bytes;
            rewritten = true;
        };
        bool sourceChanged = !c.sourceChanged;
        EXPECT_EQ(CopyProductFiles(CopyMode::CopyUpgrade, ReadTable(install), ReadTable(source),
                                   source, source / "Resource", install, progress, &manifest,
                                   nullptr, &sourceChanged),
                  c.result);
        EXPECT_EQ(sourceChanged, c.sourceChanged);
        EXPECT_EQ(rewritten, c.rewriteDuringCopy);
    }
}

// Every file below `root` (paths relative to it), with its bytes.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).string()] = ReadFile(entry.path());
    }
    return files;
}

// What an installation made from the distribution `source` holds: its files, manifest and
// signature aside.
std::map<std::string, std::string> InstalledFrom(const fs::path& source) {
    auto files = FilesBelow(source);
    files.erase(std::string(kManifestPath));
    files.erase(std::string(kManifestSignaturePath));
    return files;
}

std::vector<fs::path> StagingLeftovers(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().find(".lumetra-part-") != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

// The updater's copy of the distribution `from` (signed) into `install`.
CopyResult UpdateFrom(const fs::path& from, const fs::path& install) {
    const Manifest manifest = MakeManifest(from);
    return CopyProductFiles(CopyMode::CopyUpgrade, ReadTable(install), ReadTable(from), from,
                            from / "Resource", install, {}, &manifest);
}

TEST(CopyProductFiles, AKilledCopyLeavesEveryFileWhollyOldOrWhollyNewAndTheNextRunFinishesIt) {
    TempDir work;
    const fs::path install = work / "install";
    const fs::path one = work / "one";
    const fs::path two = work / "two";
    DistSpec big{.helpName = "Help1.003.htm", .filler = 3 << 20};
    for (int i = 0; i < 8; ++i)
        big.sounds.push_back({"p" + std::to_string(i) + ".mp3", std::string(64 << 10, 'a' + i)});
    MakeDistribution(one, big);
    DistSpec other = big;
    other.build = "b";
    for (auto& [name, content] : other.sounds) content += "b";
    MakeDistribution(two, other);
    ASSERT_EQ(UpdateFrom(one, install), CopyResult::CopyDone);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment(0, 60);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t child = test::Fork([&] {
            for (bool flip = false;; flip = !flip) UpdateFrom(flip ? one : two, install);
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        ::kill(child, SIGKILL);
        EXPECT_EQ(test::WaitForExit(child), 128 + SIGKILL);
        for (const std::string_view name : ProgramFileNames) {
            const std::string bytes = ReadFile(install / name);
            EXPECT_TRUE(bytes == ReadFile(one / name) || bytes == ReadFile(two / name)) << name;
            EXPECT_EQ(fs::status(install / name).permissions(), fs::perms(0755));
        }
        // The next run makes the installation the distribution's, and clears what the killed
        // one left half written.
        const fs::path& next = round % 2 == 0 ? two : one;
        EXPECT_EQ(UpdateFrom(next, install), CopyResult::CopyDone);
        EXPECT_EQ(FilesBelow(install), InstalledFrom(next));
        EXPECT_EQ(StagingLeftovers(install), std::vector<fs::path>{});
    }
}

TEST(CopyProductFiles, AnUpdateKilledRightAfterItsProgramFilesIsComplete) {
    TempDir work;
    const fs::path install = work / "install";
    const fs::path one = work / "one";
    const fs::path two = work / "two";
    DistSpec spec{.helpName = "Help1.003.htm"};
    for (int i = 0; i < 40; ++i)
        spec.sounds.push_back({"p" + std::to_string(i) + ".mp3", std::string(16 << 10, 'a')});
    MakeDistribution(one, spec);
    spec.player = "1.004";
    spec.helpName = "Help1.004.htm";
    spec.build = "b";
    for (auto& [name, content] : spec.sounds) content = "new " + name;
    MakeDistribution(two, spec);
    ASSERT_EQ(UpdateFrom(one, install), CopyResult::CopyDone);

    // Killed the moment the last of the three program files is renamed into place.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, install.c_str(), IN_MOVED_TO), 0);
    ASSERT_GE(::inotify_add_watch(watch, (install / "Resource").c_str(), IN_MOVED_TO), 0);
    const pid_t child = test::Fork([&] {
        UpdateFrom(two, install);
        ::pause();
        return 0;
    });
    std::set<std::string> placed;
    alignas(inotify_event) char buffer[4096];
    while (placed.size() < 3) {
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = event->len > 0 ? event->name : "";
            if (name == "Tarvik" || name == "Lumetra" || name == "Velmo")
                placed.insert(name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::kill(child, SIGKILL);
    test::WaitForExit(child);
    ::close(watch);

    // Nothing newer is left for the next start to see, and nothing is missing.
    EXPECT_EQ(FilesBelow(install), InstalledFrom(two));
    EXPECT_EQ(StagingLeftovers(install), std::vector<fs::path>{});
}

TEST(CopyProductFiles, InstallsFixedRightsWhateverTheDiscOrTheUmask) {
    struct Case {
        const char* what;
        fs::perms disc;
        mode_t umask;
    } cases[] = {
        {"a world-writable disc", fs::perms(0777), 022},
        {"a disc without execute rights", fs::perms(0644), 022},
        {"umask 000", fs::perms(0755), 0},
        {"umask 077", fs::perms(0755), 077},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const fs::path install = work / "home/install";
        const fs::path source = work / "disc";
        MakeDistribution(source,
                         {.helpName = "Help1.003.htm", .sounds = {{"de/Stop.mp3", "halt"}}});
        const Manifest manifest = MakeManifest(source);
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            fs::permissions(entry.path(),
                            entry.is_directory() ? c.disc | fs::perms::owner_all : c.disc);
        }
        const mode_t before = ::umask(c.umask);
        const CopyResult result =
            CopyProductFiles(CopyMode::CopyAll, ReadTable(install), ReadTable(source), source,
                             source / "Resource", install, {}, &manifest);
        ::umask(before);
        ASSERT_EQ(result, CopyResult::CopyDone);
        for (const auto& entry : fs::recursive_directory_iterator(install)) {
            const std::string name = entry.path().lexically_relative(install).string();
            const bool program = std::find(ProgramFileNames.begin(), ProgramFileNames.end(),
                                           name) != ProgramFileNames.end();
            EXPECT_EQ(entry.status().permissions(),
                      entry.is_directory() || program ? fs::perms(0755) : fs::perms(0644))
                << name;
        }
        EXPECT_EQ(fs::status(install).permissions(), fs::perms(0755));
    }
}

TEST(CopyProductFiles, TakesOnlyTheHelpPageAndFoldersTheManifestLists) {
    TempDir work;
    const fs::path install = work / "install";
    const fs::path source = work / "disc";
    MakeDistribution(source,
                     {.helpName = "Help1.003.htm", .sounds = {{"a.mp3", "a"}, {"de/b.mp3", "b"}}});
    const Manifest manifest = MakeManifest(source);
    // Put on the disc after signing: help pages that may be found first, trees of folders, an
    // unlisted prompt and a link to a system folder.
    for (const char* name : {"Help0.htm", "Help9.htm", "HelpA.htm", "help.HTM"})
        WriteFile(source / name, "unlisted");
    const fs::path sounds = source / "Resource/Sounds";
    for (int i = 0; i < 20; ++i) fs::create_directories(sounds / ("t" + std::to_string(i)) / "x/y");
    WriteFile(sounds / "u/v/c.mp3", "unlisted");
    fs::create_symlink("/etc", sounds / "etc");

    EXPECT_EQ(CopyProductFiles(CopyMode::CopyAll, ReadTable(install), ReadTable(source), source,
                               source / "Resource", install, {}, &manifest),
              CopyResult::CopyDone);
    EXPECT_EQ(HelpFiles(install), std::vector<std::string>{"Help1.003.htm"});
    std::vector<std::string> below;
    for (const auto& entry : fs::recursive_directory_iterator(install / "Resource/Sounds"))
        below.push_back(entry.path().lexically_relative(install / "Resource/Sounds").string());
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, (std::vector<std::string>{"a.mp3", "de", "de/b.mp3"}));

    // Without a manifest (a copy of what is there) a link is still never followed.
    TempDir plain;
    EXPECT_EQ(CopyProductFiles(CopyMode::CopyAll, ReadTable(plain / "install"), ReadTable(source),
                               source, source / "Resource", plain / "install"),
              CopyResult::CopyDone);
    EXPECT_FALSE(fs::exists(plain / "install/Resource/Sounds/etc"));
    EXPECT_FALSE(fs::exists(plain / "install/Resource/Sounds/t0"));
    EXPECT_EQ(ReadFile(plain / "install/Resource/Sounds/u/v/c.mp3"), "unlisted");
}

// The helper the durability test runs under strace: one update into a fresh installation.
TEST(CopyProductFilesUnderTrace, DISABLED_UpdateIntoAFreshInstallation) {
    const char* work = std::getenv("LUMETRA_TEST_COPY_WORK");
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(UpdateFrom(fs::path(work) / "disc", fs::path(work) / "home/Quandrel/Lumetra"),
              CopyResult::CopyDone);
}

TEST(CopyProductFiles, FlushesEveryNewFolderAndEveryRenameIntoTheFolderThatHoldsIt) {
    if (std::system("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    TempDir work;
    MakeDistribution(work / "disc",
                     {.helpName = "Help1.003.htm", .sounds = {{"a.mp3", "a"}, {"de/b.mp3", "b"}}});
    const fs::path log = work / "strace.log";
    const std::string command = "LUMETRA_TEST_COPY_WORK='" + work.path().string() +
                                "' strace -f -qq -y -o '" + log.string() +
                                "' -e trace=mkdir,mkdirat,rename,renameat,renameat2,fsync /proc/" +
                                std::to_string(::getpid()) +
                                "/exe --gtest_also_run_disabled_tests "
                                "--gtest_filter=CopyProductFilesUnderTrace.* > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // Each folder made and each file renamed into place, and whether its folder was flushed
    // after it.
    const std::regex made(R"re(mkdir(?:at)?\((?:AT_FDCWD<[^>]*>, )?"([^"]+)", \d+\) = 0)re");
    const std::regex renamed(
        R"re(rename(?:at2?)?\((?:[^,]+, )?"[^"]+", (?:[^,]+, )?"([^"]+)"(?:, \w+)?\) = 0)re");
    const std::regex flushed(R"re(fsync\(\d+<([^>]+)>\) = 0)re");
    std::vector<std::pair<std::string, bool>> pending;  // the folder to flush, and whether it was
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, made) || std::regex_search(line, match, renamed)) {
            pending.push_back({fs::path(match[1].str()).parent_path().string(), false});
        } else if (std::regex_search(line, match, flushed)) {
            for (auto& [folder, done] : pending) {
                if (folder == match[1].str())
                    done = true;
            }
        }
    }
    const fs::path install = work / "home/Quandrel/Lumetra";
    std::set<std::string> seen;
    for (const auto& [folder, done] : pending) {
        if (!folder.starts_with(work.path().string()))
            continue;
        seen.insert(folder);
        EXPECT_TRUE(done) << "not flushed after a change: " << folder;
    }
    // The installation's own folders and the folders above it were all made by the copy.
    EXPECT_TRUE(seen.count((install / "Resource").string())) << test::ReadFile(log);
    EXPECT_TRUE(seen.count((install / "Resource/Sounds").string()));
    EXPECT_TRUE(seen.count(install.parent_path().string()));
}

}  // namespace
}  // namespace lumetra
