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

// Copies the distribution at `sourceRoot`, whose resource folder is `sourceResource`, into the
// installation, when it checks out.
void CopyDistribution(const UpdaterPlatform& platform, const fs::path& sourceRoot,
                      const fs::path& sourceResource) {
    const fs::path installDir = InstallDir(platform.dataHome);
    TFileAr installed;
    TFileAr source;
    for (std::size_t i = 0; i < ProgramFileNames.size(); ++i) {
        GetInstallFileInfo(installDir / ProgramFileNames[i], installed, i);
        source[i].FileName = sourceRoot / ProgramFileNames[i];
    }
    const auto note = [&](const std::string& digest, bool failed) {
        if (platform.registry != nullptr && !digest.empty())
            NoteUpdateOutcome(*platform.registry, digest, failed);
    };
    std::string reason;
    DistributionFault fault = DistributionFault::None;
    const std::optional<Manifest> manifest =
        VerifyDistribution(sourceRoot, platform.key, reason, &fault);
    if (!manifest) {
        Trace("upgrade", "no distribution: " + reason);
        Trace("copy", "refused");
        if (fault == DistributionFault::Changed) {
            Trace("upgrade", "the medium changed under the check: not noted as failed");
        } else {
            // Whatever the reason, the player must not hand over to it again.
            note(platform.handedOverDigest, true);
        }
        return;
    }
    // The copy weighs the programs by the versions the verified manifest stamps.
    bool sourceChanged = false;
    const CopyResult result =
        CopyProductFiles(CopyMode::CopyUpgrade, installed, source, sourceRoot, sourceResource,
                         installDir, {}, &*manifest, nullptr, &sourceChanged);
    Trace("copy", CopyResultName(result));
    const bool failed = result == CopyResult::CopyFailed || result == CopyResult::CopyError;
    if (failed && sourceChanged) {
        Trace("upgrade", "the medium changed during the copy: not noted as failed");
        return;
    }
    note(manifest->Digest(), failed);
}

}  // namespace

void RunUpdate(const UpdaterPlatform& platform) {
    // The folder the distribution's root is named by, whether or not with a final '/'.
    const auto folder = [](const fs::path& path) {
        fs::path normal = path.lexically_normal();
        if (!normal.has_filename() && normal.has_relative_path())
            normal = normal.parent_path();
        return normal;
    };
    fs::path sourceRoot;
    fs::path sourceResource;
    if (!platform.sourceRoot.empty()) {
        sourceRoot = folder(platform.sourceRoot);
        sourceResource = sourceRoot / ResourceFolderName;
    } else {
        sourceResource = folder(platform.ownDir);
        sourceRoot = sourceResource.parent_path();
    }
    if (IsSameFolder(sourceResource, ResourceDir(platform.dataHome))) {
        Trace("exit", "the installed updater has nothing to do");
        return;
    }
    if (!ClosePlayer(platform.lock, platform.bus))
        Trace("upgrade", "the running player did not close; copying anyway");
    try {
        CopyDistribution(platform, sourceRoot, sourceResource);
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
