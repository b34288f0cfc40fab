// The engine's self-upgrade: weighing a distribution found on the disc against the installation,
// and handing over to the disc's updater. Code from a disc runs only when its distribution is
// signed by the maker and untouched.

#include <exception>
#include <optional>
#include <system_error>

#include "common/Manifest.h"
#include "common/VersionStamp.h"
#include "platform/trace/Trace.h"
#include "player/logic/MainMedi.h"

namespace lumetra::player {

namespace fs = std::filesystem;
using platform::Trace;

void TMainMedi::ReadFileInfo(const std::string& Path, TFileAr& Table, std::size_t I) {
    if (I >= Table.size())
        return;
    TMyFileInfo& entry = Table[I];
    entry.FileName = Path;
    std::error_code error;
    entry.Exists = !Path.empty() && fs::is_regular_file(Path, error);
    entry.Version = entry.Exists ? ProductFileVersion(Path, StampReader::Player) : 0;
    if (!(entry.Version > 0))
        entry.Exists = false;
}

void TMainMedi::ReadInstalledInfo() {
    for (std::size_t i = 0; i < ProgramFileNames.size(); ++i) {
        const std::string path = unit_.InstallDir.empty()
                                     ? std::string()
                                     : (unit_.InstallDir / ProgramFileNames[i]).string();
        ReadFileInfo(path, InstalledFiles, i);
    }
}

std::optional<Manifest> TMainMedi::CheckedDistribution(const fs::path& Root) {
    std::string reason;
    std::optional<Manifest> manifest = VerifyDistribution(Root, unit_.DistributionKey, reason);
    if (!manifest)
        Trace("upgrade", "no distribution: " + reason);
    return manifest;
}

bool TMainMedi::DiscHasNewer(const std::string& Root) {
    const std::optional<Manifest> manifest = CheckedDistribution(Root);
    if (!manifest)
        return false;
    // The versions are those the verified manifest lists (and that its files were found to
    // carry): nothing on the disc is read again by its path.
    for (std::size_t i = 0; i < ProgramFileNames.size(); ++i) {
        TMyFileInfo& entry = DiscFiles[i];
        entry.FileName = (fs::path(Root) / ProgramFileNames[i]).string();
        entry.Version = manifest->ListedVersion(ProgramFileNames[i]);
        entry.Exists = entry.Version > 0;
    }
    bool newer = false;
    for (std::size_t i = 0; i < DiscFiles.size(); ++i) {
        if (DiscFiles[i].Exists &&
            (!InstalledFiles[i].Exists || InstalledFiles[i].Version < DiscFiles[i].Version)) {
            newer = true;
        }
    }
    const TMyFileInfo& updater = DiscFiles[UpdaterFileIndex];
    if (updater.Exists && updater.Version > 0 && !IsSameFolder(Root, unit_.InstallDir))
        UpdaterPath = updater.FileName.string();
    if (newer && !unit_.FailedDistribution.empty() &&
        unit_.FailedDistribution == manifest->Digest()) {
        // Handing over again would fail again, and the disc would never play.
        Trace("upgrade", "an update from this distribution failed before, not again: " + Root);
        return false;
    }
    Trace("upgrade", std::string(newer ? "newer" : "not newer") + " distribution in " + Root);
    return newer;
}

void TMainMedi::ConsiderUpdater(const std::string& Path) {
    std::error_code error;
    if (!fs::is_regular_file(Path, error))
        return;
    const fs::path dir = fs::path(Path).parent_path();
    if (!unit_.InstallDir.empty() && IsSameFolder(dir, unit_.InstallDir / ResourceFolderName))
        return;
    const fs::path root = dir.parent_path();
    // Only the updater the manifest lists is the distribution's (not a namesake in other
    // letter case beside it).
    if (fs::path(Path) != root / ProgramFileNames[UpdaterFileIndex]) {
        Trace("upgrade", "not the distribution's updater: " + Path);
        return;
    }
    if (!NewerUpdater.empty()) {
        const std::optional<Manifest> manifest = CheckedDistribution(root);
        if (!manifest || DiscFiles[PlayerFileIndex].Version >=
                             manifest->ListedVersion(ProgramFileNames[PlayerFileIndex])) {
            return;
        }
    }
    if (DiscHasNewer(root.string())) {
        NewerUpdater = Path;
        UpdaterPath = Path;
    }
}

bool TMainMedi::RunUpdater(const std::string& Path, const UpdaterLaunch& Launch) {
    const std::string word = unit_.UpgradeRequest;
    unit_.UpgradeRequest.clear();
    try {
        std::error_code error;
        if (Path.empty() || !fs::is_regular_file(Path, error)) {
            Trace("upgrade", "no updater to start");
            return false;
        }
        const fs::path dir = fs::path(Path).parent_path();
        if (IsSameFolder(dir, unit_.ProgramDir) ||
            (!unit_.InstallDir.empty() &&
             IsSameFolder(dir, unit_.InstallDir / ResourceFolderName))) {
            Trace("upgrade", "the updater beside the player is not started: " + Path);
            return false;
        }
        if (!word.empty() && PlayPrompt(word, false)) {
            // The announcement is heard before the player goes away.
            clock_.Sleep(9000);
        }
        // Checked again after the wait, just before it runs: the disc may have changed since
        // the scan. The updater is opened once, that open file is checked against the manifest
        // and started, so that nothing put in its place after the check can run.
        const fs::path root = dir.parent_path();
        const std::optional<Manifest> manifest = CheckedDistribution(root);
        if (!manifest)
            return false;
        std::string reason;
        const std::optional<platform::OpenFile> updater =
            OpenVerifiedFile(root, *manifest, RelativeManifestPath(root, Path), reason);
        if (!updater) {
            Trace("upgrade", "no distribution: " + reason);
            return false;
        }
        Trace("upgrade", "start " + Path);
        if (Launch.start && Launch.start(*updater)) {
            if (Launch.closeWindow)
                Launch.closeWindow();
            return true;
        }
        UpgradePending = false;
        return false;
    } catch (const std::exception& error) {
        Trace("error", std::string("starting the updater: ") + error.what());
    } catch (...) {
        Trace("error", "starting the updater: unknown error");
    }
    return false;
}

}  // namespace lumetra::player
