// The settings program's rules without a window: the autostart entry as the desktop reads it,
// the installation's state and the messages of installing and updating, the size fields' key
// filter, the emptied fields' defaults and the filter fields' enabling.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSandbox.h"
#include "common/Identities.h"
#include "common/VersionBlock.h"
#include "settings/logic/Autostart.h"
#include "settings/logic/FieldRules.h"
#include "settings/logic/Installation.h"

namespace lumetra::settings {
namespace {

namespace fs = std::filesystem;

// ---- The autostart entry ----

TEST(AutostartEntry, WrittenEntryIsValidAndStartsExactlyThatPlayerWhateverItsPath) {
    const std::vector<std::string> folders = {
        "plain",    "with blank",         "quote\"dollar$back`tick", "back\\slash",
        "per%cent", "Кириллица и пробел", "semi;colon&amp",
    };
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        test::TempDir dir;
        const fs::path entry = AutostartEntryPath(dir / "config");
        const fs::path player = dir / folder / "Resource" / "Lumetra";
        ASSERT_TRUE(WriteAutostartEntry(entry, player));
        EXPECT_TRUE(EntryStartsPlayer(entry, player));
        EXPECT_FALSE(EntryStartsPlayer(entry, dir / folder / "Resource" / "Velmo"));
        EXPECT_FALSE(EntryStartsPlayer(entry, dir / "other" / "Resource" / "Lumetra"));
        const std::string command = "desktop-file-validate '" + entry.string() + "' >" +
                                    (dir / "validate.log").string() + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0)
            << test::ReadFile(dir / "validate.log") << test::ReadFile(entry);
    }
}

