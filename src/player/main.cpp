// The player: starts once per user, then runs its main window until the window's close path has
// run. Every path ends with exit code 0.

#include <QApplication>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/WindowGlue.h"
#include "common/Identities.h"
#include "common/StoreWriter.h"
#include "platform/clock/Clock.h"
#include "platform/desktop/Foreground.h"
#include "platform/desktop/MprisService.h"
#include "platform/desktop/Power.h"
#include "platform/desktop/Shell.h"
#include "platform/desktop/Speech.h"
#include "platform/drive/Drive.h"
#include "platform/files/UserDirs.h"
#include "platform/ipc/FlockInstanceLock.h"
#include "platform/ipc/UnixWindowBus.h"
#include "platform/keyboard/KeyboardReaders.h"
#include "platform/media/GstMediaDevice.h"
#include "platform/registry/SqliteRegistry.h"
#include "platform/text/IcuCollator.h"
#include "platform/trace/Trace.h"
#include "player/LumetraForm.h"

namespace {

using namespace lumetra;

int RunPlayer(int argc, char** argv, platform::FlockInstanceLock& lock) {
    app::PreferGlibEventLoop();
    QApplication application(argc, argv);
    if (!app::RunsGlibEventLoop())
        platform::Trace("error", "the event loop does not run GLib's main context");
    QApplication::setQuitOnLastWindowClosed(false);

    // The signals are taken from here on; they are handled once the event loop runs, by which
    // time the window exists, and close it as WM_ENDSESSION does.
    player::TLumetraForm1* window = nullptr;
    app::TerminationSignals sessionEnd([&window] {
        if (window != nullptr)
            window->WMEndSession();
    });

    platform::UnixWindowBus bus;
    // The window thread reads the store with a short wait only; writes go to the writer's thread,
    // which waits as long as another program holds the store.
    platform::SqliteRegistry registry(platform::SqliteRegistry::DefaultHivePath(),
                                      platform::SqliteRegistry::kWindowBusyTimeout);
    platform::SqliteRegistry writerRegistry(platform::SqliteRegistry::DefaultHivePath(),
                                            std::chrono::milliseconds(1000));
    StoreWriter storeWriter(writerRegistry);
    platform::IcuCollator collator(platform::IcuCollator::UserLocale());
    player::PlayerPlatform wiring{
        .lock = lock,
        .bus = bus,
        .registry = registry,
        .clock = platform::SystemClock(),
        .collator = collator,
        .findDrive = [] { return platform::PlayerDrive(); },
        .makeDevice =
            [](const platform::DiscDrive& drive) {
                return std::make_unique<platform::GstMediaDevice>(
                    &drive, platform::GstMediaDevice::Application{std::string(PlayerCaption),
                                                                  "multimedia-player"});
            },
        .openKeyboard = [](QWidget& window) { return platform::OpenKeyboardReader(window); },
        .powerOff = [] { return platform::PowerOff(); },
        .canPowerOff = [] { return platform::CanPowerOff().allowed; },
        .programDir = platform::ExecutableDir(),
        .startProgram =
            [](const platform::OpenFile& program, const std::vector<std::string>& arguments) {
                return platform::StartOpenProgram(program, arguments);
            },
        .joinDesktop =
            [](platform::DesktopTarget& target) {
                return std::make_unique<platform::MprisService>(target);
            },
        .openForeground = [] { return platform::OpenForeground(); },
        .storeWriter = &storeWriter,
        .openSpeech = [] { return platform::MakeSpeechDispatcherSpeech(); },
    };
    player::TLumetraForm1 form(std::move(wiring));
    window = &form;
    form.SetClosedHandler([] { QCoreApplication::quit(); });
    form.show();
    QApplication::exec();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::FlockInstanceLock lock;
    {
        platform::UnixWindowBus bus;
        if (CheckSingleInstance(lock, bus, PlayerIdentity)) {
            platform::Trace("exit", "another player runs");
            return 0;
        }
    }
    try {
        RunPlayer(argc, argv, lock);
    } catch (const std::exception& error) {
        // Nothing can be shown to the user here; the lock goes with the process.
        platform::Trace("error", std::string("player: ") + error.what());
    }
    platform::Trace("exit");
    return 0;
}
