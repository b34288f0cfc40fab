// The track catalogue on real folder trees: scan, filters, orders, folder runs; and the collator
// of the user's locale it sorts with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "StillClock.h"
#include "TestSandbox.h"
#include "common/VersionBlock.h"
#include "platform/drive/FakeDrive.h"
#include "platform/media/FakeMediaDevice.h"
#include "platform/text/IcuCollator.h"
#include "player/logic/MainMedi.h"
#include "player/logic/TrackOrder.h"
#include "player/logic/fakes/FakeEngineHost.h"

namespace {

namespace fs = std::filesystem;
using lumetra::SettingId;
using lumetra::platform::IcuCollator;
using lumetra::player::TMainMedi;
using lumetra::test::MakeSparseFile;
using lumetra::test::ScopedEnv;
using lumetra::test::TempDir;

void MakeStampedUpdater(const fs::path& file) {
    lumetra::StampFields fields;
    fields.fileVersion = "1.002";
    fields.originalFilename = "Velmo";
    ASSERT_TRUE(lumetra::WriteStampedFile(file, fields));
    ASSERT_GT(lumetra::ProductFileVersion(file, lumetra::StampReader::Player), 0);
}

class CatalogueTest : public testing::Test {
  protected:
    CatalogueTest() : collator("en_US") {
        engine.ApplyDefaults();
        engine.AutoPlay = false;
    }

    // Builds the catalogue of the disc and gives its entries relative to the disc's root.
    std::vector<std::string> Build() {
        drive.InsertDataDisc(disc.path());
        engine.LoadTracks();
        EXPECT_EQ(host.shownList(), &engine.FileList);
        EXPECT_EQ(host.rows, engine.FileList.size());
        return Relative(engine.FileList);
    }

    std::vector<std::string> Relative(const std::vector<std::string>& paths) const {
        std::vector<std::string> relative;
        const std::string prefix = disc.path().string() + "/";
        for (const std::string& path : paths) {
            EXPECT_TRUE(path.starts_with(prefix)) << path;
            relative.push_back(path.substr(prefix.size()));
        }
        return relative;
    }

    std::string Path(const std::string& relative) const { return (disc / relative).string(); }

    bool Playable(const std::string& relative) const {
        return engine.IsPlayable(Path(relative), 200 * 1024, 30000 * 1024);
    }

