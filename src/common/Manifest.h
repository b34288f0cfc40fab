#pragma once
// The signed list of a distribution's files. A distribution carries Resource/Manifest, one line
// per file (its SHA-256 in hex, its size in bytes, its path relative to the distribution's root
// with '/'), then one line per program file with its version stamp; and Resource/Manifest.sig,
// a detached Ed25519 signature over the manifest's bytes by the maker's key. Code from a disc is
// started, and files from a disc are copied into the installation, only when the signature holds
// and the files match their lines.
//
//   <64 hex digits> <size> <path>
//   stamp <version> <path>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/OpenFile.h"

namespace lumetra {

// Where a distribution keeps its manifest and signature, relative to its root.
inline constexpr std::string_view kManifestPath = "Resource/Manifest";
inline constexpr std::string_view kManifestSignaturePath = "Resource/Manifest.sig";
// The largest manifest read: far above any distribution's.
inline constexpr std::size_t kMaxManifestSize = std::size_t{1} << 20;

using PublicKey = std::array<unsigned char, 32>;
using SigningSeed = std::array<unsigned char, 32>;  // the secret from which a key pair follows
using Signature = std::array<unsigned char, 64>;
using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 over bytes given in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Add(std::span<const unsigned char> bytes);
    std::uint64_t Size() const { return size_; }
    // The digest of everything added; the object is used up.
    Sha256Digest Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint64_t size_ = 0;
};

std::string ToHex(std::span<const unsigned char> bytes);

struct ManifestFile {
    Sha256Digest sha256{};
    std::uint64_t size = 0;
    std::string path;  // relative to the distribution's root, '/' between folders
};

struct ManifestStamp {
    std::string version;  // the "FileVersion" text, e.g. "1.003"
    std::string path;
};

class Manifest {
  public:
    Manifest() = default;
    Manifest(std::vector<ManifestFile> files, std::vector<ManifestStamp> stamps);

    // Reads the text form; null, with the reason in `error`, for anything malformed (a bad line,
    // a path that climbs out of the root or is absolute, a path listed twice). The manifest keeps
    // the digest of `text`, which names this distribution.
    static std::optional<Manifest> Parse(std::string_view text, std::string& error);
    // The text form, as Parse reads it.
    std::string Text() const;

    const std::vector<ManifestFile>& Files() const { return files_; }
    // The SHA-256 of the text it was read from, in hex (empty for one made, not read).
    const std::string& Digest() const { return digest_; }
    const std::vector<ManifestStamp>& Stamps() const { return stamps_; }
    // The line of `relativePath` (exactly as written, '/' between folders); null when unlisted.
    const ManifestFile* Find(std::string_view relativePath) const;
    // The stamp line of `relativePath`; null when there is none.
    const ManifestStamp* FindStamp(std::string_view relativePath) const;
    // The version the stamp line of `relativePath` gives; 0 when there is none.
    long double ListedVersion(std::string_view relativePath) const;

  private:
    std::vector<ManifestFile> files_;
    std::vector<ManifestStamp> stamps_;
    std::string digest_;
};

// `file`'s path relative to `root` with '/', or empty when it does not lie below `root`.
std::string RelativeManifestPath(const std::filesystem::path& root,
                                 const std::filesystem::path& file);

// Whether `signature` is the signature of `message` by the owner of `key`.
bool VerifySignature(std::span<const unsigned char> message, const Signature& signature,
                     const PublicKey& key) noexcept;

// Why a distribution did not check out.
enum class DistributionFault {
    None,
    // No signed manifest of the maker where the distribution should be, a file it lists missing
    // or unreadable, a program it does not list: the same disc would be found so again.
    Refused,
    // A file did not hold the bytes of its line (size, digest, stamp) or changed while it was
    // read: the medium is being written to, or was changed since the last look.
    Changed,
};

// The manifest of the distribution below `root`, when it is signed by `key` and lists every
// program file the distribution holds, each with a stamp line: the cheap part of
// VerifyDistribution, which hashes no file. Null, with the reason, otherwise. Never throws.
std::optional<Manifest> ReadSignedManifest(const std::filesystem::path& root, const PublicKey& key,
                                           std::string& reason) noexcept;

// Checks the distribution below `root`: its manifest is signed by `key`; it lists every program
// file the distribution holds, each with a stamp line; every file it lists is there with the
// listed size and digest, and every stamp line agrees with the stamp in the bytes hashed. Files
// are opened without following links below `root` and never read past their listed size (a
// size that differs is refused before any byte is read). Returns the manifest; null, with the
// reason in `reason`, when anything fails (a missing or unsigned manifest counts as no
// distribution). Never throws.
// The cheap facts are looked at first: the signature over the manifest, then the sizes of all
// listed files, and only then is any file hashed. With `fault`, the kind of failure is put there.
std::optional<Manifest> VerifyDistribution(const std::filesystem::path& root, const PublicKey& key,
                                           std::string& reason,
                                           DistributionFault* fault = nullptr) noexcept;

// Opens the file `relativePath` of a verified distribution once, as VerifyDistribution does, and
// checks that it holds exactly the bytes of its line in `manifest`; returns that open file, so
// that what is used afterwards is what was checked. Null, with the reason, otherwise.
std::optional<platform::OpenFile> OpenVerifiedFile(const std::filesystem::path& root,
                                                   const Manifest& manifest,
                                                   std::string_view relativePath,
                                                   std::string& reason) noexcept;

// Copies the file `relativePath` of a verified distribution into a sealed memory file
// (platform::SealedMemoryCopy) and checks that the copy holds exactly the bytes of its line in
// `manifest`: what is checked is the copy, and the copy can no longer change, so starting it runs
// the checked bytes whatever is written to the medium meanwhile. Null, with the reason,
// otherwise.
std::optional<platform::OpenFile> SealedVerifiedCopy(const std::filesystem::path& root,
                                                     const Manifest& manifest,
                                                     std::string_view relativePath,
                                                     std::string& reason) noexcept;

// ---- Making and signing (the build's tool and the tests) ----

// A fresh random seed.
SigningSeed NewSigningSeed();
PublicKey PublicKeyOf(const SigningSeed& seed);
Signature Sign(std::span<const unsigned char> message, const SigningSeed& seed);

// Lists every file below `root` other than the manifest and its signature, with the stamps of
// the three program files that are there. Throws std::runtime_error when a file cannot be read
// or a path cannot be written in a manifest.
Manifest MakeManifest(const std::filesystem::path& root);

// Writes the manifest of `root` and its signature by `seed` into the distribution. Throws
// std::runtime_error on failure.
void SignDistribution(const std::filesystem::path& root, const SigningSeed& seed);

// A seed kept as a file: 64 hex digits and a newline, readable by its owner only.
SigningSeed ReadSigningSeed(const std::filesystem::path& file);  // throws std::runtime_error
void WriteSigningSeed(const std::filesystem::path& file, const SigningSeed& seed);  // throws

}  // namespace lumetra
