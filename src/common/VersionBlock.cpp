#include "common/VersionBlock.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace lumetra {
namespace {

constexpr std::string_view kBlockKey = "VS_VERSION_INFO";
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::uint16_t kFixedInfoSize = 52;
constexpr std::uint16_t kTypeBinary = 0;
constexpr std::uint16_t kTypeText = 1;
constexpr std::size_t kHeaderSize = 6;                        // three WORDs
constexpr std::size_t kKeySize = (kBlockKey.size() + 1) * 2;  // UTF-16 with NUL
constexpr std::size_t kFixedInfoOffset = (kHeaderSize + kKeySize + 3) & ~std::size_t{3};
constexpr std::size_t kMaxBlockSize = 0xFFFF;  // wLength is a WORD

// ---- Building -------------------------------------------------------------------------------

// Decodes the UTF-8 character at text[at] into `code`; returns its length in bytes, or 0 for a
// malformed, overlong or surrogate sequence.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& code) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + k) & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return (code < least || surrogate || code > 0x10FFFF) ? 0 : length;
}

// A malformed byte becomes U+FFFD, so that a bad text still gives a well-formed block.
std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(text, at, code);
        if (length == 0) {
            out += u'\uFFFD';
            ++at;
        } else if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        at += length;
    }
    return out;
}

// Lays down the nodes of a version block: each node is wLength, wValueLength, wType, a UTF-16
// key, padding to a DWORD boundary of the block, its value and its children, each child again
// starting on a DWORD boundary. A node's length covers it up to its last byte, without the
// padding that may follow.
class BlockWriter {
  public:
    std::size_t BeginNode(std::uint16_t valueLength, std::uint16_t type, std::string_view key) {
        Align();
        const std::size_t start = bytes_.size();
        Word(0);  // wLength, set by EndNode
        Word(valueLength);
        Word(type);
        for (char c : key) Word(static_cast<unsigned char>(c));  // keys are ASCII
        Word(0);
        Align();
        return start;
    }

    void EndNode(std::size_t start) {
        const std::size_t length = bytes_.size() - start;
        if (length > kMaxBlockSize)
            tooLong_ = true;
        bytes_[start] = static_cast<unsigned char>(length & 0xFF);
        bytes_[start + 1] = static_cast<unsigned char>((length >> 8) & 0xFF);
    }

    void Word(std::uint16_t value) {
        bytes_.push_back(static_cast<unsigned char>(value & 0xFF));
        bytes_.push_back(static_cast<unsigned char>(value >> 8));
    }

    void Dword(std::uint32_t value) {
        Word(static_cast<std::uint16_t>(value & 0xFFFF));
        Word(static_cast<std::uint16_t>(value >> 16));
    }

    void Align() {
        while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    }

    bool TooLong() const { return tooLong_; }
    RawVersionBlock Take() { return std::move(bytes_); }

  private:
    RawVersionBlock bytes_;
    bool tooLong_ = false;
};

void WriteFixedFileInfo(BlockWriter& out) {
    constexpr std::uint32_t kVersion1000High = 0x00010000;  // 1.0 (.0.0 in the low DWORD)
    out.Dword(kFixedInfoSignature);
    out.Dword(0x00010000);  // structure version 1.0
    out.Dword(kVersion1000High);
    out.Dword(0);
    out.Dword(kVersion1000High);
    out.Dword(0);
    out.Dword(0x3F);  // VS_FFI_FILEFLAGSMASK
    out.Dword(0);     // no flags
    out.Dword(0x4);   // VOS__WINDOWS32
    out.Dword(0x1);   // VFT_APP
    out.Dword(0);     // no subtype
    out.Dword(0);     // no file date
    out.Dword(0);
}

void WriteString(BlockWriter& out, std::string_view key, std::string_view value) {
    const std::u16string text = Utf8ToUtf16(value);
    // The value length of a text counts its UTF-16 units with the terminating NUL.
    const std::size_t units = std::min(text.size() + 1, kMaxBlockSize);
    const std::size_t node = out.BeginNode(static_cast<std::uint16_t>(units), kTypeText, key);
    for (char16_t unit : text) out.Word(unit);
    out.Word(0);
    out.EndNode(node);
}

// ---- Finding --------------------------------------------------------------------------------

