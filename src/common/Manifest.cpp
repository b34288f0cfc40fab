#include "common/Manifest.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/Identities.h"
#include "common/VersionBlock.h"
#include "common/VersionStamp.h"
#include "platform/files/OpenFile.h"

namespace lumetra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStampWord = "stamp";

void InitSodium() {
    if (sodium_init() < 0)
        throw std::runtime_error("the cryptography library cannot start");
}

bool ParseHexDigest(std::string_view hex, Sha256Digest& digest) {
    if (hex.size() != digest.size() * 2)
        return false;
    std::size_t length = 0;
    return sodium_hex2bin(digest.data(), digest.size(), hex.data(), hex.size(), nullptr, &length,
                          nullptr) == 0 &&
           length == digest.size();
}

bool ParseSize(std::string_view text, std::uint64_t& size) {
    if (text.empty() || text.size() > 19)
        return false;
    size = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// A path a manifest may hold: relative, '/' between non-empty names, never "." or "..", no
// control characters (a line break would end the line).
bool IsCleanPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    if (std::any_of(path.begin(), path.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, slash - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        start = slash + 1;
    }
    return true;
}

// Splits off the first blank-separated field of `rest`.
std::string_view TakeField(std::string_view& rest) {
    const std::size_t blank = rest.find(' ');
    const std::string_view field = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    return field;
}

std::string ReadWholeFile(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error(file.string() + ": cannot open");
    std::string bytes;
    bytes.resize(limit + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad())
        throw std::runtime_error(file.string() + ": cannot read");
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit)
        throw std::runtime_error(file.string() + ": too large");
    return bytes;
}

// Digest and size of a file as it is now.
Sha256Digest HashFile(const fs::path& file, std::uint64_t& size) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error(file.string() + ": cannot open");
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        hash.Add(std::span(reinterpret_cast<const unsigned char*>(buffer.data()), got));
    }
    if (in.bad())
        throw std::runtime_error(file.string() + ": cannot read");
    size = hash.Size();
    return hash.Finish();
}

// The "FileVersion" text of a stamped program file; empty when it has none.
std::string StampText(const fs::path& file) {
    const auto block = ReadVersionBlock(file);
    std::string value;
    if (!block || !FindVersionValue(*block, "FileVersion", value, true, KeyForm::Utf16))
        return {};
    return value;
}

std::span<const unsigned char> Bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

// ---- Sha256 ----

struct Sha256::State {
    crypto_hash_sha256_state state;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    InitSodium();
    crypto_hash_sha256_init(&state_->state);
}

Sha256::~Sha256() = default;

void Sha256::Add(std::span<const unsigned char> bytes) {
    crypto_hash_sha256_update(&state_->state, bytes.data(), bytes.size());
    size_ += bytes.size();
}

Sha256Digest Sha256::Finish() {
    Sha256Digest digest{};
    crypto_hash_sha256_final(&state_->state, digest.data());
    return digest;
}

std::string ToHex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

// ---- Manifest ----

Manifest::Manifest(std::vector<ManifestFile> files, std::vector<ManifestStamp> stamps)
    : files_(std::move(files)), stamps_(std::move(stamps)) {}

