#include "Distribution.h"

#include "TestSandbox.h"
#include "common/VersionBlock.h"

namespace lumetra::test {

namespace fs = std::filesystem;

void MakeDistribution(const fs::path& root, const DistSpec& spec) {
    fs::create_directories(root / ResourceFolderName);
    const std::string versions[] = {spec.tarvik, spec.player, spec.updater};
    for (std::size_t i = 0; i < ProgramFileNames.size(); ++i) {
        if (versions[i].empty())
            continue;
        StampFields fields;
        fields.fileVersion = versions[i];
        fields.originalFilename = fs::path(ProgramFileNames[i]).filename().string();
        std::string filler =
            "\x7f"
            "ELF " +
            fields.originalFilename + " " + versions[i] + " " + spec.build + "\n";
        filler.resize(std::max(filler.size(), spec.filler), static_cast<char>('a' + i));
        const fs::path file = root / ProgramFileNames[i];
        if (!WriteStampedFile(file, fields, filler))
            throw std::runtime_error("cannot write " + file.string());
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    if (!spec.helpName.empty())
        WriteFile(root / spec.helpName, "<html lang=\"ru\">" + spec.helpName + spec.build);
    for (const auto& [name, content] : spec.sounds)
        WriteFile(root / ResourceFolderName / SoundsFolderName / name, content);
}

TFileAr ReadTable(const fs::path& root) {
    TFileAr table;
    for (std::size_t i = 0; i < ProgramFileNames.size(); ++i)
        GetInstallFileInfo(root / ProgramFileNames[i], table, i);
    return table;
}

}  // namespace lumetra::test
