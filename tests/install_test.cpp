// Copying a distribution into the installation: what is copied in each mode, the help page's
// retirement, the prompts' folder, the manifest check on the bytes written, and files that stay
// wholly old or wholly new when the copying process is killed at any moment.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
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
    std::uint64_t expected = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (entry.is_regular_file())
            expected += entry.file_size();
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

TEST(CopyProductFiles, AKilledCopyLeavesEveryFileWhollyOldOrWhollyNew) {
    TempDir work;
    const fs::path install = work / "install";
    const fs::path one = work / "one";
    const fs::path two = work / "two";
    const DistSpec big{.helpName = "Help1.003.htm", .filler = 3 << 20};
    MakeDistribution(one, big);
    DistSpec other = big;
    other.build = "b";
    MakeDistribution(two, other);
    ASSERT_EQ(CopyProductFiles(CopyMode::CopyAll, ReadTable(install), ReadTable(one), one,
                               one / "Resource", install),
              CopyResult::CopyDone);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment(0, 60);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t child = test::Fork([&] {
            for (bool flip = false;; flip = !flip) {
                const fs::path& from = flip ? one : two;
                CopyProductFiles(CopyMode::CopyAll, ReadTable(install), ReadTable(from), from,
                                 from / "Resource", install);
            }
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        ::kill(child, SIGKILL);
        EXPECT_EQ(test::WaitForExit(child), 128 + SIGKILL);
        for (const std::string_view name : ProgramFileNames) {
            const std::string bytes = ReadFile(install / name);
            EXPECT_TRUE(bytes == ReadFile(one / name) || bytes == ReadFile(two / name)) << name;
            EXPECT_EQ(fs::status(install / name).permissions(),
                      fs::status(one / name).permissions());
        }
    }
    // The next copy clears what the killed ones left half written.
    EXPECT_EQ(CopyProductFiles(CopyMode::CopyAll, ReadTable(install), ReadTable(two), two,
                               two / "Resource", install),
              CopyResult::CopyDone);
    for (const auto& entry : fs::recursive_directory_iterator(install))
        EXPECT_EQ(entry.path().filename().string().find(".lumetra-part-"), std::string::npos)
            << entry.path();
}

}  // namespace
}  // namespace lumetra