TEST(AutostartEntry, ExecIsQuotedOnlyWhereTheDesktopWouldSplitOrExpandIt) {
    struct Case {
        std::string path, argument;
    };
    const std::vector<Case> cases = {
        {"/home/u/Lumetra", "/home/u/Lumetra"},
        {"/home/a b/Lumetra", "\"/home/a b/Lumetra\""},
        {"/x/$HOME/`id`/\"q\"", "\"/x/\\$HOME/\\`id\\`/\\\"q\\\"\""},
        {"/x/100%/L", "/x/100%%/L"},
        {"/x/a\\b", "\"/x/a\\\\b\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(QuoteExecArgument(c.path), c.argument);
        EXPECT_EQ(SplitExecLine(c.argument), std::vector<std::string>{c.path});
    }
    EXPECT_FALSE(DesktopEntryText("/x/new\nline"));
    EXPECT_FALSE(DesktopEntryText(std::string("/x/\xff\xfe")));
}

// What an entry that someone else wrote or changed means.
TEST(AutostartEntry, ReadsEntriesOfOthersAndCountsWhatItCannotReadAsNotSet) {
    const std::string player = "/home/u/.local/share/Quandrel/Lumetra/Resource/Lumetra";
    struct Case {
        const char* what;
        std::string text;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"unquoted", "[Desktop Entry]\nType=Application\nExec=" + player + "\n", true},
        {"blanks round '='", "[Desktop Entry]\nExec = " + player + "  \n", true},
        {"quoted", "[Desktop Entry]\nExec=\"" + player + "\"\n", true},
        {"other case of A-Z",
         "[Desktop Entry]\nExec=/HOME/U/.LOCAL/share/quandrel/lumetra/RESOURCE/LUMETRA\n", true},
        {"string escape \\s", "[Desktop Entry]\nExec=\"" + player + "\\s\"\n", false},
        {"blank split off", "[Desktop Entry]\nExec=" + player + "\\s\n", true},
        {"an argument more", "[Desktop Entry]\nExec=" + player + " --x\n", false},
        {"hidden", "[Desktop Entry]\nExec=" + player + "\nHidden=true\n", false},
        {"in another group", "[Desktop Action x]\nExec=" + player + "\n", false},
        {"no Exec", "[Desktop Entry]\nType=Application\n", false},
        {"unclosed quote", "[Desktop Entry]\nExec=\"" + player + "\n", false},
        {"stray escape", "[Desktop Entry]\nExec=\"/home/\\u\"\n", false},
        {"empty", "", false},
        {"binary", std::string("\0\xff\x01[Desktop", 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::WriteFile(dir / "Lumetra.desktop", c.text);
        EXPECT_EQ(EntryStartsPlayer(dir / "Lumetra.desktop", player), c.starts);
    }

    test::TempDir dir;
    fs::create_directories(dir / "folder-in-its-place");
    EXPECT_FALSE(EntryStartsPlayer(dir / "folder-in-its-place", player));
    EXPECT_FALSE(EntryStartsPlayer(dir / "missing", player));
    test::MakeSparseFile(dir / "huge", 10 * 1024 * 1024);
    EXPECT_FALSE(EntryStartsPlayer(dir / "huge", player));
}

TEST(AutostartEntry, FolderThatCannotBeMadeIsNoErrorButAFailedWriteThrowsAndKeepsTheOldEntry) {
    test::TempDir dir;
    test::WriteFile(dir / "config", "a file where the folder should be");
    EXPECT_FALSE(WriteAutostartEntry(AutostartEntryPath(dir / "config"), "/p/Lumetra"));

    const fs::path entry = dir / "autostart" / "Lumetra.desktop";
    ASSERT_TRUE(WriteAutostartEntry(entry, "/old/Lumetra"));
    fs::remove(entry);
    fs::create_directories(entry / "inside");  // a folder in the entry's place: rename fails
    EXPECT_THROW(WriteAutostartEntry(entry, "/new/Lumetra"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(entry / "inside"));
    // No temporary file is left behind.
    int files = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(dir / "autostart")) ++files;
    EXPECT_EQ(files, 1);
}

// ---- The installation ----

void StampedProgram(const fs::path& file, const std::string& version) {
    StampFields fields;
    fields.fileVersion = version;
    fields.originalFilename = file.filename().string();
    ASSERT_TRUE(WriteStampedFile(file, fields));
}

class InstallationTest : public ::testing::Test {
  protected:
    InstallationTest()
        : places{dir / "disc", dir / "data", AutostartEntryPath(dir / "config")},
          install(places,
                  [this](CopyMode mode, const TFileAr&, const TFileAr&, const CopyProgressFn&) {
                      modes.push_back(mode);
                      if (copyThrows)
                          throw std::runtime_error("disk on fire");
                      return copyResult;
                  }) {}

    // Versions of Tarvik, Lumetra, Velmo; empty: no file, "-": a file without our stamp.
    void Lay(const fs::path& root, const std::array<std::string, 3>& versions) {
        for (std::size_t i = 0; i < 3; ++i) {
            const fs::path file = root / ProgramFileNames[i];
            fs::remove(file);
            fs::create_directories(file.parent_path());
            if (versions[i] == "-") {
                test::WriteFile(file, "no stamp");
            } else if (!versions[i].empty()) {
                StampedProgram(file, versions[i]);
            }
        }
    }

    test::TempDir dir;
    InstallPlaces places;
    Installation install;
    CopyResult copyResult = CopyResult::CopyDone;
    bool copyThrows = false;
    std::vector<CopyMode> modes;
};

TEST_F(InstallationTest,
       InstalledNeedsAllThreeFilesAndTheEntryAndAnUpdateNeedsANewerFileOnBothSides) {
    struct Case {
        const char* what;
        std::array<std::string, 3> installed, source;
        bool entry;
        bool installedFlag, updateFound;
    };
    const std::vector<Case> cases = {
        {"nothing installed", {"", "", ""}, {"1.002", "1.003", "1.002"}, false, false, false},
        {"files, no entry",
         {"1.002", "1.003", "1.002"},
         {"1.002", "1.003", "1.002"},
         false,
         false,
         false},
        {"files and entry",
         {"1.002", "1.003", "1.002"},
         {"1.002", "1.003", "1.002"},
         true,
         true,
         false},
        {"entry, a file missing",
         {"1.002", "", "1.002"},
         {"1.002", "1.003", "1.002"},
         true,
         false,
         false},
        {"missing file alone is no update",
         {"1.002", "", "1.002"},
         {"1.002", "1.004", "1.002"},
         true,
         false,
         false},
        {"newer player",
         {"1.002", "1.003", "1.002"},
         {"1.002", "1.004", "1.002"},
         true,
         true,
         true},
        {"older source",
         {"1.002", "1.003", "1.002"},
         {"1.001", "1.002", "1.001"},
         true,
         true,
         false},
        {"unstamped source never newer",
         {"1.002", "1.003", "1.002"},
         {"-", "-", "-"},
         true,
         true,
         false},
        {"unstamped installed is older",
         {"1.002", "-", "1.002"},
         {"1.002", "1.003", "1.002"},
         true,
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lay(InstallDir(places.dataHome), c.installed);
        Lay(places.sourceRoot, c.source);
        fs::remove(places.autostartEntry);
        if (c.entry) {
            ASSERT_TRUE(WriteAutostartEntry(places.autostartEntry, PlayerPath(places.dataHome)));
        }
        install = Installation(places, {});
        EXPECT_EQ(install.IsInsall(), c.installedFlag);
        EXPECT_EQ(install.AutoRunOn, c.entry);
        EXPECT_EQ(install.GetSelfFileInfo(), c.updateFound);
        EXPECT_EQ(install.SourceTable[PlayerFileIndex].FileName,
                  places.sourceRoot / "Resource" / "Lumetra");
    }
}

TEST_F(InstallationTest,
       EveryOutcomeOfACopyGivesItsMessageAndOnlyACopyDonePutsThePlayerIntoAutostart) {
    struct Case {
        bool update;
        CopyResult result;
        bool ok;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {false, CopyResult::CopyDone, true, messages::kInstallDone},
        {true, CopyResult::CopyDone, true, messages::kUpdateDone},
        {false, CopyResult::CopyDoneSoundsFailed, true, messages::kInstallSoundsFailed},
        {true, CopyResult::CopyDoneSoundsFailed, true, messages::kUpdateSoundsFailed},
        {false, CopyResult::CopyFailed, false, messages::kCopyFailed},
        {true, CopyResult::CopyFailed, false, messages::kCopyFailed},
        {false, CopyResult::CopyError, false, messages::kInstallError},
        {true, CopyResult::CopyError, false, messages::kInstallError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.message));
        fs::remove(places.autostartEntry);
        install.AutoRunOn = false;
        copyResult = c.result;
        modes.clear();
        std::string message;
        EXPECT_EQ(install.InstallOrUpdate(c.update, message, {}), c.ok);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(modes, std::vector<CopyMode>{c.update ? CopyMode::CopyNewer : CopyMode::CopyAll});
        EXPECT_EQ(install.IsAutoRun(), c.ok);
    }

    copyThrows = true;
    std::string message;
    EXPECT_FALSE(install.InstallOrUpdate(false, message, {}));
    EXPECT_EQ(message, messages::kInstallError);

    // The autostart folder cannot be made: the files are there, the entry is not.
    copyThrows = false;
    copyResult = CopyResult::CopyDone;
    fs::remove_all(places.autostartEntry.parent_path().parent_path());
    test::WriteFile(places.autostartEntry.parent_path(), "a file in the folder's place");
    EXPECT_FALSE(install.InstallOrUpdate(false, message, {}));
    EXPECT_EQ(message, messages::kAutostartFailed);
}

TEST_F(InstallationTest, RemovalDeletesOnlyTheEntryAndAnEntryAlreadySetIsNotWrittenAgain) {
    Lay(InstallDir(places.dataHome), {"1.002", "1.003", "1.002"});
    ASSERT_TRUE(install.SetAutoRun(false));
    ASSERT_TRUE(install.IsInsall());
    test::WriteFile(places.autostartEntry,
                    "[Desktop Entry]\nExec=" + PlayerPath(places.dataHome).string() +
                        "\nName=edited by the user\n");
    ASSERT_TRUE(install.IsInsall());
    EXPECT_TRUE(install.SetAutoRun(false));
    EXPECT_NE(test::ReadFile(places.autostartEntry).find("edited by the user"), std::string::npos);

    EXPECT_TRUE(install.SetAutoRun(true));
    EXPECT_FALSE(fs::exists(places.autostartEntry));
    EXPECT_FALSE(install.IsInsall());
    for (std::string_view name : ProgramFileNames)
        EXPECT_TRUE(fs::exists(InstallDir(places.dataHome) / name)) << name;
}

// ---- The fields ----

TEST(FieldRules, SizeFieldsTakeDigitsBackspaceAndUndoOnly) {
    for (char32_t c = 0; c < 0x500; ++c) {
        const bool passes = (c >= U'0' && c <= U'9') || c == 8 || c == 26;
        EXPECT_EQ(SizeFieldKey(c), passes ? c : U'\t') << static_cast<unsigned>(c);
    }
    EXPECT_EQ(SizeFieldKey(U'٣'), U'\t');  // a digit of another script is no digit here
}

TEST(FieldRules, OnlyAnEmptyTypeListOrSizeGetsItsDefaultBack) {
    EXPECT_EQ(EmptyFieldDefault(SettingId::FileTypes, ""), "mp3,wav,midi,mid,rmi");
    EXPECT_EQ(EmptyFieldDefault(SettingId::SizeLess, ""), "200");
    EXPECT_EQ(EmptyFieldDefault(SettingId::SizeMore, ""), "30000");
    EXPECT_EQ(EmptyFieldDefault(SettingId::NotFileTypes, ""), std::nullopt);
    EXPECT_EQ(EmptyFieldDefault(SettingId::FileTypes, " "), std::nullopt);
    EXPECT_EQ(EmptyFieldDefault(SettingId::SizeLess, "0"), std::nullopt);
}

}  // namespace
}  // namespace lumetra::settings
