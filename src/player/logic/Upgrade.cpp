// The engine's self-upgrade: weighing a distribution found on the disc against the installation,
// and handing over to the disc's updater. Code from a disc runs only when its distribution is
// signed by the maker and untouched.

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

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

bool TMainMedi::IsOlderUpdater(long double Version) const {
    const TMyFileInfo& installed = InstalledFiles[UpdaterFileIndex];
    return installed.Exists && Version < installed.Version;
}

bool TMainMedi::DiscHasNewer(const std::string& Root) {
    const std::optional<Manifest> manifest = CheckedDistribution(Root);
    return manifest && WeighDistribution(Root, *manifest);
}

bool TMainMedi::WeighDistribution(const std::string& Root, const Manifest& Checked) {
    // The versions are those the verified manifest lists (and that its files were found to
    // carry): nothing on the disc is read again by its path.
    for (std::size_t i = 0; i < ProgramFileNames.size(); ++i) {
        TMyFileInfo& entry = DiscFiles[i];
        entry.FileName = (fs::path(Root) / ProgramFileNames[i]).string();
        entry.Version = Checked.ListedVersion(ProgramFileNames[i]);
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
    if (IsOlderUpdater(updater.Version)) {
        // An older release's updater, with that release's rules, is never run again.
        Trace("upgrade", "the updater of " + Root + " is older than the installed one: not used");
        return false;
    }
    if (updater.Exists && updater.Version > 0 && !IsSameFolder(Root, unit_.InstallDir))
        UpdaterPath = updater.FileName.string();
    if (newer && !unit_.FailedDistribution.empty() &&
        unit_.FailedDistribution == Checked.Digest()) {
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
    // The checks are done after the scan, away from the window thread, and only for a bounded
    // number of distributions: a disc full of candidates must not keep the music from playing.
    if (candidates_.size() >= kMaxDistributionsPerDisc) {
        ++skippedCandidates_;
        return;
    }
    candidates_.push_back(root.string());
}

void TMainMedi::CheckCandidates() {
    if (skippedCandidates_ > 0) {
        Trace("upgrade", std::to_string(skippedCandidates_) +
                             " more distributions on the disc "
                             "skipped: only the first " +
                             std::to_string(kMaxDistributionsPerDisc) + " are looked at");
    }
    skippedCandidates_ = 0;
    if (candidates_.empty())
        return;
    checks_->Start(std::exchange(candidates_, {}), unit_.DistributionKey);
    checking_ = true;
}

void TMainMedi::DropChecks() {
    candidates_.clear();
    skippedCandidates_ = 0;
    if (checking_)
        checks_->Drop();
    checking_ = false;
}

bool TMainMedi::WeighVerdicts() {
    if (!checking_)
        return false;
    std::optional<std::vector<DistributionVerdict>> verdicts = checks_->TakeVerdicts();
    if (!verdicts)
        return false;
    checking_ = false;
    // In scan order, as the scan found them: the first newer distribution, or a later one with
    // a strictly higher player.
    for (const DistributionVerdict& verdict : *verdicts) {
        if (!verdict.manifest) {
            Trace("upgrade", "no distribution: " + verdict.reason);
            continue;
        }
        if (!NewerUpdater.empty() &&
            DiscFiles[PlayerFileIndex].Version >=
                verdict.manifest->ListedVersion(ProgramFileNames[PlayerFileIndex])) {
            continue;
        }
        if (WeighDistribution(verdict.root, *verdict.manifest)) {
            NewerUpdater = (fs::path(verdict.root) / ProgramFileNames[UpdaterFileIndex]).string();
            UpdaterPath = NewerUpdater;
        }
    }
    return true;
}

bool TMainMedi::TakeDistributionVerdicts() {
    if (!WeighVerdicts())
        return false;
    if (!NewerUpdater.empty() && AutoUpgrade)
        ArmUpgrade();
    return true;
}

void TMainMedi::ArmUpgrade() {
    // Nothing more of the disc is played: the next tick hands over to the updater.
    unit_.UpgradeRequest.clear();
    UpgradePending = true;
    UpdaterPath = NewerUpdater;
    ListChanged();
    FileList.clear();
    host_.ClearTrackList();
    SetActive(false);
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
        // the scan. The updater's bytes are copied once into a sealed memory file, that copy is
        // checked against the manifest and started, so that nothing written to the disc after
        // the check (in place or renamed over) can run, and the disc needs no execute right.
        // The signature and the list of programs suffice here: only the updater runs, and its
        // bytes are checked below; it checks every file again before it copies any.
        const fs::path root = dir.parent_path();
        std::string reason;
        const std::optional<Manifest> manifest =
            ReadSignedManifest(root, unit_.DistributionKey, reason);
        if (!manifest) {
            Trace("upgrade", "no distribution: " + reason);
            return false;
        }
        const long double version = manifest->ListedVersion(ProgramFileNames[UpdaterFileIndex]);
        if (IsOlderUpdater(version)) {
            Trace("upgrade", "an updater older than the installed one is not started: " + Path);
            return false;
        }
        const std::optional<platform::OpenFile> updater =
            SealedVerifiedCopy(root, *manifest, RelativeManifestPath(root, Path), reason);
        if (!updater) {
            Trace("upgrade", "no distribution: " + reason);
            return false;
        }
        Trace("upgrade", "start " + Path);
        // Started from memory, the updater cannot find its distribution from its own place: it
        // is told where it is, and which manifest was handed over to.
        if (Launch.start && Launch.start(*updater, {root.string(), manifest->Digest()})) {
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
