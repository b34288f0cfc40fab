// The updater Velmo: no window, exit code 0 on every path. The player starts it from a sealed
// copy in memory with two arguments, the distribution's root and the digest of the manifest it
// checked there; started by hand without them, it takes the distribution it lies in.

#include <glib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "common/BuiltInKey.h"
#include "platform/clock/Clock.h"
#include "platform/desktop/Shell.h"
#include "platform/files/UserDirs.h"
#include "platform/ipc/FlockInstanceLock.h"
#include "platform/ipc/UnixWindowBus.h"
#include "platform/media/GstMediaDevice.h"
#include "platform/registry/SqliteRegistry.h"
#include "platform/trace/Trace.h"
#include "updater/UpdaterRun.h"

namespace {

// The plain beep through the audio output. The tone plays on GStreamer's threads and reports its
// end through the default main context, which is run until the tone is surely over.
void Beep() {
    lumetra::platform::GstMediaDevice device;
    device.Beep();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lumetra;
    try {
        platform::FlockInstanceLock lock;
        platform::UnixWindowBus bus;
        platform::SqliteRegistry registry;
        updater::RunUpdate({
            .lock = lock,
            .bus = bus,
            .clock = platform::SystemClock(),
            .ownDir = platform::ExecutableDir(),
            .dataHome = platform::DataHome(),
            .sourceRoot = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(),
            .handedOverDigest = argc > 2 ? std::string(argv[2]) : std::string(),
            .key = BuiltInPublicKey(),
            .registry = &registry,
            .start =
                [](const std::filesystem::path& program) {
                    return platform::StartProgram(program);
                },
            .beep = Beep,
        });
    } catch (const std::exception& error) {
        platform::Trace("error", std::string("updater: ") + error.what());
    } catch (...) {
        platform::Trace("error", "updater: unknown error");
    }
    platform::Trace("exit");
    return 0;
}
