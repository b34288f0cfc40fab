#pragma once
// Every name, value and path by which the player, the settings program and the updater find and
// signal each other: the instance locks, the main windows' classes and captions, the two window
// messages, the installation layout and the table of the three program files. Fixed in the
// programs; none of it is configurable.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/ipc/InstanceLock.h"
#include "platform/ipc/WindowBus.h"

namespace lumetra {

// ---- Instance locks, windows and messages ----

// Held while a player, and while a settings program, runs.
inline constexpr std::string_view PlayerMutexName = "Lumetra_Program_Quandrel";
inline constexpr std::string_view TarvikMutexName = "LumetraTarvik_Program_Quandrel";

// The main windows: the player's and the settings program's class and caption.
inline constexpr std::string_view PlayerWindowClass = "TLumetraForm1";
inline constexpr std::string_view PlayerCaption = "Lumetra";
inline constexpr std::string_view TarvikWindowClass = "TForm1";
inline constexpr std::string_view TarvikCaption = "Lumetra Tarvik";

// Asks the player to reload its settings (posted); carries ReloadGuard and ReloadCommand, so
// that a stray message of the same number does nothing.
inline constexpr std::uint32_t ReloadSettingsMessage = 0x0401;  // WM_USER + 1
inline constexpr std::uint32_t ReloadGuard = 0x4c4d5452;        // "LMTR"; any fixed value works
inline constexpr std::int64_t ReloadCommand = 21;

// Asks the player to close at once (sent, wParam 0, lParam 0; the answer 0 means it has).
// Named apart from WM_ENDSESSION so that it cannot clash with the Windows headers' macro.
inline constexpr std::uint32_t EndSessionMessage = 0x0016;  // WM_ENDSESSION

// What a program's single-instance start needs to know about itself.
struct ProgramIdentity {
    std::string_view mutexName;
    std::string_view windowClass;
    std::string_view caption;
};
inline constexpr ProgramIdentity PlayerIdentity{PlayerMutexName, PlayerWindowClass, PlayerCaption};
inline constexpr ProgramIdentity TarvikIdentity{TarvikMutexName, TarvikWindowClass, TarvikCaption};

// ---- Installation layout ----

inline constexpr std::string_view ResourceFolderName = "Resource";
inline constexpr std::string_view SoundsFolderName = "Sounds";

// The three program files, relative to the installation or to a distribution's root, in the
// order of a TFileAr.
inline constexpr std::array<std::string_view, 3> ProgramFileNames = {"Tarvik", "Resource/Lumetra",
                                                                     "Resource/Velmo"};
inline constexpr std::size_t TarvikFileIndex = 0;
inline constexpr std::size_t PlayerFileIndex = 1;
inline constexpr std::size_t UpdaterFileIndex = 2;

// Whether `name` is the file name of one of the three programs ("Tarvik", "Lumetra", "Velmo"),
// ASCII letter case ignored: how the window system names the program of a window.
bool IsProductProgramName(std::string_view name);

// The fixed installation paths below the user's data folder `dataHome` (platform::DataHome()):
// dataHome/Quandrel/Lumetra, its "Resource" folder, and the installed player in it.
std::filesystem::path InstallDir(const std::filesystem::path& dataHome);
std::filesystem::path ResourceDir(const std::filesystem::path& dataHome);
std::filesystem::path PlayerPath(const std::filesystem::path& dataHome);

// Whether two folders are the same as the programs compare them: as text, in normal form without
// a trailing '/', ASCII letter case ignored. An empty path is no folder and equals none.
bool IsSameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- The file table ----

// One program file: its full path, whether it is there, and its version stamp (0: none usable).
struct TMyFileInfo {
    std::filesystem::path FileName;
    bool Exists = false;
    long double Version = 0;
};

// Index i describes ProgramFileNames[i].
using TFileAr = std::array<TMyFileInfo, 3>;

// Fills table[index] for `fileName` and returns its Exists: Exists is true for a file (following
// links), false for a folder or nothing; Version is the file's product version when it exists
// (0 for a file that is not one of ours) and keeps its previous value when it does not. An index
// above 2 changes nothing and gives false. Never throws.
bool GetInstallFileInfo(const std::filesystem::path& fileName, TFileAr& table,
                        std::size_t index) noexcept;

// Whether some program file exists in both tables and the source copy's version is higher than
// the installed one's. A file only in the source does not count.
bool SourceIsNewer(const TFileAr& source, const TFileAr& installed) noexcept;

// ---- Starting once, finding and signalling the player ----

// The single-instance start, before any window is made: takes the program's lock atomically.
// When another instance holds it, asks that instance's window (if found) to come to the front
// and returns true: the caller ends at once with exit code 0 and makes no window. False when this
// process now holds the lock and starts normally; the caller releases it (InstanceLock::Release
// with identity.mutexName) when its main window goes. Errors are swallowed (and traced): the
// answer is what was decided before the error, so a lock that cannot be looked at lets the
// program start.
bool CheckSingleInstance(platform::InstanceLock& lock, platform::WindowBus& bus,
                         const ProgramIdentity& identity) noexcept;

// Whether a player runs (someone holds PlayerMutexName). False when the lock cannot be looked at
// (traced). Never waits.
bool TryOpenPlayMutex(platform::InstanceLock& lock) noexcept;

// How long ClosePlayer waits at most for the player to close: well beyond the work that can hold
// the player's answer up (a disc scan, a mount, the power-off and upgrade waits of 13 and 9 s).
inline constexpr std::chrono::milliseconds kClosePlayerLimit = std::chrono::seconds(60);

// Asks a running player to close and waits until it has: true once no player runs any more, that
// is once the player has run its close path (settings stored when AutoSave is on) and let go of
// its lock; also true at once when no player runs (nothing is sent). A player busy with a long
// piece of work answers only after it, when the request that waited in its queue is carried out;
// the wait goes on through such a pause, and so it does while a player that is starting or
// closing holds its lock without a window on the bus. False when the player answers anything but
// 0 (it refuses), or when after `limit` it still holds its lock (it hangs) or has no window.
// Blocks the calling thread meanwhile.
bool ClosePlayer(platform::InstanceLock& lock, platform::WindowBus& bus,
                 std::chrono::milliseconds limit = kClosePlayerLimit) noexcept;

// After the settings have been stored: when a player runs and its window is found, posts it the
// guarded ReloadSettingsMessage without waiting. Returns whether the request was delivered.
bool RequestReload(platform::InstanceLock& lock, platform::WindowBus& bus) noexcept;

// The player's side: whether a ReloadSettingsMessage carries the guard and the command.
bool IsReloadRequest(std::uint64_t wParam, std::int64_t lParam) noexcept;

// The messages themselves, as they go over the bus.
platform::WindowMessage ReloadRequestMessage() noexcept;
platform::WindowMessage CloseRequestMessage() noexcept;

}  // namespace lumetra