std::optional<Manifest> Manifest::Parse(std::string_view text, std::string& error) {
    const std::string_view whole = text;
    std::vector<ManifestFile> files;
    std::vector<ManifestStamp> stamps;
    std::set<std::string, std::less<>> seen;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            error = "the manifest's last line is not ended";
            return std::nullopt;
        }
        std::string_view rest = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++lineNumber;
        const std::string where = "manifest line " + std::to_string(lineNumber) + ": ";
        const std::string_view first = TakeField(rest);
        if (first == kStampWord) {
            ManifestStamp stamp;
            stamp.version = std::string(TakeField(rest));
            stamp.path = std::string(rest);
            long double value = 0;
            if (!ParseDecimal(stamp.version, value) || !IsCleanPath(stamp.path)) {
                error = where + "not a stamp";
                return std::nullopt;
            }
            stamps.push_back(std::move(stamp));
            continue;
        }
        if (!stamps.empty()) {
            error = where + "a file after the stamps";
            return std::nullopt;
        }
        ManifestFile file;
        if (!ParseHexDigest(first, file.sha256) || !ParseSize(TakeField(rest), file.size)) {
            error = where + "not a file line";
            return std::nullopt;
        }
        file.path = std::string(rest);
        if (!IsCleanPath(file.path)) {
            error = where + "not a clean relative path";
            return std::nullopt;
        }
        if (!seen.insert(file.path).second) {
            error = where + "listed twice: " + file.path;
            return std::nullopt;
        }
        files.push_back(std::move(file));
    }
    Manifest manifest(std::move(files), std::move(stamps));
    Sha256 digest;
    digest.Add(Bytes(whole));
    manifest.digest_ = ToHex(digest.Finish());
    return manifest;
}

std::string Manifest::Text() const {
    std::string text;
    for (const ManifestFile& file : files_) {
        text += ToHex(file.sha256) + ' ' + std::to_string(file.size) + ' ' + file.path + '\n';
    }
    for (const ManifestStamp& stamp : stamps_) {
        text += std::string(kStampWord) + ' ' + stamp.version + ' ' + stamp.path + '\n';
    }
    return text;
}

const ManifestFile* Manifest::Find(std::string_view relativePath) const {
    const auto found = std::find_if(files_.begin(), files_.end(), [&](const ManifestFile& file) {
        return file.path == relativePath;
    });
    return found == files_.end() ? nullptr : &*found;
}

const ManifestStamp* Manifest::FindStamp(std::string_view relativePath) const {
    const auto found = std::find_if(stamps_.begin(), stamps_.end(),
                                    [&](const ManifestStamp& s) { return s.path == relativePath; });
    return found == stamps_.end() ? nullptr : &*found;
}

long double Manifest::ListedVersion(std::string_view relativePath) const {
    const ManifestStamp* stamp = FindStamp(relativePath);
    long double version = 0;
    if (stamp == nullptr || !ParseDecimal(stamp->version, version))
        return 0;
    return version;
}

std::string RelativeManifestPath(const fs::path& root, const fs::path& file) {
    const fs::path relative = file.lexically_normal().lexically_relative(root.lexically_normal());
    const std::string text = relative.generic_string();
    if (relative.empty() || !IsCleanPath(text))
        return {};
    return text;
}

bool VerifySignature(std::span<const unsigned char> message, const Signature& signature,
                     const PublicKey& key) noexcept {
    if (sodium_init() < 0)
        return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

namespace {

// Reads the whole small file `relative` below `root`, no link followed, at most `limit` bytes.
bool ReadSmallFile(const fs::path& root, std::string_view relative, std::size_t limit,
                   std::string& bytes, std::string& reason) {
    std::optional<platform::OpenFile> file = platform::OpenFileBelow(root, relative, reason);
    if (!file)
        return false;
    if (file->Size() > limit) {
        reason = file->Path().string() + ": too large";
        return false;
    }
    // One byte more than the size it had when opened shows a file that grew since.
    bytes.resize(static_cast<std::size_t>(file->Size()) + 1);
    std::size_t done = 0;
    for (std::size_t got = 1; got > 0 && done < bytes.size(); done += got) {
        const auto into =
            std::span(reinterpret_cast<unsigned char*>(bytes.data()) + done, bytes.size() - done);
        if (!file->ReadAt(done, into, got, reason))
            return false;
    }
    bytes.resize(done);
    if (bytes.size() != file->Size()) {
        reason = file->Path().string() + ": changed while it was read";
        return false;
    }
    return true;
}

// Whether the open `file` holds exactly the bytes of its manifest `line`: its size is checked
// before anything is read, and nothing past the listed size (and one byte to see that the file
// ends there) is read. With `keep`, the bytes are kept there.
bool MatchesLine(const platform::OpenFile& file, const ManifestFile& line,
                 std::vector<unsigned char>* keep, std::string& reason) {
    if (file.Size() != line.size) {
        reason = "does not match the manifest (size): " + file.Path().string();
        return false;
    }
    Sha256 hash;
    const std::uint64_t limit = line.size + 1;
    std::vector<unsigned char> buffer(std::min<std::uint64_t>(limit, 1 << 20));
    std::uint64_t done = 0;
    while (done < limit) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - done));
        std::size_t got = 0;
        if (!file.ReadAt(done, std::span(buffer.data(), want), got, reason))
            return false;
        if (got == 0)
            break;
        hash.Add(std::span(buffer.data(), got));
        if (keep != nullptr)
            keep->insert(keep->end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
        done += got;
    }
    if (done != line.size || hash.Finish() != line.sha256) {
        reason = "does not match the manifest: " + file.Path().string();
        return false;
    }
    return true;
}