    TempDir disc;
    lumetra::platform::FakeMediaDevice device;
    lumetra::platform::FakeDrive drive;
    lumetra::player::FakeEngineHost host{&device};
    lumetra::test::StillClock clock{4242};
    IcuCollator collator;
    lumetra::player::PlayerUnit unit;
    TMainMedi engine{device, drive, host, clock, collator, unit};
};

TEST_F(CatalogueTest, RootFilesComeFirstAndFolderFilesInterleaveWithSubfolderFiles) {
    for (const char* name : {"b.mp3", "A/a.mp3", "A/B/x.mp3", "A/c.mp3", "Z.wav", "a2/y.mid"}) {
        MakeSparseFile(disc / name);
    }
    EXPECT_EQ(Build(), (std::vector<std::string>{"b.mp3", "Z.wav", "A/a.mp3", "A/B/x.mp3",
                                                 "A/c.mp3", "a2/y.mid"}));
}

TEST_F(CatalogueTest, WantedTypesByExtensionAnyCase) {
    for (const char* name : {"SONG.MP3", "a.tar.mp3", "noext", "trailing.", "cover.jpg", "tune.OGG",
                             "x.mp3.txt", "dir.mp3/inner.wav"}) {
        MakeSparseFile(disc / name);
    }
    engine.SetFileTypes("mp3, wav;;.ogg ");
    EXPECT_EQ(engine.TypeList, (lumetra::TArString{"ogg", "wav", "mp3"}));
    // A folder whose name looks like a music file is scanned, not listed.
    EXPECT_EQ(Build(),
              (std::vector<std::string>{"a.tar.mp3", "SONG.MP3", "tune.OGG", "dir.mp3/inner.wav"}));
}

TEST_F(CatalogueTest, EmptyDiscGivesEmptyCatalogue) {
    EXPECT_TRUE(Build().empty());
    EXPECT_EQ(host.listsShown, 1);
}

struct PromptFolderCase {
    const char* name;
    const char* resource;  // the folders holding the prompts
    const char* updater;   // the updater's file name, or nullptr
    bool stamped;
    bool promptsListed;
};

class PromptFolderTest : public CatalogueTest,
                         public testing::WithParamInterface<PromptFolderCase> {};

TEST_P(PromptFolderTest, PromptsSkippedOnlyBesideStampedUpdater) {
    const PromptFolderCase& c = GetParam();
    const fs::path resource = disc / c.resource;
    MakeSparseFile(resource / "Sounds/SoundOn.mp3");
    MakeSparseFile(resource / "Sounds/Music/m.mp3");  // below the prompts: always music
    if (c.updater != nullptr) {
        if (c.stamped) {
            MakeStampedUpdater(resource.parent_path() / c.updater);
        } else {
            MakeSparseFile(resource.parent_path() / c.updater, 1000);
        }
    }
    const std::vector<std::string> list = Build();
    const std::string sounds = fs::path(c.resource).string() + "/Sounds/";
    EXPECT_EQ(std::count(list.begin(), list.end(), sounds + "SoundOn.mp3"),
              c.promptsListed ? 1 : 0);
    EXPECT_EQ(std::count(list.begin(), list.end(), sounds + "Music/m.mp3"), 1);
}

// The updater lies in the Resource folder itself: Resource/Velmo beside Resource/Sounds.
INSTANTIATE_TEST_SUITE_P(
    Cases, PromptFolderTest,
    testing::Values(PromptFolderCase{"Stamped", "Dist/Resource", "Resource/Velmo", true, false},
                    PromptFolderCase{"OtherCase", "Dist/resource", "resource/VELMO", true, false},
                    PromptFolderCase{"Unstamped", "Dist/Resource", "Resource/Velmo", false, true},
                    PromptFolderCase{"NoUpdater", "Dist/Resource", nullptr, false, true},
                    PromptFolderCase{"NotResource", "Dist/Sources", "Sources/Velmo", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CatalogueTest, HiddenFilesListedButNeverPlayed) {
    MakeSparseFile(disc / ".hidden.mp3", 300 * 1024);
    MakeSparseFile(disc / ".folder/inside.mp3", 300 * 1024);
    const std::vector<std::string> list = Build();
    EXPECT_EQ(list, (std::vector<std::string>{".hidden.mp3", ".folder/inside.mp3"}));
    EXPECT_FALSE(Playable(".hidden.mp3"));
    EXPECT_TRUE(Playable(".folder/inside.mp3"));
}

struct FilterCase {
    const char* name;
    const char* file;
    std::uintmax_t size;
    void (*settings)(TMainMedi&);
    bool playable;
};

void Defaults(TMainMedi&) {}

class FilterTest : public CatalogueTest, public testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, PlayTimeFilter) {
    const FilterCase& c = GetParam();
    MakeSparseFile(disc / c.file, c.size);
    c.settings(engine);
    ASSERT_EQ(Build(), std::vector<std::string>{c.file});
    // PlayFrom computes the byte limits from the size texts.
    engine.Active = true;
    EXPECT_EQ(engine.PlayFrom(0, true), c.playable);
    EXPECT_EQ(device.Opened() == Path(c.file), c.playable);
}

constexpr std::uintmax_t KB = 1024;

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    testing::Values(FilterCase{"ExactLowerLimitPasses", "a.mp3", 200 * KB, Defaults, true},
                    FilterCase{"OneByteBelowLowerLimit", "a.mp3", 200 * KB - 1, Defaults, false},
                    FilterCase{"SmallMp3Refused", "a.mp3", 150 * KB, Defaults, false},
                    FilterCase{"SmallMidiPasses", "a.mid", 150 * KB, Defaults, true},
                    FilterCase{"SmallMidiRefusedByType", "a.MID", 150 * KB,
                               [](TMainMedi& e) { e.notPlayWithType = true; }, false},
                    FilterCase{"ExactUpperLimitPasses", "a.mp3", 30000 * KB, Defaults, true},
                    FilterCase{"OneByteAboveUpperLimit", "a.mp3", 30000 * KB + 1, Defaults, false},
                    FilterCase{"LowerLimitNotANumber", "a.mp3", 150 * KB,
                               [](TMainMedi& e) { e.SizeLess = "abc"; }, true},
                    FilterCase{"LowerLimitNegative", "a.mp3", 150 * KB,
                               [](TMainMedi& e) { e.SizeLess = "-5"; }, true},
                    FilterCase{"LowerLimitOff", "a.mp3", 150 * KB,
                               [](TMainMedi& e) { e.doSizeLess = false; }, true},
                    FilterCase{"SizeFilterOff", "a.mp3", 40000 * KB,
                               [](TMainMedi& e) { e.notPlayWithSize = false; }, true},
                    // Limits beyond 32 bits stay what they say: 4 GiB + 1 KiB would wrap to 1 KiB.
                    FilterCase{"UpperLimitBeyond32Bits", "a.mp3", 300 * KB,
                               [](TMainMedi& e) { e.SizeMore = "4194305"; }, true},
                    FilterCase{"UpperLimitOf2GiB", "a.mp3", 3 * KB* KB* KB,
                               [](TMainMedi& e) { e.SizeMore = "2097152"; }, false},
                    FilterCase{"LowerLimitLeadingZeros", "a.mp3", 150 * KB,
                               [](TMainMedi& e) { e.SizeLess = "00000000000000000000100"; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CatalogueTest, OnlyPlainFilesPlay) {
    MakeSparseFile(disc / "real.mp3", 300 * KB);
    fs::create_directories(disc / "folder.mp3");
    fs::create_symlink("real.mp3", disc / "link.mp3");
    fs::create_symlink("gone.mp3", disc / "dead.mp3");
    const std::vector<std::string> list = Build();
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()),
              (std::set<std::string>{"dead.mp3", "link.mp3", "real.mp3"}));
    EXPECT_TRUE(Playable("real.mp3"));
    EXPECT_TRUE(Playable("link.mp3"));
    EXPECT_FALSE(Playable("dead.mp3"));
    EXPECT_FALSE(Playable("folder.mp3"));
    EXPECT_FALSE(Playable("vanished.mp3"));
}

TEST_F(CatalogueTest, FolderLinksAreNeverFollowed) {
    MakeSparseFile(disc / "A/a.mp3");
    MakeSparseFile(disc / "A/B/b.mp3");
    fs::create_directory_symlink("..", disc / "A/B/up");
    fs::create_directory_symlink(disc.path(), disc / "A/root");
    fs::create_directory_symlink("B", disc / "A/again");
    EXPECT_EQ(Build(), (std::vector<std::string>{"A/a.mp3", "A/B/b.mp3"}));
}

TEST_F(CatalogueTest, NamesThatAreNotUtf8AreKeptAsTheirBytes) {
    const std::string latin1 = "caf\xE9.mp3";
    MakeSparseFile(disc / latin1, 300 * KB);
    MakeSparseFile(disc / "cafe.mp3");
    MakeSparseFile(disc / "cafz.mp3");
    const std::vector<std::string> list = Build();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(std::count(list.begin(), list.end(), latin1), 1);
    EXPECT_TRUE(Playable(latin1));
    // Its place is that of U+FFFD, after the letters.
    EXPECT_EQ(list.back(), latin1);
}

TEST_F(CatalogueTest, RandomOrderOnLoadAndShuffleOfOneEntry) {
    for (int i = 0; i < 20; ++i) MakeSparseFile(disc / ("t" + std::to_string(100 + i) + ".mp3"));
    engine.doRandomSort = true;
    std::vector<std::string> shuffled = Build();
    std::vector<std::string> sorted = shuffled;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NE(shuffled, sorted);
    // The same time of day gives the same order.
    EXPECT_EQ(Build(), shuffled);

    std::vector<std::string> one{"only"};
    engine.ShuffleTracks(one);
    EXPECT_EQ(one, std::vector<std::string>{"only"});
}

TEST(MoveShuffle, IsSizeRandomMovesOfOneEntryEach) {
    for (std::size_t size : {2u, 3u, 10u, 257u}) {
        SCOPED_TRACE(size);
        std::vector<std::string> list;
        for (std::size_t i = 0; i < size; ++i) list.push_back(std::to_string(i));
        std::vector<std::string> expected = list;
        std::mt19937 random(77);
        std::uniform_int_distribution<std::size_t> position(0, size - 1);
        for (std::size_t move = 0; move < size; ++move) {
            const std::size_t from = position(random);
            const std::size_t to = position(random);
            std::string entry = std::move(expected[from]);
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(from));
            expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(to), std::move(entry));
        }
        lumetra::player::MoveShuffle(list, 77);
        EXPECT_EQ(list, expected);
    }
}

