#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSandbox.h"
#include "TraceLog.h"
#include "common/ProgramVersions.h"
#include "common/Text.h"
#include "common/VersionBlock.h"
#include "common/VersionStamp.h"

namespace fs = std::filesystem;
using lumetra::KeyForm;
using lumetra::StampFields;
using lumetra::StampReader;
using lumetra::test::TempDir;

namespace {

std::span<const unsigned char> Bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string AsString(const lumetra::RawVersionBlock& block) {
    return {block.begin(), block.end()};
}

// ASCII text as UTF-16 little-endian units.
std::string Wide(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

StampFields PlayerStamp() {
    StampFields fields;
    fields.fileDescription = "Автоматический MP3-плеер";
    fields.fileVersion = "1.003";
    fields.originalFilename = "Lumetra";
    return fields;
}

long double ParsedOrZero(std::string_view text) {
    long double value = 0;
    return lumetra::ParseDecimal(text, value) ? value : 0;
}

// ---- The raw scan ----------------------------------------------------------------------------

struct ScanCase {
    const char* what;
    std::string block;
    const char* key;
    KeyForm form;
    bool found;
    std::string value;
};

TEST(FindVersionValue, ScansTheBlockByteByByteWithItsQuirks) {
    using namespace std::string_literals;
    const ScanCase cases[] = {
        {"8-bit key and value", "xxCompanyName\0Quandrel\0"s, "CompanyName", KeyForm::EightBit,
         true, "Quandrel"},
        {"UTF-16 key and value", Wide("xCompanyName") + "\0\0\0\0"s + Wide("Quandrel") + "\0\0"s,
         "CompanyName", KeyForm::Utf16, true, "Quandrel"},
        {"UTF-16 key is not an 8-bit key", Wide("CompanyName") + "\0\0"s + Wide("Quandrel"),
         "CompanyName", KeyForm::EightBit, false, ""},
        {"no step back after a doubled first letter", "CCompanyName\0Quandrel\0"s, "CompanyName",
         KeyForm::EightBit, false, ""},
        {"no step back when the failing byte starts the key", "CoCompanyName\0Quandrel\0"s,
         "CompanyName", KeyForm::EightBit, false, ""},
        {"no step back in UTF-16", Wide("CCompanyName") + "\0\0"s + Wide("Quandrel"), "CompanyName",
         KeyForm::Utf16, false, ""},
        {"first occurrence counts",
         "FileVersion\0"
         "1.001\0FileVersion\0"
         "1.002\0"s,
         "FileVersion", KeyForm::EightBit, true, "1.001"},
        {"bytes up to 30 are skipped, 31 ends the value",
         "FileVersion\0\x1e\x05\x01"
         "1.003\x1f"
         "junk\0"s,
         "FileVersion", KeyForm::EightBit, true, "1.003"},
        {"31 before the value leaves it empty",
         "FileVersion\0\x1f"
         "1.003\0"s,
         "FileVersion", KeyForm::EightBit, true, ""},
        {"a blank belongs to the value",
         "FileVersion\0"
         "1.003 beta\0"s,
         "FileVersion", KeyForm::EightBit, true, "1.003 beta"},
        {"value running to the block's end",
         "FileVersion\0"
         "1.0"s,
         "FileVersion", KeyForm::EightBit, true, "1.0"},
        {"a value starting on the last byte is not read",
         "FileVersion\0"
         "7"s,
         "FileVersion", KeyForm::EightBit, true, ""},
        {"key at the block's end", "FileVersion"s, "FileVersion", KeyForm::EightBit, true, ""},
        {"absent key", "CompanyName\0Quandrel\0"s, "ProductName", KeyForm::EightBit, false, ""},
        {"empty block", ""s, "FileVersion", KeyForm::Utf16, false, ""},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string value = "stale";
        EXPECT_EQ(lumetra::FindVersionValue(Bytes(c.block), c.key, value, true, c.form), c.found);
        EXPECT_EQ(value, c.value);
    }
}

TEST(FindVersionValue, KeySplitByTheBlocksEndIsNotFoundAndNothingBeyondIsRead) {
    const std::string memory = std::string("xxCompanyNa") + "me\0Quandrel" + '\0';
    const auto block = Bytes(memory).first(11);
    std::string value;
    EXPECT_FALSE(lumetra::FindVersionValue(block, "CompanyName", value, true, KeyForm::EightBit));
    const std::string wide = Wide("xCompanyName") + std::string(2, '\0') + Wide("Quandrel");
    EXPECT_FALSE(lumetra::FindVersionValue(Bytes(wide).first(Wide("xCompanyNam").size()),
                                           "CompanyName", value, true, KeyForm::Utf16));
}

TEST(FindVersionValue, WithoutExtractOnlyTellsWhetherTheKeyOccurs) {
    const std::string block = Wide("FileVersion") + std::string(2, '\0') + Wide("1.003");
    std::string value = "untouched";
    EXPECT_TRUE(
        lumetra::FindVersionValue(Bytes(block), "FileVersion", value, false, KeyForm::Utf16));
    EXPECT_EQ(value, "untouched");
}

// ---- Version of a stamp ---------------------------------------------------------------------

struct StampCase {
    const char* what;
    std::string company;
    std::string product;
    std::string fileVersion;
    long double settingsVersion;  // settings program and updater
    long double playerVersion;
};

TEST(StampedVersion, ReadsOnlyOurStampsAndOnlyPlainDecimalVersions) {
    const StampCase cases[] = {
        {"our stamp", "Quandrel", "Lumetra", "1.003", 1.003L, 1.003L},
        {"company in other letter case", "quandrel", "Lumetra", "1.003", 0, 0},
        {"company with a trailing blank", "Quandrel ", "Lumetra", "1.003", 0, 0},
        {"foreign company", "Other", "Lumetra", "1.003", 0, 0},
        {"foreign product: the player asks the company only", "Quandrel", "Другой", "1.003", 0,
         1.003L},
        {"product in other letter case", "Quandrel", "LUMETRA", "1.003", 0, 1.003L},
        {"a word after a blank", "Quandrel", "Lumetra", "1.003 beta", 0, 0},
        {"two dots", "Quandrel", "Lumetra", "1.0.3", 0, 0},
        {"no number", "Quandrel", "Lumetra", "one", 0, 0},
        {"empty version", "Quandrel", "Lumetra", "", 0, 0},
        {"trailing zero", "Quandrel", "Lumetra", "1.010", 1.01L, 1.01L},
        {"whole number", "Quandrel", "Lumetra", "2", 2, 2},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.what);
        StampFields fields = PlayerStamp();
        fields.companyName = c.company;
        fields.productName = c.product;
        fields.fileVersion = c.fileVersion;
        const lumetra::RawVersionBlock block = lumetra::BuildVersionBlock(fields);
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(lumetra::StampedVersion(block, StampReader::SettingsAndUpdater),
                  c.settingsVersion);
        EXPECT_EQ(lumetra::StampedVersion(block, StampReader::Player), c.playerVersion);
    }
}

TEST(StampedVersion, ComparesTheFractionAsADecimalNumber) {
    auto version = [](const char* text) {
        StampFields fields = PlayerStamp();
        fields.fileVersion = text;
        return lumetra::StampedVersion(lumetra::BuildVersionBlock(fields), StampReader::Player);
    };
    EXPECT_GT(version("1.010"), version("1.009"));
    EXPECT_EQ(version("1.010"), version("1.01"));
    EXPECT_GT(version("1.003"), version("1.002"));
    EXPECT_GT(version("1.1"), version("1.09"));
}

TEST(StampedVersion, PlayerSearchesEightBitKeysBeforeUtf16Ones) {
    using namespace std::string_literals;
    const std::string genuine = AsString(lumetra::BuildVersionBlock(PlayerStamp()));  // 1.003

    // An 8-bit stamp ahead of the genuine one: only the player sees it.
    const std::string newer =
        "CompanyName\0Quandrel\0FileVersion\0"
        "1.005\0"s +
        genuine;
    EXPECT_EQ(lumetra::StampedVersion(Bytes(newer), StampReader::Player), 1.005L);
    EXPECT_EQ(lumetra::StampedVersion(Bytes(newer), StampReader::SettingsAndUpdater), 1.003L);

    // A foreign 8-bit company wins over the genuine UTF-16 one in the player.
    const std::string foreign = "CompanyName\0Other\0"s + genuine;
    EXPECT_EQ(lumetra::StampedVersion(Bytes(foreign), StampReader::Player), 0);
    EXPECT_EQ(lumetra::StampedVersion(Bytes(foreign), StampReader::SettingsAndUpdater), 1.003L);

    // A key the 8-bit search misses is still found in UTF-16.
    const std::string companyOnly = "CompanyName\0Quandrel\0"s + genuine;
    EXPECT_EQ(lumetra::StampedVersion(Bytes(companyOnly), StampReader::Player), 1.003L);
}

TEST(ParseDecimal, ReadsDigitsWithADotWhateverTheLocaleAndRefusesTheRest) {
    const struct {
        std::string text;
        bool ok;
        long double value;
    } cases[] = {
        {"1.003", true, 1.003L},
        {"1.010", true, 1.01L},
        {"0012", true, 12},
        {"1.0.3", false, 0},
        {"1,003", false, 0},
        {" 1.003", false, 0},
        {"1.003 ", false, 0},
        {"-1.003", false, 0},
        {"1e3", false, 0},
        {".", false, 0},
        {"", false, 0},
        // Too many digits must neither overflow into infinity nor give NaN.
        {std::string(6000, '9'), false, 0},
        {"1." + std::string(6000, '0'), true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        long double value = -1;
        EXPECT_EQ(lumetra::ParseDecimal(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// ---- Extension test -------------------------------------------------------------------------

TEST(HasType, TakesTheTextAfterTheLastDotOfTheNameAndIgnoresAsciiCase) {
    const lumetra::TArString music = {"mp3", "wav", "midi", "mid", "rmi"};
    const struct {
        const char* name;
        lumetra::TArString types;
        bool expected;
    } cases[] = {
        {"/disc/Song.MP3", music, true},        {"/disc/song.Wav", music, true},
        {"/disc/a.tar.mp3", music, true},       {"/disc/a.mp3.tar", music, false},
        {"/disc/song.", music, false},          {"/disc/song", music, false},
        {"/disc/album.mp3/song", music, false}, {"/disc/album.v2/song.mid", music, true},
        {"/disc/song.mp", music, false},        {"/disc/song.mp3", {}, false},
        {"/disc/song.mp3", {"MP3"}, true},      {"song.rmi", {"RMI", "x"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lumetra::HasType(c.name, c.types), c.expected);
    }
}

// ---- The block's structure ------------------------------------------------------------------

std::uint16_t Word(std::span<const unsigned char> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Dword(std::span<const unsigned char> b, std::size_t at) {
    return Word(b, at) | (static_cast<std::uint32_t>(Word(b, at + 2)) << 16);
}
std::size_t Aligned(std::size_t at) {
    return (at + 3) & ~std::size_t{3};
}

std::string Utf16ToUtf8(std::span<const unsigned char> b, std::size_t at, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t u = Word(b, at + 2 * i);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// One node of a version resource, walked the way the system's version query walks it.
struct Node {
    std::size_t offset = 0;
    std::uint16_t length = 0;
    std::uint16_t valueLength = 0;
    std::uint16_t type = 0;
    std::string key;
    std::size_t valueOffset = 0;
    std::vector<Node> children;
};

Node ParseNode(std::span<const unsigned char> b, std::size_t offset) {
    Node node;
    node.offset = offset;
    EXPECT_EQ(offset % 4, 0u);
    node.length = Word(b, offset);
    node.valueLength = Word(b, offset + 2);
    node.type = Word(b, offset + 4);
    const std::size_t end = offset + node.length;
    EXPECT_LE(end, b.size());
    std::size_t at = offset + 6;
    for (; Word(b, at) != 0; at += 2) node.key += static_cast<char>(Word(b, at));
    node.valueOffset = Aligned(at + 2);
    const std::size_t valueBytes = node.type == 1 ? 2u * node.valueLength : node.valueLength;
    std::size_t last = node.valueOffset + valueBytes;
    for (at = Aligned(last); at < end; at = Aligned(last)) {
        node.children.push_back(ParseNode(b, at));
        last = at + node.children.back().length;
    }
    EXPECT_EQ(last, end) << "node " << node.key << " does not end with its last child";
    return node;
}

TEST(BuildVersionBlock, LaysDownAGenuineVersionResource) {
    const lumetra::RawVersionBlock block = lumetra::BuildVersionBlock(PlayerStamp());
    const std::span<const unsigned char> b(block);
    const Node root = ParseNode(b, 0);
    EXPECT_EQ(root.length, block.size());
    EXPECT_EQ(root.key, "VS_VERSION_INFO");
    EXPECT_EQ(root.type, 0);
    ASSERT_EQ(root.valueLength, 52);
    EXPECT_EQ(Dword(b, root.valueOffset), 0xFEEF04BDu);
    EXPECT_EQ(Dword(b, root.valueOffset + 8), 0x00010000u);   // file version 1.0
    EXPECT_EQ(Dword(b, root.valueOffset + 12), 0u);           // .0.0
    EXPECT_EQ(Dword(b, root.valueOffset + 16), 0x00010000u);  // product version 1.0
    EXPECT_EQ(Dword(b, root.valueOffset + 20), 0u);

    ASSERT_EQ(root.children.size(), 2u);
    const Node& stringInfo = root.children[0];
    EXPECT_EQ(stringInfo.key, "StringFileInfo");
    ASSERT_EQ(stringInfo.children.size(), 1u);
    const Node& table = stringInfo.children[0];
    EXPECT_EQ(table.key, "041904E3");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"CompanyName", "Quandrel"},
        {"FileDescription", "Автоматический MP3-плеер"},
        {"FileVersion", "1.003"},
        {"InternalName", ""},
        {"LegalCopyright", ""},
        {"LegalTrademarks", ""},
        {"OriginalFilename", "Lumetra"},
        {"ProductName", "Lumetra"},
        {"ProductVersion", "1.0"},
        {"Comments", ""},
        {"PrivateBuild", ""},
        {"SpecialBuild", ""},
        {"CompanyWebSite", "https://quandrel.example/lumetra"},
        {"CompanyMail", "lumetra@quandrel.example"},
    };
    ASSERT_EQ(table.children.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Node& entry = table.children[i];
        SCOPED_TRACE(entry.key);
        EXPECT_EQ(entry.key, expected[i].first);
        EXPECT_EQ(entry.type, 1);
        ASSERT_GE(entry.valueLength, 1);  // the units with the terminating NUL
        EXPECT_EQ(Word(b, entry.valueOffset + 2 * (entry.valueLength - 1)), 0);
        EXPECT_EQ(Utf16ToUtf8(b, entry.valueOffset, entry.valueLength - 1u), expected[i].second);
    }

    const Node& varInfo = root.children[1];
    EXPECT_EQ(varInfo.key, "VarFileInfo");
    ASSERT_EQ(varInfo.children.size(), 1u);
    const Node& translation = varInfo.children[0];
    EXPECT_EQ(translation.key, "Translation");
    ASSERT_EQ(translation.valueLength, 4);
    EXPECT_EQ(Word(b, translation.valueOffset), 0x0419);
    EXPECT_EQ(Word(b, translation.valueOffset + 2), 1251);
}

TEST(BuildVersionBlock, StoresTextsAsUtf16AndReplacesMalformedBytes) {
    StampFields fields = PlayerStamp();
    fields.fileDescription =
        "a\xff"
        "b\xF0\x9F\x8E\xB5\xC3";  // bad byte, U+1F3B5, cut short
    const lumetra::RawVersionBlock block = lumetra::BuildVersionBlock(fields);
    const Node root = ParseNode(block, 0);
    ASSERT_EQ(root.children.size(), 2u);
    ASSERT_FALSE(root.children[0].children.empty());
    const Node& description = root.children[0].children[0].children.at(1);
    ASSERT_EQ(description.key, "FileDescription");
    const std::vector<std::uint16_t> expected = {'a', 0xFFFD, 'b', 0xD83C, 0xDFB5, 0xFFFD, 0};
    ASSERT_EQ(description.valueLength, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Word(block, description.valueOffset + 2 * i), expected[i]) << "unit " << i;
    }
}

TEST(BuildVersionBlock, RefusesTextsTooLongForABlock) {
    StampFields fields = PlayerStamp();
    fields.fileDescription.assign(40000, 'x');
    EXPECT_TRUE(lumetra::BuildVersionBlock(fields).empty());
    TempDir dir;
    EXPECT_FALSE(lumetra::WriteStampedFile(dir / "Lumetra", fields));
}

// ---- Stamps in files ------------------------------------------------------------------------

TEST(ProductFileVersion, FilesWithoutOurBlockHaveVersionZero) {
    TempDir dir;
    lumetra::test::WriteFile(dir / "empty", "");
    lumetra::test::WriteFile(dir / "plain", std::string(5000, 'x') + "FileVersion 1.003");
    // The key alone, behind a header no version block has, is not a block.
    lumetra::test::WriteFile(dir / "stray key", std::string("\x40\x00\x07\x00\x07\x00", 6) +
                                                    Wide("VS_VERSION_INFO") +
                                                    std::string(100, '\0') + Wide("CompanyName") +
                                                    std::string(2, '\0') + Wide("Quandrel"));
    StampFields foreign = PlayerStamp();
    foreign.companyName = "Other";
    ASSERT_TRUE(lumetra::WriteStampedFile(dir / "foreign", foreign));
    fs::create_directories(dir / "folder");

    for (const char* name : {"missing", "empty", "plain", "stray key", "foreign", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lumetra::ProductFileVersion(dir / name), 0);
        EXPECT_EQ(lumetra::ProductFileVersion(dir / name, StampReader::Player), 0);
    }
}

TEST(ProductFileVersion, FindsTheBlockAnywhereInALargeFile) {
    // The reader searches the file piece by piece; put the block's header and key across every
    // kind of piece boundary a megabyte-sized reader could have.
    TempDir dir;
    const std::string elfStart = std::string(
        "\x7f"
        "ELF\x02\x01\x01",
        7);
    const std::size_t megabyte = 1 << 20;
    for (std::size_t before : {std::size_t{0}, std::size_t{3}, megabyte - 40, megabyte - 6 - 17,
                               megabyte - 6, megabyte - 3, megabyte, 3 * megabyte + 1}) {
        SCOPED_TRACE(before);
        std::string filler = elfStart + std::string(before > 7 ? before - 7 : 0, '\x01');
        filler.resize(before);
        const fs::path file = dir / "Lumetra";
        ASSERT_TRUE(lumetra::WriteStampedFile(file, PlayerStamp(), filler));
        EXPECT_EQ(lumetra::ProductFileVersion(file), 1.003L);
    }
}

TEST(ProductFileVersion, AFileAboveTheBoundIsNotScannedAndHasNoStamp) {
    // Stamped at its very start, then made as large as the case says (sparse: costs nothing).
    TempDir dir;
    const fs::path file = dir / "Velmo";
    const auto stampedOfSize = [&](std::uintmax_t size) {
        ASSERT_TRUE(lumetra::WriteStampedFile(file, PlayerStamp(), ""));
        fs::resize_file(file, size);
    };
    stampedOfSize(lumetra::kMaxProgramFileSize + 1);
    const std::string trace = lumetra::test::TraceOfChild([&] {
        if (lumetra::ProductFileVersion(file) != 0)
            _exit(1);
    });
    EXPECT_NE(trace.find("stamp too large for a program file, not scanned: " + file.string()),
              std::string::npos)
        << trace;

    const struct {
        const char* what;
        std::uintmax_t size;
        long double version;
    } cases[] = {
        {"a few megabytes", 3 << 20, 1.003L},
        {"exactly the bound", lumetra::kMaxProgramFileSize, 1.003L},
        {"one byte above", lumetra::kMaxProgramFileSize + 1, 0},
        {"a 300 MB file beside a prompt folder", std::uintmax_t{300} << 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stampedOfSize(c.size);
        EXPECT_EQ(lumetra::ProductFileVersion(file), c.version);
        EXPECT_EQ(lumetra::ProductFileVersion(file, StampReader::Player), c.version);
    }
}

TEST(ProductFileVersion, PassesOverStrayKeysToTheGenuineBlock) {
    // Each stray key's header claims 256 bytes holding a foreign company; taken for a block, it
    // would give version 0.
    const struct {
        const char* what;
        std::string header;  // wLength = 256, wValueLength, wType
    } strays[] = {
        {"unknown node type", std::string("\x00\x01\x34\x00\x09\x00", 6)},
        {"value of a wrong size", std::string("\x00\x01\x07\x00\x00\x00", 6)},
        {"fixed part without its signature", std::string("\x00\x01\x34\x00\x00\x00", 6)},
    };
    TempDir dir;
    for (const auto& stray : strays) {
        SCOPED_TRACE(stray.what);
        std::string filler = stray.header + Wide("VS_VERSION_INFO") + std::string(6, '\0') +
                             Wide("CompanyName") + std::string(2, '\0') + Wide("Other");
        filler.resize(256, 'z');
        ASSERT_TRUE(lumetra::WriteStampedFile(dir / "Velmo", PlayerStamp(), filler));
        EXPECT_EQ(lumetra::ProductFileVersion(dir / "Velmo"), 1.003L);
    }
}

TEST(ProductFileVersion, ATruncatedBlockIsReadAsFarAsTheFileGoes) {
    // The header promises more than the file holds: the scan sees what is there. Cut right after
    // the "FileVersion" entry, the company and version remain but the product name is gone.
    const std::string block = AsString(lumetra::BuildVersionBlock(PlayerStamp()));
    const std::size_t cut = block.find(Wide("1.003")) + Wide("1.003").size() + 2;
    TempDir dir;
    lumetra::test::WriteFile(dir / "Lumetra", "head" + block.substr(0, cut));
    EXPECT_EQ(lumetra::ProductFileVersion(dir / "Lumetra", StampReader::Player), 1.003L);
    EXPECT_EQ(lumetra::ProductFileVersion(dir / "Lumetra"), 0);
}

TEST(LumetraStampTool, WritesAStampedFileAndRefusesUnknownOptions) {
    TempDir dir;
    const fs::path file = dir / "Velmo";
    const std::string tool = LUMETRA_STAMP_TOOL;
    const std::string ok = "'" + tool + "' --file-version 1.004 --description Lumetra_Velmo" +
                           " --output-file '" + file.string() + "'";
    ASSERT_EQ(std::system(ok.c_str()), 0);
    EXPECT_EQ(lumetra::ProductFileVersion(file), 1.004L);

    const std::string bad =
        "'" + tool + "' --version 2 --output-file '" + file.string() + "' 2>/dev/null";
    EXPECT_NE(std::system(bad.c_str()), 0);
}

// ---- The built programs ---------------------------------------------------------------------

TEST(BuiltPrograms, EachCarriesItsStampFromTheBuild) {
    const struct {
        const char* file;
        std::string_view version;
        const char* originalFilename;
    } programs[] = {
        {"Tarvik", lumetra::kToolsFileVersion, "Tarvik"},
        {"Resource/Lumetra", lumetra::kPlayerFileVersion, "Lumetra"},
        {"Resource/Velmo", lumetra::kToolsFileVersion, "Velmo"},
    };
    EXPECT_EQ(lumetra::kPlayerFileVersion, "1.003");
    EXPECT_EQ(lumetra::kToolsFileVersion, "1.002");
    for (const auto& program : programs) {
        SCOPED_TRACE(program.file);
        const fs::path file = lumetra::test::DistDir() / program.file;
        const long double expected = ParsedOrZero(program.version);
        EXPECT_EQ(lumetra::ProductFileVersion(file), expected);
        EXPECT_EQ(lumetra::ProductFileVersion(file, StampReader::Player), expected);

        const auto block = lumetra::ReadVersionBlock(file);
        ASSERT_TRUE(block.has_value());
        std::string name;
        EXPECT_TRUE(
            lumetra::FindVersionValue(*block, "OriginalFilename", name, true, KeyForm::Utf16));
        EXPECT_EQ(name, program.originalFilename);
    }
}

}  // namespace
