#pragma once
// Distributions made on the spot for tests: the three program files as stand-ins stamped with
// chosen versions, a help page, prompt files, and a manifest signed by a key of the test's own.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/Identities.h"
#include "common/Manifest.h"

namespace lumetra::test {

struct DistSpec {
    // "FileVersion" of each program file in ProgramFileNames order; empty: the file is absent.
    std::string tarvik = "1.002";
    std::string player = "1.003";
    std::string updater = "1.002";
    std::string helpName;  // e.g. "Help1.003.htm"; empty: no help page
    // Files of Resource/Sounds (path below it, content).
    std::vector<std::pair<std::string, std::string>> sounds;
    // Bytes of filler around each program file's stamp, so that copies take a while.
    std::size_t filler = 64;
    // Tells two builds of the same version apart.
    std::string build = "a";
};

// Writes the distribution below `root` (creating it).
void MakeDistribution(const std::filesystem::path& root, const DistSpec& spec);

// The table of the three program files below `root`, as GetInstallFileInfo fills it.
TFileAr ReadTable(const std::filesystem::path& root);

// A key pair of the test's own.
struct TestKey {
    SigningSeed seed = NewSigningSeed();
    PublicKey publicKey = PublicKeyOf(seed);
};

}  // namespace lumetra::test