TEST_F(CatalogueTest, FolderRuns) {
    engine.FileList = {"/d/a.mp3",   "/d/b.mp3", "/d/X/c.mp3",
                       "/d/x/d.mp3", "/d/e.mp3", "/d/Y/f.mp3"};
    struct Case {
        int index, next, previous;
    };
    for (const Case c : {Case{0, 2, -1}, Case{1, 2, -1}, Case{2, 4, 0}, Case{3, 4, 0},
                         Case{4, 5, 2}, Case{5, -1, 4}, Case{-1, -1, -1}, Case{6, -1, -1}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(engine.NextFolderStart(c.index), c.next);
        EXPECT_EQ(engine.PrevFolderStart(c.index), c.previous);
    }
}

// ---- The sorted order against whole-path comparisons ------------------------------------------

// Name parts built to meet every case the folder-by-folder order must get right: names whose
// letters begin others', names equal but for case or accents, punctuation that sorts before and
// after '/', Cyrillic. The second pool adds characters that weigh by their neighbours
// (contractions, combining marks, expansions, digits under numeric order) and bytes that are not
// UTF-8.
const std::vector<std::string> kPlainParts = {"a", "A", "ab", "Ab", "b", "é", "e", "É", " ", ".",
                                              "-", "_", "!",  "1",  "я", "Я", "ё", "е", "й"};
const std::vector<std::string> kAllParts = {
    "a", "A", "ab", "b", "c", "ch", "h", "aa", "é",  "e",    "\xCC\x81", "1", "10",  "2",
    " ", ".", "-",  "я", "й", "и",  "ё", "ß",  "ss", "\xE9", "เก",       "ก", ".mp3"};

std::string RandomName(const std::vector<std::string>& parts, std::mt19937& random) {
    std::uniform_int_distribution<std::size_t> part(0, parts.size() - 1);
    std::uniform_int_distribution<int> length(1, 3);
    std::string name;
    for (int i = length(random); i > 0; --i) name += parts[part(random)];
    return name;
}

// Few folders and many files, so that sibling names meet often; a quarter of the files are named
// like a subfolder beside them, with or without an extension.
std::vector<std::string> RandomCatalogue(const std::string& root,
                                         const std::vector<std::string>& parts,
                                         std::mt19937& random) {
    std::vector<std::string> folders{""};
    std::vector<std::vector<std::string>> subfolders(1);
    std::uniform_int_distribution<int> coin(0, 3);
    for (int i = 0; i < 25; ++i) {
        const std::size_t parent = random() % folders.size();
        const std::string name = RandomName(parts, random);
        subfolders[parent].push_back(name);
        folders.push_back(folders[parent] + name + "/");
        subfolders.emplace_back();
    }
    std::set<std::string> paths;
    const std::string prefix = root == "/" ? "/" : root + "/";
    for (int i = 0; i < 500; ++i) {
        const std::size_t folder = random() % folders.size();
        const std::vector<std::string>& beside = subfolders[folder];
        std::string name = coin(random) == 0 && !beside.empty() ? beside[random() % beside.size()]
                                                                : RandomName(parts, random);
        if (coin(random) != 0)
            name += coin(random) == 0 ? ".MP3" : ".mp3";
        paths.insert(prefix + folders[folder] + name);
    }
    std::vector<std::string> list(paths.begin(), paths.end());
    std::shuffle(list.begin(), list.end(), random);
    return list;
}

class SortedOrderTest : public testing::TestWithParam<const char*> {};

TEST_P(SortedOrderTest, EqualsOrderOfWholePaths) {
    const IcuCollator collator(GetParam());
    for (const std::string root : {"/media/disc", "/"}) {
        SCOPED_TRACE(root);
        std::mt19937 random(1234);
        for (int round = 0; round < 6; ++round) {
            const std::vector<std::string> list =
                RandomCatalogue(root, round % 2 == 0 ? kPlainParts : kAllParts, random);
            const std::vector<std::size_t> order =
                lumetra::player::TrackOrder(list, root, collator);
            std::vector<std::string> ours;
            for (std::size_t i : order) ours.push_back(list[i]);
            std::vector<std::string> expected = list;
            std::sort(expected.begin(), expected.end(),
                      [&](const std::string& a, const std::string& b) {
                          const int c = lumetra::player::CompareTrackPaths(a, b, root, collator);
                          return c != 0 ? c < 0 : a < b;
                      });
            ASSERT_EQ(ours, expected) << "round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, SortedOrderTest,
                         testing::Values("", "en_US", "ru_RU", "de", "sv", "cs", "da", "fr_CA",
                                         "th", "ja", "en@colNumeric=yes",
                                         "es@collation=traditional", "en@colAlternate=shifted"));

TEST(SortedOrder, PathsOutsideTheRootAreStillOrdered) {
    const IcuCollator collator("en_US");
    const std::vector<std::string> list{"/m/b.mp3", "/other/a.mp3", "/m//c.mp3", "/m/A/x.mp3",
                                        "/m/a.mp3"};
    std::vector<std::string> ours;
    for (std::size_t i : lumetra::player::TrackOrder(list, "/m", collator)) ours.push_back(list[i]);
    EXPECT_EQ(ours, (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3", "/m//c.mp3", "/m/A/x.mp3",
                                              "/other/a.mp3"}));
}

// ---- The collator of the user's locale --------------------------------------------------------

TEST(IcuCollator, IgnoresCaseButNotAccentsAndKeepsInvalidBytesInPlace) {
    const IcuCollator collator("ru_RU");
    EXPECT_EQ(collator.Compare("Музыка", "музыка"), 0);
    EXPECT_EQ(collator.Compare("ABC.mp3", "abc.MP3"), 0);
    EXPECT_LT(collator.Compare("е", "ё"), 0);
    EXPECT_LT(collator.Compare("а", "Б"), 0);
    EXPECT_LT(collator.Compare("яблоко", "apple"), 0);  // Russian order: Cyrillic first
    EXPECT_EQ(collator.Compare("\xE9", "\xFF"), 0);     // both U+FFFD
    EXPECT_GT(collator.Compare("\xE9", "z"), 0);
}

TEST(IcuCollator, PrimaryKeys) {
    const IcuCollator collator("en_US");
    const auto key = [&](std::string_view text) {
        std::string k;
        EXPECT_TRUE(collator.AppendPrimaryKey(text, k)) << text;
        return k;
    };
    EXPECT_EQ(key("Song"), key("song"));
    EXPECT_EQ(key("résumé"), key("Resume"));
    EXPECT_TRUE(key("ab.mp3").starts_with(key("ab")));
    EXPECT_LT(key("ab"), key("b"));
    EXPECT_EQ(key("ab") + key("cd"), key("abcd"));
    EXPECT_EQ(key("Альбом"), key("альбом"));
    EXPECT_TRUE(key("Album").starts_with(key("a")));  // l begins a contraction (l·) not present
    std::string unused;
    EXPECT_FALSE(collator.AppendPrimaryKey("l\xC2\xB7l", unused));
    EXPECT_FALSE(collator.AppendPrimaryKey("caf\xE9", unused));    // not UTF-8
    EXPECT_FALSE(collator.AppendPrimaryKey("e\xCC\x81", unused));  // a combining mark
    EXPECT_FALSE(IcuCollator("cs").AppendPrimaryKey("chata", unused));
    EXPECT_TRUE(IcuCollator("cs").AppendPrimaryKey("kata", unused));
    EXPECT_FALSE(IcuCollator("en@colNumeric=yes").AppendPrimaryKey("a10", unused));
}

TEST(IcuCollator, UserLocaleFromTheEnvironment) {
    struct Case {
        const char* all;
        const char* collate;
        const char* lang;
        const char* locale;
    };
    for (const Case c :
         {Case{"ru_RU.UTF-8", "de_DE.UTF-8", "en_US", "ru_RU"},
          Case{"", "de_DE.UTF-8@euro", "en_US", "de_DE"},
          Case{nullptr, nullptr, "sv_SE.utf8", "sv_SE"}, Case{"C", nullptr, "ru_RU", ""},
          Case{nullptr, "POSIX", nullptr, ""}, Case{nullptr, nullptr, nullptr, ""}}) {
        const ScopedEnv all("LC_ALL", c.all);
        const ScopedEnv collate("LC_COLLATE", c.collate);
        const ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(IcuCollator::UserLocale(), c.locale);
    }
}

}  // namespace
