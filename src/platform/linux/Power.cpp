// Power-off on Linux: the command of LUMETRA_POWEROFF_COMMAND when set, else systemd-logind.

#include "platform/Power.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "platform/Trace.h"

extern char** environ;

namespace lumetra::platform {
namespace {

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

struct SpawnFileActions {
    posix_spawn_file_actions_t actions;
    SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Runs `command` through /bin/sh and waits for it: the command is whatever the person who
// started the program chose to stand for switching off.
bool RunPowerOffCommand(const std::string& command) {
    Trace("poweroff", "command " + command);
    // The command starts with default signals and none of our open files, like any new program.
    SpawnAttributes spawn;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    SpawnFileActions files;
    posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);

    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    char* argv[] = {shell.data(), dash_c.data(), const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = 0;
    int error = posix_spawn(&pid, "/bin/sh", &files.actions, &spawn.attributes, argv, environ);
    if (error != 0) {
        Trace("poweroff", "cannot run the command: " + std::generic_category().message(error));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            Trace("poweroff", "lost the command: " + std::generic_category().message(errno));
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (WIFEXITED(status)) {
        Trace("poweroff",
              "the command failed with exit status " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        Trace("poweroff", "the command was ended by signal " + std::to_string(WTERMSIG(status)));
    }
    return false;
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// systemd-logind's Manager.PowerOff(interactive = false): refused rather than asking for a
// password, since nobody is looking at the screen.
bool AskLogindToPowerOff() {
    Trace("poweroff", "logind");
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!bus) {
        Trace("poweroff", std::string("no system bus: ") + (error ? error->message : "unknown"));
        return false;
    }
    constexpr int kTimeoutMs = 20000;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "PowerOff", g_variant_new("(b)", FALSE), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &raw_error));
    error.reset(raw_error);
    if (!reply) {
        Trace("poweroff", std::string("logind refused: ") + (error ? error->message : "unknown"));
        return false;
    }
    Trace("poweroff", "accepted");
    return true;
}

}  // namespace

bool PowerOff() {
    try {
        const char* command = std::getenv("LUMETRA_POWEROFF_COMMAND");
        if (command != nullptr && *command != '\0')
            return RunPowerOffCommand(command);
        return AskLogindToPowerOff();
    } catch (const std::exception& error) {
        Trace("poweroff", std::string("failed: ") + error.what());
        return false;
    }
}

}  // namespace lumetra::platform
