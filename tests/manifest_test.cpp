// The signed manifest of a distribution: what counts as a signed, untouched distribution, and
// what a manifest may hold.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <span>
#include <vector>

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
        // Changed: the medium's bytes differ from what was signed (written to since);
        // Refused: what would be found so again.
        DistributionFault fault = DistributionFault::Refused;
    } cases[] = {
        {"signed and untouched", [](const fs::path&) {}, &maker.publicKey, nullptr,
         DistributionFault::None},
        {"music beside the distribution does not matter",
         [](const fs::path& root) { WriteFile(root / "Music/a.mp3", "music"); }, &maker.publicKey,
         nullptr, DistributionFault::None},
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
         &maker.publicKey, "does not match", DistributionFault::Changed},
        {"tampered prompt",
         [](const fs::path& root) { WriteFile(root / "Resource/Sounds/Stop.mp3", "stop!"); },
         &maker.publicKey, "does not match", DistributionFault::Changed},
        {"a listed file gone", [](const fs::path& root) { fs::remove(root / "Tarvik"); },
         &maker.publicKey, "missing"},
        {"signed by another key", [](const fs::path&) {}, &stranger.publicKey,
         "not signed by the maker"},
        {"a signature cut short",
         [](const fs::path& root) { WriteFile(root / kManifestSignaturePath, "short"); },
         &maker.publicKey, "bad signature"},
        {"a listed file replaced by a link to the same bytes",
         [](const fs::path& root) {
             fs::rename(root / "Tarvik", root / "Tarvik.real");
             fs::create_symlink("Tarvik.real", root / "Tarvik");
         },
         &maker.publicKey, "a link"},
        {"a listed file a link to /proc/self/pagemap",
         [](const fs::path& root) {
             fs::remove(root / "Resource/Lumetra");
             fs::create_symlink("/proc/self/pagemap", root / "Resource/Lumetra");
         },
         &maker.publicKey, "a link"},
        {"the Resource folder a link to a copy of itself",
         [](const fs::path& root) {
             fs::rename(root / "Resource", root / "Elsewhere");
             fs::create_symlink("Elsewhere", root / "Resource");
         },
         &maker.publicKey, "a link"},
        {"a listed file a FIFO",
         [](const fs::path& root) {
             fs::remove(root / "Resource/Sounds/Stop.mp3");
             ASSERT_EQ(::mkfifo((root / "Resource/Sounds/Stop.mp3").c_str(), 0644), 0);
         },
         &maker.publicKey, "not a plain file"},
        {"a listed file grown by a byte",
         [](const fs::path& root) { WriteFile(root / "Tarvik", ReadFile(root / "Tarvik") + "x"); },
         &maker.publicKey, "(size)", DistributionFault::Changed},
        {"a listed prompt shortened: refused by its size before any file is hashed",
         [](const fs::path& root) { WriteFile(root / "Resource/Sounds/Stop.mp3", "sto"); },
         &maker.publicKey, "(size)", DistributionFault::Changed},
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
        DistributionFault fault = DistributionFault::Changed;
        const auto manifest = VerifyDistribution(dir.path(), *c.key, reason, &fault);
        EXPECT_EQ(fault, c.fault) << reason;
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