// The version a program file's bytes stamp, read as the settings program and the updater do.
long double StampOfBytes(std::span<const unsigned char> bytes) {
    const std::optional<BlockPlace> place = FindVersionBlock(bytes);
    if (!place || place->length < 2)
        return 0;
    return StampedVersion(bytes.subspan(place->offset, place->length),
                          StampReader::SettingsAndUpdater);
}

bool IsProgramFile(std::string_view path) {
    return std::find(ProgramFileNames.begin(), ProgramFileNames.end(), path) !=
           ProgramFileNames.end();
}

// The program files a distribution offers must all be listed, each with its stamp; a stamp
// belongs to a listed program file.
bool ListsEveryProgram(const fs::path& root, const Manifest& manifest, std::string& reason) {
    for (const std::string_view name : ProgramFileNames) {
        if (manifest.Find(name) == nullptr && platform::AnythingBelow(root, name)) {
            reason = "the manifest does not list the distribution's " + (root / name).string();
            return false;
        }
        if (manifest.Find(name) != nullptr && manifest.FindStamp(name) == nullptr) {
            reason = "the manifest has no stamp for " + (root / name).string();
            return false;
        }
    }
    for (const ManifestStamp& stamp : manifest.Stamps()) {
        if (!IsProgramFile(stamp.path) || manifest.Find(stamp.path) == nullptr) {
            reason = "the manifest stamps a file it does not list: " + stamp.path;
            return false;
        }
    }
    return true;
}

// Opens the file of `line` below `root`; null, with the reason, when it is missing or no plain
// file, or too large for the program file it is.
std::optional<platform::OpenFile> OpenListedFile(const fs::path& root, const Manifest& manifest,
                                                 const ManifestFile& line, std::string& reason) {
    std::optional<platform::OpenFile> file = platform::OpenFileBelow(root, line.path, reason);
    if (!file) {
        reason = "missing from the distribution: " + reason;
        return std::nullopt;
    }
    if (manifest.FindStamp(line.path) != nullptr && line.size > kMaxProgramFileSize) {
        reason = "too large for a program file: " + file->Path().string();
        return std::nullopt;
    }
    return file;
}

