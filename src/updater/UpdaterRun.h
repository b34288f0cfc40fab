#pragma once
// The updater's one run: close a running player, copy the distribution beside the updater into
// the installation, start the installed player again. No window, no questions, no retries; the
// program ends with exit code 0 whatever happens, and the trace says what did.

#include <filesystem>
#include <functional>
#include <string>

#include "common/Manifest.h"
#include "platform/clock/Clock.h"
#include "platform/ipc/InstanceLock.h"
#include "platform/ipc/WindowBus.h"
#include "platform/registry/Registry.h"

namespace lumetra::updater {

struct UpdaterPlatform {
    platform::InstanceLock& lock;
    platform::WindowBus& bus;
    platform::Clock& clock;
    // The folder of the running updater (platform::ExecutableDir), and the user's data folder
    // that holds the installation (platform::DataHome).
    std::filesystem::path ownDir;
    std::filesystem::path dataHome;
    // The root of the distribution the player handed over to (its first argument), and the
    // digest of the manifest it checked there (its second). Empty root: the distribution is the
    // one whose Resource folder is ownDir (started by hand).
    std::filesystem::path sourceRoot;
    std::string handedOverDigest;
    // The key the distribution must be signed with (BuiltInPublicKey in the program).
    PublicKey key{};
    // The settings store, where a failed update is noted so that the player does not hand over
    // to that distribution again; null: nothing is noted.
    platform::Registry* registry = nullptr;
    // Starts a program as a separate process; true once it runs (platform::StartProgram).
    std::function<bool(const std::filesystem::path& program)> start;
    // One plain beep.
    std::function<void()> beep;
};

// The whole run. Started from the installation's own Resource folder (or told to take the
// installation itself) it does nothing. Otherwise it asks a running player to close, copies
// every program file, the help page and the prompts of the distribution at sourceRoot, or else
// the one whose Resource folder is ownDir (only when the distribution is signed by `key`, only
// files that match its manifest, and never a program file older than the installed one), notes
// in the settings store whether the update from that distribution failed, waits 500 ms and
// starts the installed player; when that cannot be started, one beep. A failure is noted
// whatever its cause (a refused distribution too, by the handed-over digest when no manifest
// could be read), except a medium whose files did not match their manifest while they were
// read: that is the medium being written to, and the untouched disc must still update. Traces
// `copy <result>` and `start <path>`.
void RunUpdate(const UpdaterPlatform& platform);

}  // namespace lumetra::updater