std::uint16_t Word(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t Dword(std::span<const unsigned char> bytes, std::size_t at) {
    return Word(bytes, at) | (static_cast<std::uint32_t>(Word(bytes, at + 2)) << 16);
}

// The UTF-16 key with its NUL, made at run time: a wide literal in our own program would be a
// second, false signature in the very files we stamp.
std::string BlockKeyPattern() {
    std::string pattern;
    for (char c : kBlockKey) {
        pattern += c;
        pattern += '\0';
    }
    pattern.append(2, '\0');
    return pattern;
}

// The length of the version block that starts `bytes` (its key already matched), bounded by the
// end of `bytes`; nothing when the header cannot be a version block's (a stray copy of the key).
std::optional<std::size_t> BlockLength(std::span<const unsigned char> bytes) {
    if (bytes.size() < kHeaderSize + kKeySize)
        return std::nullopt;
    const std::size_t length = std::min<std::size_t>(Word(bytes, 0), bytes.size());
    const std::uint16_t valueLength = Word(bytes, 2);
    const std::uint16_t type = Word(bytes, 4);
    if (length < kHeaderSize + kKeySize)
        return std::nullopt;
    if (type != kTypeBinary && type != kTypeText)
        return std::nullopt;
    if (valueLength == kFixedInfoSize) {
        if (length < kFixedInfoOffset + kFixedInfoSize)
            return std::nullopt;
        if (Dword(bytes, kFixedInfoOffset) != kFixedInfoSignature)
            return std::nullopt;
    } else if (valueLength != 0) {
        return std::nullopt;
    }
    return length;
}

std::span<const unsigned char> AsBytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Reads `count` bytes at `offset`; false when the file gives fewer.
bool ReadAt(std::ifstream& in, std::uintmax_t offset, std::size_t count, std::string& out) {
    out.resize(count);
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(count));
    return in.gcount() == static_cast<std::streamsize>(count);
}

}  // namespace

RawVersionBlock BuildVersionBlock(const StampFields& fields) {
    const std::pair<std::string_view, std::string_view> strings[] = {
        {"CompanyName", fields.companyName},
        {"FileDescription", fields.fileDescription},
        {"FileVersion", fields.fileVersion},
        {"InternalName", {}},
        {"LegalCopyright", {}},
        {"LegalTrademarks", {}},
        {"OriginalFilename", fields.originalFilename},
        {"ProductName", fields.productName},
        {"ProductVersion", fields.productVersion},
        {"Comments", {}},
        {"PrivateBuild", {}},
        {"SpecialBuild", {}},
        {"CompanyWebSite", fields.companyWebSite},
        {"CompanyMail", fields.companyMail},
    };

    BlockWriter out;
    const std::size_t root = out.BeginNode(kFixedInfoSize, kTypeBinary, kBlockKey);
    WriteFixedFileInfo(out);

    const std::size_t stringInfo = out.BeginNode(0, kTypeText, "StringFileInfo");
    const std::size_t table = out.BeginNode(0, kTypeText, "041904E3");
    for (const auto& [key, value] : strings) WriteString(out, key, value);
    out.EndNode(table);
    out.EndNode(stringInfo);

    const std::size_t varInfo = out.BeginNode(0, kTypeText, "VarFileInfo");
    const std::size_t translation = out.BeginNode(4, kTypeBinary, "Translation");
    out.Word(0x0419);  // Russian
    out.Word(1251);    // Windows-1251
    out.EndNode(translation);
    out.EndNode(varInfo);
    out.EndNode(root);

    if (out.TooLong()) {
        platform::Trace("stamp", "texts too long for a version block");
        return {};
    }
    return out.Take();
}

bool WriteStampedFile(const fs::path& file, const StampFields& fields, std::string_view filler) {
    const RawVersionBlock block = BuildVersionBlock(fields);
    if (block.empty())
        return false;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
    out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    out.close();
    if (!out) {
        platform::Trace("stamp", "cannot write " + file.string());
        return false;
    }
    return true;
}

