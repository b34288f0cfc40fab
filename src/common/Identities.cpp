#include "common/Identities.h"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/VersionStamp.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace lumetra {
namespace {

void TraceSwallowed(std::string_view step, const char* why) {
    platform::Trace("identity", std::string(step) + " failed: " + why);
}

// The player's main window, when a player runs and its window answers.
std::optional<platform::WindowRef> RunningPlayerWindow(platform::InstanceLock& lock,
                                                       platform::WindowBus& bus) {
    if (!TryOpenPlayMutex(lock))
        return std::nullopt;
    return bus.Find(PlayerWindowClass, PlayerCaption);
}

}  // namespace

fs::path InstallDir(const fs::path& dataHome) {
    return dataHome / "Quandrel" / "Lumetra";
}

fs::path ResourceDir(const fs::path& dataHome) {
    return InstallDir(dataHome) / ResourceFolderName;
}

fs::path PlayerPath(const fs::path& dataHome) {
    return InstallDir(dataHome) / ProgramFileNames[PlayerFileIndex];
}

bool IsSameFolder(const fs::path& a, const fs::path& b) {
    const auto text = [](const fs::path& folder) {
        std::string folderText = folder.lexically_normal().string();
        while (folderText.size() > 1 && folderText.back() == '/') folderText.pop_back();
        return folderText;
    };
    return !a.empty() && !b.empty() && EqualsIgnoreAsciiCase(text(a), text(b));
}

bool GetInstallFileInfo(const fs::path& fileName, TFileAr& table, std::size_t index) noexcept {
    if (index >= table.size())
        return false;
    TMyFileInfo& entry = table[index];
    entry.FileName = fileName;
    std::error_code error;
    entry.Exists = fs::is_regular_file(fileName, error);
    if (entry.Exists)
        entry.Version = ProductFileVersion(fileName);
    return entry.Exists;
}

bool SourceIsNewer(const TFileAr& source, const TFileAr& installed) noexcept {
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i].Exists && installed[i].Exists && source[i].Version > installed[i].Version) {
            return true;
        }
    }
    return false;
}

bool CheckSingleInstance(platform::InstanceLock& lock, platform::WindowBus& bus,
                         const ProgramIdentity& identity) noexcept {
    bool anotherRuns = false;
    try {
        anotherRuns = !lock.TryAcquire(identity.mutexName);
        if (!anotherRuns)
            return false;
        // The other instance may have no window yet, or be closing: then this one still ends,
        // silently.
        if (const auto window = bus.Find(identity.windowClass, identity.caption)) {
            bus.BringToFront(*window);
        }
    } catch (const std::exception& error) {
        TraceSwallowed("single-instance start", error.what());
    }
    return anotherRuns;
}

bool TryOpenPlayMutex(platform::InstanceLock& lock) noexcept {
    try {
        return lock.IsHeld(PlayerMutexName);
    } catch (const std::exception& error) {
        TraceSwallowed("player lock check", error.what());
        return false;
    }
}

bool ClosePlayer(platform::InstanceLock& lock, platform::WindowBus& bus,
                 std::chrono::milliseconds limit) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    const auto pause = std::chrono::milliseconds(20);
    // A player that holds its lock without a window on the bus is starting (the window comes) or
    // closing (the lock goes): wait for either.
    std::optional<platform::WindowRef> window;
    while (TryOpenPlayMutex(lock) && !(window = bus.Find(PlayerWindowClass, PlayerCaption))) {
        if (Clock::now() >= deadline) {
            platform::Trace("identity", "close: the running player's window is not found");
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    if (!window)
        return true;
    const auto answer = bus.Send(*window, CloseRequestMessage());
    if (answer && *answer != 0) {
        platform::Trace("identity", "close: the player refused (" + std::to_string(*answer) + ")");
        return false;
    }
    // No answer yet means the player is busy (or gone): the request waits in its queue and is
    // carried out when it gets there. Its lock tells when it has closed.
    while (TryOpenPlayMutex(lock)) {
        if (Clock::now() >= deadline) {
            platform::Trace("identity", "close: the player still runs after the time limit");
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}

bool RequestReload(platform::InstanceLock& lock, platform::WindowBus& bus) noexcept {
    const auto window = RunningPlayerWindow(lock, bus);
    return window && bus.Post(*window, ReloadRequestMessage());
}

bool IsReloadRequest(std::uint64_t wParam, std::int64_t lParam) noexcept {
    return wParam == ReloadGuard && lParam == ReloadCommand;
}

platform::WindowMessage ReloadRequestMessage() noexcept {
    return {ReloadSettingsMessage, ReloadGuard, ReloadCommand};
}

platform::WindowMessage CloseRequestMessage() noexcept {
    return {EndSessionMessage, 0, 0};
}

bool IsProductProgramName(std::string_view name) {
    for (const std::string_view file : ProgramFileNames) {
        const std::string_view fileName = file.substr(file.rfind('/') + 1);
        if (EqualsIgnoreAsciiCase(name, fileName))
            return true;
    }
    return false;
}

}  // namespace lumetra