// Writes `manifest` into the distribution at `root` and signs it.
void SignAs(const fs::path& root, const Manifest& manifest, const SigningSeed& seed) {
    const std::string text = manifest.Text();
    const Signature signature =
        Sign(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()), seed);
    WriteFile(root / kManifestPath, text);
    WriteFile(root / kManifestSignaturePath,
              std::string(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

TEST(VerifyDistribution, CountsOnlyWhenItsManifestListsEveryProgramFileItHolds) {
    const TestKey maker;
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> change;  // after signing
        std::function<void(std::vector<ManifestFile>&, std::vector<ManifestStamp>&)> edit;
        const char* reason;  // nullptr: accepted
    } cases[] = {
        {"all three listed", {}, {}, nullptr},
        {"signed without the updater, none beside it: two programs offered",
         [](const fs::path& root) { fs::remove(root / "Resource/Velmo"); },
         [](auto& files, auto& stamps) {
             std::erase_if(files, [](const auto& f) { return f.path == "Resource/Velmo"; });
             std::erase_if(stamps, [](const auto& s) { return s.path == "Resource/Velmo"; });
         },
         nullptr},
        {"signed without the updater, an updater beside it",
         {},
         [](auto& files, auto& stamps) {
             std::erase_if(files, [](const auto& f) { return f.path == "Resource/Velmo"; });
             std::erase_if(stamps, [](const auto& s) { return s.path == "Resource/Velmo"; });
         },
         "does not list"},
        {"a manifest of the help page only",
         {},
         [](auto& files, auto& stamps) {
             std::erase_if(files, [](const auto& f) { return f.path != "Help1.004.htm"; });
             stamps.clear();
         },
         "does not list"},
        {"an unlisted updater that is a dangling link",
         [](const fs::path& root) {
             fs::remove(root / "Resource/Velmo");
             fs::create_symlink("/nowhere", root / "Resource/Velmo");
         },
         [](auto& files, auto& stamps) {
             std::erase_if(files, [](const auto& f) { return f.path == "Resource/Velmo"; });
             std::erase_if(stamps, [](const auto& s) { return s.path == "Resource/Velmo"; });
         },
         "does not list"},
        {"a listed program without its stamp line",
         {},
         [](auto&, auto& stamps) {
             std::erase_if(stamps, [](const auto& s) { return s.path == "Tarvik"; });
         },
         "no stamp"},
        {"a stamp line for a file that is not listed",
         {},
         [](auto& files, auto& stamps) {
             std::erase_if(files, [](const auto& f) { return f.path == "Resource/Velmo"; });
             stamps.push_back({"1.009", "Resource/Sounds/Stop.mp3"});
         },
         "does not list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        MakeDistribution(
            dir.path(),
            {.player = "1.004", .helpName = "Help1.004.htm", .sounds = {{"Stop.mp3", "stop"}}});
        const Manifest full = MakeManifest(dir.path());
        std::vector<ManifestFile> files = full.Files();
        std::vector<ManifestStamp> stamps = full.Stamps();
        if (c.edit)
            c.edit(files, stamps);
        SignAs(dir.path(), Manifest(files, stamps), maker.seed);
        if (c.change)
            c.change(dir.path());
        std::string reason;
        const auto manifest = VerifyDistribution(dir.path(), maker.publicKey, reason);
        EXPECT_EQ(manifest.has_value(), c.reason == nullptr) << reason;
        if (c.reason != nullptr) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

TEST(OpenVerifiedFile, GivesTheFileThatWasCheckedWhateverIsRenamedOverIt) {
    const TestKey maker;
    TempDir dir;
    MakeDistribution(dir.path(), {.player = "1.004"});
    SignDistribution(dir.path(), maker.seed);
    const std::string good = ReadFile(dir / "Resource/Velmo");
    std::string reason;
    const auto manifest = VerifyDistribution(dir.path(), maker.publicKey, reason);
    ASSERT_TRUE(manifest) << reason;

    auto opened = OpenVerifiedFile(dir.path(), *manifest, "Resource/Velmo", reason);
    ASSERT_TRUE(opened) << reason;
    WriteFile(dir / "Resource/Velmo.new", "#!/bin/sh\necho owned\n");
    fs::rename(dir / "Resource/Velmo.new", dir / "Resource/Velmo");
    std::string bytes(opened->Size() + 1, '\0');
    std::size_t got = 0;
    ASSERT_TRUE(opened->ReadAt(
        0, std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()), got, reason));
    bytes.resize(got);
    EXPECT_EQ(bytes, good);

    // Opened again now, the script is refused; so is a file the manifest does not list.
    EXPECT_FALSE(OpenVerifiedFile(dir.path(), *manifest, "Resource/Velmo", reason));
    EXPECT_NE(reason.find("does not match"), std::string::npos) << reason;
    EXPECT_FALSE(OpenVerifiedFile(dir.path(), *manifest, "Resource/Other", reason));
    EXPECT_NE(reason.find("not listed"), std::string::npos) << reason;
}

// Writes `bytes` over the start of `file` in place: the same file (inode), other contents, as a
// writer with access to the medium can do at any moment.
void RewriteInPlace(const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string ReadAll(const platform::OpenFile& file) {
    std::string bytes(file.Size() + 1, '\0');
    std::size_t got = 0;
    std::string error;
    EXPECT_TRUE(file.ReadAt(
        0, std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()), got, error))
        << error;
    bytes.resize(got);
    return bytes;
}

TEST(SealedVerifiedCopy, HoldsTheCheckedBytesWhateverIsWrittenToTheMediumAndCannotChange) {
    const TestKey maker;
    TempDir dir;
    MakeDistribution(dir.path(), {.player = "1.004", .filler = 3 << 20});
    SignDistribution(dir.path(), maker.seed);
    const fs::path velmo = dir / "Resource/Velmo";
    // A medium that shows no execute right: the copy needs none.
    fs::permissions(velmo, fs::perms(0644));
    const std::string good = ReadFile(velmo);
    std::string reason;
    const auto manifest = VerifyDistribution(dir.path(), maker.publicKey, reason);
    ASSERT_TRUE(manifest) << reason;

    const auto copy = SealedVerifiedCopy(dir.path(), *manifest, "Resource/Velmo", reason);
    ASSERT_TRUE(copy) << reason;
    EXPECT_EQ(copy->Path(), velmo);
    const struct stat before = [&] {
        struct stat info {};
        ::stat(velmo.c_str(), &info);
        return info;
    }();
    RewriteInPlace(velmo,
                   "\x7f"
                   "ELF owned");
    struct stat after {};
    ASSERT_EQ(::stat(velmo.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadAll(*copy), good);
    // Sealed: neither this process nor anyone it hands the file to can change it.
    EXPECT_LT(::pwrite(copy->Descriptor(), "x", 1, 0), 0);
    EXPECT_NE(::ftruncate(copy->Descriptor(), 1), 0);
    EXPECT_LT(::pwrite(copy->Descriptor(), "x", 1, static_cast<off_t>(good.size())), 0);
    EXPECT_NE(::fcntl(copy->Descriptor(), F_ADD_SEALS, 0), 0);
    EXPECT_EQ(ReadAll(*copy), good);

    // Copied now, the rewritten file is refused; so are a grown one and an unlisted one.
    EXPECT_FALSE(SealedVerifiedCopy(dir.path(), *manifest, "Resource/Velmo", reason));
    EXPECT_NE(reason.find("does not match"), std::string::npos) << reason;
    WriteFile(velmo, good + "x");
    EXPECT_FALSE(SealedVerifiedCopy(dir.path(), *manifest, "Resource/Velmo", reason));
    EXPECT_NE(reason.find("(size)"), std::string::npos) << reason;
    EXPECT_FALSE(SealedVerifiedCopy(dir.path(), *manifest, "Resource/Other", reason));
    EXPECT_NE(reason.find("not listed"), std::string::npos) << reason;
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
