// Power-off on Linux: the command of LUMETRA_POWEROFF_COMMAND when set, else systemd-logind.

#include "platform/desktop/Power.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/desktop/RunTool.h"
#include "platform/trace/Trace.h"

namespace lumetra::platform {
namespace {

// Long enough for any shutdown tool to answer; a command that hangs must not keep the player's
// close path from ending.
constexpr std::chrono::seconds kCommandTimeout{60};
// How long the window thread waits for logind's answers, connecting to the system bus included:
// a little beyond the calls' own timeouts.
constexpr std::chrono::milliseconds kCanPowerOffBound{3500};
constexpr std::chrono::milliseconds kPowerOffBound{21000};

// Runs `command` through /bin/sh and waits for it: the command is whatever the person who
// started the program chose to stand for switching off. What it says is passed on to stderr,
// where the person who set it looks.
bool RunPowerOffCommand(const std::string& command) {
    Trace("poweroff", "command " + command);
    const ToolRun run = RunTool({"/bin/sh", "-c", command}, kCommandTimeout);
    if (!run.output.empty())
        std::fwrite(run.output.data(), 1, run.output.size(), stderr);
    if (run.Succeeded())
        return true;
    if (!run.found) {
        Trace("poweroff", "cannot run the command: " + run.startError);
    } else if (run.timedOut) {
        Trace("poweroff", "the command did not finish in time and was ended");
    } else if (run.exitCode >= 0) {
        Trace("poweroff", "the command failed with exit status " + std::to_string(run.exitCode));
    } else {
        Trace("poweroff", "the command was ended by a signal");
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

// Runs `ask` on a thread of its own and waits at most `bound` for its answer: connecting to the
// system bus has no bound of its own (a bus daemon that takes the connection and then does not
// answer holds it up), and the caller is the window thread. A question still open then is left
// to end on its own, and `late` stands for its answer.
template <typename Answer>
Answer WithinBound(std::function<Answer()> ask, std::chrono::milliseconds bound, Answer late) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    try {
        std::thread([promise, ask = std::move(ask)] {
            try {
                promise->set_value(ask());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }).detach();
    } catch (const std::system_error&) {
        return late;  // no thread to ask on
    }
    if (answer.wait_for(bound) != std::future_status::ready)
        return late;
    return answer.get();
}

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

// systemd-logind's Manager.CanPowerOff: "yes", "no", "challenge" or "na".
PowerOffCheck AskLogindWhetherItMayPowerOff() {
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!bus)
        return {false, std::string("no system bus: ") + (error ? error->message : "unknown")};
    // The window thread waits for this answer: a few seconds at most (kCanPowerOffBound).
    constexpr int kTimeoutMs = 3000;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "CanPowerOff", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &raw_error));
    error.reset(raw_error);
    if (!reply)
        return {false, std::string("logind does not say: ") + (error ? error->message : "unknown")};
    const gchar* answer = nullptr;
    g_variant_get(reply.get(), "(&s)", &answer);
    const std::string said = answer != nullptr ? answer : "";
    if (said == "yes")
        return {true, {}};
    if (said == "challenge")
        return {false, "logind asks for authentication (CanPowerOff: challenge)"};
    return {false, "logind refuses (CanPowerOff: " + said + ")"};
}

}  // namespace

PowerOffCheck CanPowerOff() {
    PowerOffCheck check;
    try {
        const char* command = std::getenv("LUMETRA_POWEROFF_COMMAND");
        if (command != nullptr && *command != '\0') {
            check.allowed = true;
        } else {
            check = WithinBound<PowerOffCheck>(AskLogindWhetherItMayPowerOff, kCanPowerOffBound,
                                               {false, "logind does not answer in time"});
        }
    } catch (const std::exception& error) {
        check = {false, std::string("failed: ") + error.what()};
    }
    Trace("poweroff", check.allowed ? std::string("may") : "refused " + check.reason);
    return check;
}

bool PowerOff() {
    try {
        const char* command = std::getenv("LUMETRA_POWEROFF_COMMAND");
        if (command != nullptr && *command != '\0')
            return RunPowerOffCommand(command);
        // 1: accepted, 0: refused, -1: no answer in time.
        const int accepted =
            WithinBound<int>([] { return AskLogindToPowerOff() ? 1 : 0; }, kPowerOffBound, -1);
        if (accepted < 0)
            Trace("poweroff", "logind does not answer in time");
        return accepted == 1;
    } catch (const std::exception& error) {
        Trace("poweroff", std::string("failed: ") + error.what());
        return false;
    }
}

}  // namespace lumetra::platform
