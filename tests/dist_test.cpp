// The distribution the build lays out: complete, signed with the key built into the programs,
// with a help page a screen reader can read, and its disc image holding every file with its
// name and access rights.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "TestSandbox.h"
#include "common/BuiltInKey.h"
#include "common/Identities.h"
#include "common/Manifest.h"
#include "common/ProgramVersions.h"
#include "common/VersionBlock.h"
#include "common/VersionStamp.h"

namespace fs = std::filesystem;

namespace lumetra {
namespace {

using test::DistDir;
using test::ReadFile;
using test::TempDir;

std::string Output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    return output;
}

TEST(Distribution, IsCompleteAndSignedWithTheBuiltInKey) {
    const fs::path dist = DistDir();
    for (const std::string_view name : ProgramFileNames) {
        EXPECT_GT(ProductFileVersion(dist / name), 0) << name;
        EXPECT_TRUE((fs::status(dist / name).permissions() & fs::perms::owner_exec) !=
                    fs::perms::none);
    }
    EXPECT_TRUE(fs::is_regular_file(dist / "Resource/Sounds/CantUpDate.mp3"));
    std::string reason;
    const auto manifest = VerifyDistribution(dist, BuiltInPublicKey(), reason);
    ASSERT_TRUE(manifest) << reason;
    EXPECT_NE(manifest->Find("Resource/Velmo"), nullptr);
    EXPECT_NE(manifest->Find("Resource/Sounds/BeginUpDate.mp3"), nullptr);
}

TEST(Distribution, HelpPageIsRussianWithHeadingsAndListsOnly) {
    fs::path help;
    for (const auto& entry : fs::directory_iterator(DistDir())) {
        if (entry.path().filename().string().starts_with("Help"))
            help = entry.path();
    }
    EXPECT_EQ(help.filename().string(), "Help" + std::string(kPlayerFileVersion) + ".htm");
    const std::string page = ReadFile(help);
    EXPECT_NE(page.find("<html lang=\"ru\">"), std::string::npos);
    EXPECT_EQ(page.find("<table"), std::string::npos);
    for (const char* part : {"<h1>", "<h2>Клавиши", "<h2>Настройки", "<h2>Установка",
                             "<h2>Обновление", "<h2>Удаление", "<ul>", "Shift+F8", "Esc"}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
}

TEST(Distribution, DiscImageHoldsEveryFileWithItsNameAndRights) {
    const fs::path iso = DistDir().parent_path() / "Lumetra.iso";
    ASSERT_TRUE(fs::is_regular_file(iso));
    const std::string listing =
        Output("xorriso -indev '" + iso.string() + "' -find / -exec lsdl -- 2>/dev/null");
    // "-rwxr-xr-x    1 0        0     10566680 Dec 15 04:59 '/Resource/Lumetra'"
    std::map<std::string, std::string> onDisc;
    const std::regex line(R"(^([-dl][-rwxsStT]{9})\s.*'(/[^']*)'$)");
    std::istringstream lines(listing);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line))
            onDisc[match[2]] = match[1];
    }
    std::map<std::string, std::string> inDist;
    for (const auto& entry : fs::recursive_directory_iterator(DistDir())) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        std::string mode = S_ISDIR(info.st_mode) ? "d" : "-";
        const char* letters = "rwxrwxrwx";
        for (int bit = 0; bit < 9; ++bit)
            mode += (info.st_mode & (0400 >> bit)) ? letters[bit] : '-';
        inDist["/" + entry.path().lexically_relative(DistDir()).generic_string()] = mode;
    }
    onDisc.erase("/");
    EXPECT_EQ(onDisc, inDist) << listing;
    const std::string toc = Output("xorriso -indev '" + iso.string() + "' -toc 2>&1");
    EXPECT_NE(toc.find("Volume id    : 'LUMETRA'"), std::string::npos) << toc;
    EXPECT_NE(toc.find("ISO offers   : Rock_Ridge Joliet"), std::string::npos) << toc;
}

TEST(Distribution, AVariantWithAnotherStampIsMadeFromTheBuiltPrograms) {
    TempDir dir;
    fs::copy_file(DistDir() / "Resource/Lumetra", dir / "Lumetra");
    std::string error;
    ASSERT_TRUE(RestampFileVersion(dir / "Lumetra", "1.004", error)) << error;
    EXPECT_EQ(ProductFileVersion(dir / "Lumetra"), 1.004L);
    EXPECT_EQ(ProductFileVersion(dir / "Lumetra", StampReader::Player), 1.004L);
    EXPECT_FALSE(RestampFileVersion(dir / "Lumetra", "1.0041", error));
    EXPECT_EQ(ProductFileVersion(dir / "Lumetra"), 1.004L);
    // The restamped program still runs as the build made it.
    EXPECT_EQ(fs::file_size(dir / "Lumetra"), fs::file_size(DistDir() / "Resource/Lumetra"));
}

}  // namespace
}  // namespace lumetra