// Whether the open `file` holds the bytes of `line`, and for a program file the stamp the
// manifest gives it.
bool CheckListedFile(const platform::OpenFile& file, const Manifest& manifest,
                     const ManifestFile& line, std::string& reason) {
    const ManifestStamp* stamp = manifest.FindStamp(line.path);
    std::vector<unsigned char> bytes;
    if (!MatchesLine(file, line, stamp != nullptr ? &bytes : nullptr, reason))
        return false;
    if (stamp != nullptr) {
        long double listed = 0;
        ParseDecimal(stamp->version, listed);
        if (StampOfBytes(bytes) != listed) {
            reason = "stamp does not match the manifest: " + file.Path().string();
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Manifest> ReadSignedManifest(const fs::path& root, const PublicKey& key,
                                           std::string& reason) noexcept {
    try {
        std::string text;
        std::string signatureBytes;
        std::string why;
        if (!ReadSmallFile(root, kManifestPath, kMaxManifestSize, text, why) ||
            !ReadSmallFile(root, kManifestSignaturePath, 1024, signatureBytes, why)) {
            reason = "unsigned distribution: no manifest and signature in " + root.string() + " (" +
                     why + ")";
            return std::nullopt;
        }
        Signature signature{};
        if (signatureBytes.size() != signature.size()) {
            reason = "bad signature file " + (root / kManifestSignaturePath).string();
            return std::nullopt;
        }
        std::copy(signatureBytes.begin(), signatureBytes.end(), signature.begin());
        if (!VerifySignature(Bytes(text), signature, key)) {
            reason = "the manifest of " + root.string() + " is not signed by the maker";
            return std::nullopt;
        }
        std::string parseError;
        std::optional<Manifest> manifest = Manifest::Parse(text, parseError);
        if (!manifest) {
            reason = root.string() + ": " + parseError;
            return std::nullopt;
        }
        if (!ListsEveryProgram(root, *manifest, reason))
            return std::nullopt;
        return manifest;
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
        reason = "cannot read the manifest of " + root.string();
    }
    return std::nullopt;
}

std::optional<Manifest> VerifyDistribution(const fs::path& root, const PublicKey& key,
                                           std::string& reason, DistributionFault* fault) noexcept {
    DistributionFault kind = DistributionFault::Refused;
    const auto failed = [&]() -> std::optional<Manifest> {
        if (fault != nullptr)
            *fault = kind;
        return std::nullopt;
    };
    if (fault != nullptr)
        *fault = DistributionFault::None;
    try {
        std::optional<Manifest> manifest = ReadSignedManifest(root, key, reason);
        if (!manifest)
            return failed();
        // Every size before any digest: a distribution that cannot match costs no hashing. Each
        // file is opened again for its digest (a manifest may list more files than a process
        // may hold open), and its size is checked again on that open file.
        for (const bool hash : {false, true}) {
            for (const ManifestFile& file : manifest->Files()) {
                const std::optional<platform::OpenFile> open =
                    OpenListedFile(root, *manifest, file, reason);
                if (!open)
                    return failed();
                kind = DistributionFault::Changed;
                if (open->Size() != file.size) {
                    reason = "does not match the manifest (size): " + open->Path().string();
                    return failed();
                }
                if (hash && !CheckListedFile(*open, *manifest, file, reason))
                    return failed();
                kind = DistributionFault::Refused;
            }
        }
        return manifest;
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
        reason = "cannot check the distribution " + root.string();
    }
    return failed();
}

std::optional<platform::OpenFile> OpenVerifiedFile(const fs::path& root, const Manifest& manifest,
                                                   std::string_view relativePath,
                                                   std::string& reason) noexcept {
    try {
        const ManifestFile* line = manifest.Find(relativePath);
        if (line == nullptr) {
            reason = "not listed in the manifest: " + (root / relativePath).string();
            return std::nullopt;
        }
        std::optional<platform::OpenFile> file =
            platform::OpenFileBelow(root, relativePath, reason);
        if (!file || !MatchesLine(*file, *line, nullptr, reason))
            return std::nullopt;
        return file;
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
        reason = "cannot check " + (root / relativePath).string();
    }
    return std::nullopt;
}

std::optional<platform::OpenFile> SealedVerifiedCopy(const fs::path& root, const Manifest& manifest,
                                                     std::string_view relativePath,
                                                     std::string& reason) noexcept {
    try {
        const ManifestFile* line = manifest.Find(relativePath);
        if (line == nullptr) {
            reason = "not listed in the manifest: " + (root / relativePath).string();
            return std::nullopt;
        }
        // The copy lives in memory: no more than a program file can be.
        if (line->size > kMaxProgramFileSize) {
            reason = "too large for a program file: " + (root / relativePath).string();
            return std::nullopt;
        }
        const std::optional<platform::OpenFile> file =
            platform::OpenFileBelow(root, relativePath, reason);
        if (!file)
            return std::nullopt;
        if (file->Size() != line->size) {
            reason = "does not match the manifest (size): " + file->Path().string();
            return std::nullopt;
        }
        // One byte more than listed shows a file that grew; the copy is what gets checked.
        std::optional<platform::OpenFile> copy =
            platform::SealedMemoryCopy(*file, line->size + 1, reason);
        if (!copy || !MatchesLine(*copy, *line, nullptr, reason))
            return std::nullopt;
        return copy;
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
        reason = "cannot check " + (root / relativePath).string();
    }
    return std::nullopt;
}

// ---- Making and signing ----

SigningSeed NewSigningSeed() {
    InitSodium();
    SigningSeed seed{};
    randombytes_buf(seed.data(), seed.size());
    return seed;
}

PublicKey PublicKeyOf(const SigningSeed& seed) {
    InitSodium();
    PublicKey publicKey{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(publicKey.data(), secret.data(), seed.data());
    sodium_memzero(secret.data(), secret.size());
    return publicKey;
}

Signature Sign(std::span<const unsigned char> message, const SigningSeed& seed) {
    InitSodium();
    PublicKey publicKey{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(publicKey.data(), secret.data(), seed.data());
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    sodium_memzero(secret.data(), secret.size());
    return signature;
}

Manifest MakeManifest(const fs::path& root) {
    std::vector<ManifestFile> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (!it->is_regular_file())
            continue;
        ManifestFile file;
        file.path = RelativeManifestPath(root, it->path());
        if (file.path.empty())
            throw std::runtime_error(it->path().string() + ": cannot be listed in a manifest");
        if (file.path == kManifestPath || file.path == kManifestSignaturePath)
            continue;
        file.sha256 = HashFile(it->path(), file.size);
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(),
              [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
    std::vector<ManifestStamp> stamps;
    for (const std::string_view name : ProgramFileNames) {
        std::error_code error;
        if (!fs::is_regular_file(root / name, error))
            continue;
        std::string version = StampText(root / name);
        if (version.empty())
            throw std::runtime_error((root / name).string() + ": not stamped");
        stamps.push_back({std::move(version), std::string(name)});
    }
    return Manifest(std::move(files), std::move(stamps));
}

void SignDistribution(const fs::path& root, const SigningSeed& seed) {
    const std::string text = MakeManifest(root).Text();
    const Signature signature = Sign(Bytes(text), seed);
    const auto write = [](const fs::path& file, std::string_view bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            throw std::runtime_error(file.string() + ": cannot write");
    };
    fs::create_directories(root / ResourceFolderName);
    write(root / kManifestPath, text);
    write(root / kManifestSignaturePath,
          std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

SigningSeed ReadSigningSeed(const fs::path& file) {
    std::string text = ReadWholeFile(file, 256);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    SigningSeed seed{};
    std::size_t length = 0;
    if (text.size() != seed.size() * 2 ||
        sodium_hex2bin(seed.data(), seed.size(), text.data(), text.size(), nullptr, &length,
                       nullptr) != 0 ||
        length != seed.size()) {
        throw std::runtime_error(file.string() + ": not a signing key");
    }
    return seed;
}

void WriteSigningSeed(const fs::path& file, const SigningSeed& seed) {
    std::error_code error;
    if (fs::exists(file, error))
        throw std::runtime_error(file.string() + ": a key is already there");
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    {
        std::ofstream create(file, std::ios::binary);
        if (!create)
            throw std::runtime_error(file.string() + ": cannot write");
    }
    // Readable by its owner only, before the secret goes in.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << ToHex(seed) << '\n';
    out.close();
    if (!out)
        throw std::runtime_error(file.string() + ": cannot write");
}

}  // namespace lumetra
