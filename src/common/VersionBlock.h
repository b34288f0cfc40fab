#pragma once
// The version block of a program file: a genuine VS_VERSIONINFO structure (fixed file info,
// string table "041904E3" of UTF-16 texts, translation Russian / code page 1251), the same bytes
// a Windows resource compiler lays down. The build embeds one in each of our executables; the
// stamp reader finds it in any file (ELF, PE or anything else) by its signature.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/VersionStamp.h"

namespace lumetra {

using RawVersionBlock = std::vector<unsigned char>;

// The texts of a stamp (UTF-8; stored as UTF-16). Company, product, product version, web site
// and mail default to those every program of ours carries.
struct StampFields {
    std::string companyName{kStampCompanyName};
    std::string fileDescription;
    std::string fileVersion;
    std::string originalFilename;
    std::string productName{kStampProductName};
    std::string productVersion = "1.0";
    std::string companyWebSite = "https://quandrel.example/lumetra";
    std::string companyMail = "lumetra@quandrel.example";
};

// A complete VS_VERSIONINFO block for `fields`: file and product version 1.0.0.0 in the fixed
// part, the standard string keys (those without a field present and empty) followed by
// "CompanyWebSite" and "CompanyMail". Empty when the texts do not fit a block (64 KiB).
RawVersionBlock BuildVersionBlock(const StampFields& fields);

// Writes a program file stamped with `fields`: `filler`, the version block, `filler` again.
// Returns false (and traces why) when the block cannot be built or the file cannot be written.
bool WriteStampedFile(const std::filesystem::path& file, const StampFields& fields,
                      std::string_view filler =
                          "\x7f"
                          "ELF stand-in for a program file\n");

// Where the first valid version block starts in `bytes`, and its length as its header says,
// bounded by the end of `bytes`. A block is recognised by the UTF-16 key "VS_VERSION_INFO" after
// its three header words; a header that cannot be a version block's is passed over.
struct BlockPlace {
    std::size_t offset = 0;
    std::size_t length = 0;
};
std::optional<BlockPlace> FindVersionBlock(std::span<const unsigned char> bytes);

// The largest file the stamp reader scans: well above any program of ours.
inline constexpr std::uintmax_t kMaxProgramFileSize = std::uintmax_t{64} << 20;  // 64 MiB

// The first version block of `file`, read without loading the whole file. Nothing for a file
// without one, one larger than kMaxProgramFileSize (not read at all), or one that cannot be read
// (each traced).
std::optional<RawVersionBlock> ReadVersionBlock(const std::filesystem::path& file);

// Changes the "FileVersion" text inside the version block of the program file `file` to
// `version`, in place; the new text must have as many characters as the old one (a test build
// "1.003" becomes "1.004"), so that the block keeps its layout and the program still runs.
// False, with the reason in `error`, when the file has no such stamp or the lengths differ.
bool RestampFileVersion(const std::filesystem::path& file, std::string_view version,
                        std::string& error);

}  // namespace lumetra
