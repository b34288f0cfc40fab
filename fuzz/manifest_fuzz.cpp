// libFuzzer target for the manifest reader and the distribution verifier.
//
// Every input is read as a manifest (and what is read is written and read again: the two must
// agree); then it is signed with a key of the fuzzer's own and put into a distribution whose
// files include the hostile kinds a disc may hold (a link to /proc/self/pagemap, a FIFO, a
// folder where a file is listed, stamped program files), and the distribution is verified and
// its files opened as the player opens its updater. Nothing may crash, hang or read without end.
//
// Built only with -DLUMETRA_FUZZ=ON and clang (see the README); never part of the test run.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "common/Identities.h"
#include "common/Manifest.h"
#include "common/VersionBlock.h"

namespace fs = std::filesystem;
using namespace lumetra;

namespace {

void Write(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

SigningSeed FixedSeed() {
    SigningSeed seed{};
    seed.fill(0x42);
    return seed;
}

// The distribution the inputs are signed into, made once per process.
struct Fixture {
    fs::path root;
    PublicKey key = PublicKeyOf(FixedSeed());

    Fixture() {
        char pattern[] = "/tmp/lumetra-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        root = pattern;
        fs::create_directories(root / "Resource/Sounds/Folder.mp3");
        StampFields fields;
        fields.fileVersion = "1.002";
        fields.originalFilename = "Tarvik";
        WriteStampedFile(root / "Tarvik", fields);
        fields.fileVersion = "1.003";
        fields.originalFilename = "Lumetra";
        WriteStampedFile(root / "Resource/Lumetra", fields);
        fs::create_symlink("/proc/self/pagemap", root / "Resource/Velmo");
        Write(root / "Help1.003.htm", "<html>help</html>");
        Write(root / "Resource/Sounds/Stop.mp3", "stop");
        ::mkfifo((root / "Resource/Sounds/Fifo.mp3").c_str(), 0644);
    }

    ~Fixture() {
        std::error_code error;
        fs::remove_all(root, error);
    }

    // A manifest that matches the regular files, as a starting point for the fuzzer.
    std::string Seed() const {
        std::string text;
        for (const char* name :
             {"Help1.003.htm", "Resource/Lumetra", "Resource/Sounds/Stop.mp3", "Tarvik"}) {
            std::ifstream in(root / name, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            Sha256 hash;
            hash.Add(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
            text += ToHex(hash.Finish()) + " " + std::to_string(bytes.size()) + " " + name + "\n";
        }
        return text + "stamp 1.003 Resource/Lumetra\nstamp 1.002 Tarvik\n";
    }

    void SignAs(std::string_view text) const {
        const auto bytes =
            std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        const Signature signature = Sign(bytes, FixedSeed());
        Write(root / kManifestPath, text);
        Write(root / kManifestSignaturePath,
              std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // An empty corpus folder given on the command line gets the matching manifest as its seed.
    for (int i = 1; i < *argc; ++i) {
        const std::string_view arg = (*argv)[i];
        std::error_code error;
        if (!arg.starts_with('-') && fs::is_directory(arg, error) && fs::is_empty(arg, error)) {
            Write(fs::path(arg) / "seed-manifest", TheFixture().Seed());
            break;
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto parsed = Manifest::Parse(text, error);
    if (!parsed)
        return 0;  // the verifier refuses it the same way, after the signature
    const std::string written = parsed->Text();
    const auto again = Manifest::Parse(written, error);
    if (!again || again->Text() != written)
        std::abort();
    if (size > kMaxManifestSize + 16)
        return 0;
    const Fixture& fixture = TheFixture();
    fixture.SignAs(text);
    std::string reason;
    if (const auto manifest = VerifyDistribution(fixture.root, fixture.key, reason)) {
        for (const ManifestFile& file : manifest->Files()) {
            const auto opened = OpenVerifiedFile(fixture.root, *manifest, file.path, reason);
            if (!opened || opened->Size() != file.size)
                std::abort();
        }
    }
    return 0;
}
