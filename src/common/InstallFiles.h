#pragma once
// Putting a distribution's files into the installation: the three program files, the help page
// and the folder of spoken prompts. Used by the settings program (install, update) and by the
// updater. Every file is replaced through a temporary file in its target folder, flushed and
// renamed over the old one, so an interrupted copy never leaves a half-written program and a
// running executable is replaced, never written over.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/Identities.h"
#include "platform/registry/Registry.h"

namespace lumetra {

class Manifest;  // common/Manifest.h: the signed list of a distribution's files

enum class CopyMode {
    CopyAll,    // every program file the source has; its help page whenever there is one
    CopyNewer,  // a program file missing or older in the installation; a newer help page
    // Every program file the source has, except one the installation holds in a higher version
    // (never a downgrade; the same version goes in again); a help page of no lower version.
    CopyUpgrade,
};

enum class CopyResult {
    CopyFailed,            // nothing qualified, or the program files could not be copied
    CopyError,             // an error stopped the operation where it was
    CopyDone,              // program files copied; the prompts too, or the source had none
    CopyDoneSoundsFailed,  // program files copied, the prompts' folder failed
};

// The share of placing one copied file (its rename and the flush of its folder) in a copy's
// progress, in bytes.
inline constexpr std::uint64_t kPlacingBytes = 64 * 1024;

// Where a copy stands, reported after every file, every few megabytes and every flush. The work
// is counted in bytes, as the disc's time goes: each file's size as it is written, its size again
// once it is flushed to the disc (a flush may take as long as the writing), and kPlacingBytes
// once it is in place.
struct CopyProgress {
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::filesystem::path currentFile;  // the source file being copied
};
using CopyProgressFn = std::function<void(const CopyProgress&)>;

// The help page "Help*.htm" of `folder` and the version number in its name (Help1.003.htm gives
// 1.003); 0 when there is none or its name holds no readable number. `helpPath` is empty when no
// file was found.
long double FindHelpFile(const std::filesystem::path& folder, std::filesystem::path& helpPath);

// Decides what to copy from the distribution (`source`, its root `sourceRoot` with the help page,
// its resource folder `sourceResource` with "Sounds") into the installation (`installed`, whose
// root is `installDir`), copies it, retires an old help page and copies the prompts' folder.
// With a `manifest`, the program files and their versions are those it lists and stamps, the
// help page is one it lists, and only files that match it are copied, hashing the bytes actually
// written: a program file or help page that does not match stops the copy before any of them is
// replaced (CopyFailed); a prompt that does not match fails the prompts (CopyDoneSoundsFailed);
// a prompt it does not list is left out, and no folder is made that no copied file needs.
// Source files are opened without following links below `sourceRoot`. Installed program files
// get the rights 0755, every other file 0644, new folders 0755. The data files (help page,
// prompts) go in before the program files, so that an installation whose program files are new
// is complete; cut-off copies an interrupted run left in the installation are removed first.
// `progress` (may be empty) is called on the calling thread. A failure a user should be shown
// (a full disk, missing rights, a mismatch) is traced with the file's name and, when `failure`
// is given, its text is put there; so is each program file left out to avoid a downgrade.
// `sourceChanged` (may be null) tells of a CopyFailed whose cause was a source file that did not
// match the manifest while it was copied: the medium, not the installation, was at fault.
CopyResult CopyProductFiles(CopyMode mode, const TFileAr& installed, const TFileAr& source,
                            const std::filesystem::path& sourceRoot,
                            const std::filesystem::path& sourceResource,
                            const std::filesystem::path& installDir,
                            const CopyProgressFn& progress = {}, const Manifest* manifest = nullptr,
                            std::string* failure = nullptr, bool* sourceChanged = nullptr);

// The names of the results as the updater traces them ("CopyDone", ...).
std::string_view CopyResultName(CopyResult result);

// The manifest digest of the distribution whose last update failed, as the updater notes it in
// the settings store; empty when none did (or the store cannot be read).
std::string ReadFailedDistribution(platform::Registry& registry);
// Notes the outcome of an update from the distribution `digest`: a failure is remembered, a
// success forgets any failure noted before. Failures to write are traced, never thrown.
void NoteUpdateOutcome(platform::Registry& registry, const std::string& digest, bool failed);

}  // namespace lumetra
