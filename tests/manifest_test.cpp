// The signed manifest of a distribution: what counts as a signed, untouched distribution, and
// what a manifest may hold.

#include <filesystem>

#include <gtest/gtest.h>

#include "Distribution.h"
#include "TestSandbox.h"
#include "common/Manifest.h"

namespace fs = std::filesystem;

namespace lumetra {
namespace {

using test::MakeDistribution;
using test::ReadFile;
using test::TempDir;
using test::TestKey;
using test::WriteFile;

void FlipByte(const fs::path& file, std::size_t at) {
    std::string bytes = ReadFile(file);
    bytes.at(at) ^= 0x01;
    WriteFile(file, bytes);
}

TEST(VerifyDistribution, AcceptsOnlyAnUntouchedDistributionSignedByTheKey) {
    const TestKey maker;
    const TestKey stranger;
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> change;
        const PublicKey* key;
        const char* reason;  // nullptr: accepted
    } cases[] = {
        {"signed and untouched", [](const fs::path&) {}, &maker.publicKey, nullptr},
        {"music beside the distribution does not matter",
         [](const fs::path& root) { WriteFile(root / "Music/a.mp3", "music"); }, &maker.publicKey,
         nullptr},
        {"unsigned", [](const fs::path& root) { fs::remove(root / kManifestSignaturePath); },
         &maker.publicKey, "unsigned"},
        {"no manifest", [](const fs::path& root) { fs::remove(root / kManifestPath); },
         &maker.publicKey, "unsigned"},
        {"tampered manifest",
         [](const fs::path& root) {
             std::string text = ReadFile(root / kManifestPath);
             text.replace(text.find("1.004"), 5, "1.009");
             WriteFile(root / kManifestPath, text);
         },
         &maker.publicKey, "not signed by the maker"},
        {"tampered file", [](const fs::path& root) { FlipByte(root / "Resource/Lumetra", 3); },
         &maker.publicKey, "does not match"},
        {"tampered prompt",
         [](const fs::path& root) { WriteFile(root / "Resource/Sounds/Stop.mp3", "stop!"); },
         &maker.publicKey, "does not match"},
        {"a listed file gone", [](const fs::path& root) { fs::remove(root / "Tarvik"); },
         &maker.publicKey, "missing"},
        {"signed by another key", [](const fs::path&) {}, &stranger.publicKey,
         "not signed by the maker"},
        {"a signature cut short",
         [](const fs::path& root) { WriteFile(root / kManifestSignaturePath, "short"); },
         &maker.publicKey, "bad signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        MakeDistribution(
            dir.path(),
            {.player = "1.004", .helpName = "Help1.004.htm", .sounds = {{"Stop.mp3", "stop"}}});
        SignDistribution(dir.path(), maker.seed);
        c.change(dir.path());
        std::string reason;
        const auto manifest = VerifyDistribution(dir.path(), *c.key, reason);
        if (c.reason == nullptr) {
            ASSERT_TRUE(manifest) << reason;
            EXPECT_EQ(manifest->Files().size(), 5u);
            ASSERT_NE(manifest->FindStamp("Resource/Lumetra"), nullptr);
            EXPECT_EQ(manifest->FindStamp("Resource/Lumetra")->version, "1.004");
        } else {
            EXPECT_FALSE(manifest);
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

TEST(Manifest, ReadsWhatItWritesAndRefusesPathsOutOfTheRoot) {
    const std::string hash(64, 'a');
    const std::string good =
        hash + " 12 Resource/Sounds/A b.mp3\n" + hash + " 0 Tarvik\nstamp 1.003 Resource/Lumetra\n";
    std::string error;
    const auto manifest = Manifest::Parse(good, error);
    ASSERT_TRUE(manifest) << error;
    EXPECT_EQ(manifest->Text(), good);
    ASSERT_NE(manifest->Find("Resource/Sounds/A b.mp3"), nullptr);
    EXPECT_EQ(manifest->Find("Resource/Sounds/A b.mp3")->size, 12u);
    EXPECT_EQ(manifest->Find("resource/sounds/a b.mp3"), nullptr);

    const std::string bad[] = {
        hash + " 1 ../etc/passwd\n",
        hash + " 1 /etc/passwd\n",
        hash + " 1 a/./b\n",
        hash + " 1 a//b\n",
        hash + " x a\n",
        hash.substr(1) + " 1 a\n",
        hash + " 1 a\n" + hash + " 2 a\n",
        hash + " 1 a",
        "stamp 1.0.3 Tarvik\n",
        "stamp 1.003 Tarvik\n" + hash + " 1 a\n",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Manifest::Parse(text, error));
    }
}

}  // namespace
}  // namespace lumetra
