// The settings program: starts once per user (a second start brings the first window to the
// front), then runs its window until Accept, Cancel or the end of the session closes it. Every
// path ends with exit code 0.

#include <QApplication>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/WindowGlue.h"
#include "common/BuiltInKey.h"
#include "common/Identities.h"
#include "common/InstallFiles.h"
#include "common/Manifest.h"
#include "platform/desktop/Shell.h"
#include "platform/files/UserDirs.h"
#include "platform/ipc/FlockInstanceLock.h"
#include "platform/ipc/UnixWindowBus.h"
#include "platform/registry/SqliteRegistry.h"
#include "platform/trace/Trace.h"
#include "settings/TarvikForm.h"
#include "settings/logic/Autostart.h"

namespace {

using namespace lumetra;

void RunSettings(int argc, char** argv, platform::FlockInstanceLock& lock) {
    app::PreferGlibEventLoop();
    QApplication application(argc, argv);
    platform::UnixWindowBus bus;
    platform::SqliteRegistry registry;
    const settings::InstallPlaces places{
        .sourceRoot = platform::ExecutableDir(),
        .dataHome = platform::DataHome(),
        .autostartEntry = settings::AutostartEntryPath(platform::ConfigHome()),
    };
    auto copy = [places](CopyMode mode, const TFileAr& installed, const TFileAr& source,
                         const CopyProgressFn& progress) {
        // Only a distribution signed by the maker, and only files that match its manifest, go
        // into the installation.
        std::string failure;
        const std::optional<Manifest> manifest =
            VerifyDistribution(places.sourceRoot, BuiltInPublicKey(), failure);
        if (!manifest) {
            platform::Trace("copy", "CopyFailed: no signed distribution: " + failure);
            return CopyResult::CopyFailed;
        }
        const CopyResult result = CopyProductFiles(
            mode, installed, source, places.sourceRoot, places.sourceRoot / ResourceFolderName,
            InstallDir(places.dataHome), progress, &*manifest, &failure);
        platform::Trace(
            "copy", std::string(CopyResultName(result)) + (failure.empty() ? "" : ": " + failure));
        return result;
    };
    settings::TForm1 form(settings::TarvikPlatform{
        .lock = lock,
        .bus = bus,
        .registry = registry,
        .places = places,
        .copy = copy,
        .startProgram =
            [](const std::filesystem::path& program) { return platform::StartProgram(program); },
        .openDocument =
            [](std::string_view document, std::function<void(bool)> verdict) {
                platform::OpenDocument(document, std::move(verdict));
            },
        .showBox = {},
        .askYesNo = {},
    });
    // The end of the session closes the window as Cancel does.
    app::TerminationSignals sessionEnd([&form] { form.close(); });
    form.show();
    QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    platform::FlockInstanceLock lock;
    {
        platform::UnixWindowBus bus;
        if (CheckSingleInstance(lock, bus, TarvikIdentity)) {
            platform::Trace("exit", "another settings program runs");
            return 0;
        }
    }
    try {
        RunSettings(argc, argv, lock);
    } catch (const std::exception& error) {
        // Nothing can be shown to the user here; the lock goes with the process.
        platform::Trace("error", std::string("settings: ") + error.what());
    }
    platform::Trace("exit");
    return 0;
}
