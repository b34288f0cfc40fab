#include "updater/UpdaterRun.h"

#include <exception>
#include <optional>
#include <string>

#include "common/Identities.h"
#include "common/InstallFiles.h"
#include "common/Text.h"
#include "platform/trace/Trace.h"

namespace lumetra::updater {

namespace fs = std::filesystem;
using platform::Trace;

namespace {

// Copies the distribution at `sourceRoot` into the installation, when it checks out.
void CopyDistribution(const UpdaterPlatform& platform, const fs::path& sourceRoot) {
    const fs::path installDir = InstallDir(platform.dataHome);
    TFileAr installed;
    TFileAr source;
    for (std::size_t i = 0; i < ProgramFileNames.size(); ++i) {
        GetInstallFileInfo(installDir / ProgramFileNames[i], installed, i);
        source[i].FileName = sourceRoot / ProgramFileNames[i];
    }
    std::string reason;
    const std::optional<Manifest> manifest = VerifyDistribution(sourceRoot, platform.key, reason);
    if (!manifest) {
        Trace("upgrade", "no distribution: " + reason);
        Trace("copy", "refused");
        return;
    }
    // The copy weighs the programs by the versions the verified manifest stamps.
    const CopyResult result = CopyProductFiles(CopyMode::CopyUpgrade, installed, source, sourceRoot,
                                               platform.ownDir, installDir, {}, &*manifest);
    Trace("copy", CopyResultName(result));
    if (platform.registry != nullptr) {
        NoteUpdateOutcome(*platform.registry, manifest->Digest(),
                          result == CopyResult::CopyFailed || result == CopyResult::CopyError);
    }
}

}  // namespace

void RunUpdate(const UpdaterPlatform& platform) {
    if (IsSameFolder(platform.ownDir, ResourceDir(platform.dataHome))) {
        Trace("exit", "the installed updater has nothing to do");
        return;
    }
    // The parent of the updater's own folder, whether or not that is written with a final '/'.
    fs::path ownDir = platform.ownDir.lexically_normal();
    if (!ownDir.has_filename())
        ownDir = ownDir.parent_path();
    const fs::path sourceRoot = ownDir.parent_path();
    if (!ClosePlayer(platform.lock, platform.bus))
        Trace("upgrade", "the running player did not close; copying anyway");
    try {
        CopyDistribution(platform, sourceRoot);
    } catch (const std::exception& error) {
        Trace("error", std::string("update: ") + error.what());
    } catch (...) {
        Trace("error", "update: unknown error");
    }
    platform.clock.Sleep(500);
    const fs::path player = PlayerPath(platform.dataHome);
    Trace("start", player.string());
    if (!platform.start || !platform.start(player)) {
        Trace("error", "the installed player cannot be started: " + player.string());
        if (platform.beep)
            platform.beep();
    }
}

}  // namespace lumetra::updater