std::optional<BlockPlace> FindVersionBlock(std::span<const unsigned char> bytes) {
    const std::string pattern = BlockKeyPattern();
    const auto key = AsBytes(pattern);
    const std::boyer_moore_horspool_searcher searcher(key.begin(), key.end());
    for (auto from = bytes.begin();;) {
        const auto hit = std::search(from, bytes.end(), searcher);
        if (hit == bytes.end())
            return std::nullopt;
        const auto at = static_cast<std::size_t>(hit - bytes.begin());
        if (at >= kHeaderSize) {
            if (auto length = BlockLength(bytes.subspan(at - kHeaderSize))) {
                return BlockPlace{at - kHeaderSize, *length};
            }
        }
        from = hit + 1;
    }
}

std::optional<RawVersionBlock> ReadVersionBlock(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t fileSize = fs::file_size(file, error);
    if (!error && fileSize > kMaxProgramFileSize) {
        // Our programs are a few megabytes; a file this large is none of them, and scanning it
        // would hold up the caller (the player's GUI thread) for as long as it takes to read.
        platform::Trace("stamp", "too large for a program file, not scanned: " + file.string());
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (error || !in) {
        platform::Trace("stamp", "cannot read " + file.string());
        return std::nullopt;
    }

    // The key is searched chunk by chunk; each chunk starts with the last bytes of the one before,
    // so that a key across a chunk boundary is still seen.
    constexpr std::size_t kChunkSize = 1 << 20;
    const std::string pattern = BlockKeyPattern();
    const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
    std::string chunk;
    std::string candidate;
    for (std::uintmax_t chunkStart = 0; chunkStart < fileSize;) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uintmax_t>(kChunkSize, fileSize - chunkStart));
        if (!ReadAt(in, chunkStart, count, chunk)) {
            platform::Trace("stamp", "cannot read " + file.string());
            return std::nullopt;
        }
        for (auto from = chunk.begin();;) {
            const auto hit = std::search(from, chunk.end(), searcher);
            if (hit == chunk.end())
                break;
            const std::uintmax_t keyAt =
                chunkStart + static_cast<std::uintmax_t>(hit - chunk.begin());
            if (keyAt >= kHeaderSize) {
                const std::uintmax_t start = keyAt - kHeaderSize;
                const auto available = static_cast<std::size_t>(
                    std::min<std::uintmax_t>(kMaxBlockSize, fileSize - start));
                if (!ReadAt(in, start, available, candidate)) {
                    platform::Trace("stamp", "cannot read " + file.string());
                    return std::nullopt;
                }
                if (auto length = BlockLength(AsBytes(candidate))) {
                    const auto bytes = AsBytes(candidate).first(*length);
                    return RawVersionBlock(bytes.begin(), bytes.end());
                }
            }
            from = hit + 1;
        }
        if (chunkStart + count >= fileSize)
            break;
        chunkStart += count - (pattern.size() - 1);
    }
    return std::nullopt;
}

bool RestampFileVersion(const fs::path& file, std::string_view version, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes;
    if (in)
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || bytes.empty()) {
        error = file.string() + ": cannot read";
        return false;
    }
    in.close();
    const std::optional<BlockPlace> place = FindVersionBlock(bytes);
    if (!place) {
        error = file.string() + ": no version block";
        return false;
    }
    // The key as UTF-16 with its terminating NUL unit, then padding, then the value.
    std::vector<unsigned char> key;
    for (const char c : std::string_view("FileVersion")) {
        key.push_back(static_cast<unsigned char>(c));
        key.push_back(0);
    }
    key.insert(key.end(), {0, 0});
    const auto blockBegin = bytes.begin() + static_cast<std::ptrdiff_t>(place->offset);
    const auto blockEnd = blockBegin + static_cast<std::ptrdiff_t>(place->length);
    auto at = std::search(blockBegin, blockEnd, key.begin(), key.end());
    if (at == blockEnd) {
        error = file.string() + ": no FileVersion in its stamp";
        return false;
    }
    at += static_cast<std::ptrdiff_t>(key.size());
    while (at + 1 < blockEnd && at[0] == 0 && at[1] == 0) at += 2;
    auto end = at;
    while (end + 1 < blockEnd && (end[0] != 0 || end[1] != 0)) end += 2;
    if (static_cast<std::size_t>(end - at) != version.size() * 2) {
        error = file.string() + ": the new FileVersion must be as long as the old one";
        return false;
    }
    for (const char c : version) {
        *at++ = static_cast<unsigned char>(c);
        *at++ = 0;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        error = file.string() + ": cannot write";
        return false;
    }
    return true;
}

}  // namespace lumetra
