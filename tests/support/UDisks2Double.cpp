#include "UDisks2Double.h"

#include <gio/gio.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "ChildProcess.h"

namespace fs = std::filesystem;

namespace lumetra::test {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";

// A bus configuration without any service to start: a name nobody owns stays missing.
// `denyUDisks2`: every call to udisks2 is refused, as a strict system policy does.
std::string BusConfig(bool denyUDisks2) {
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <listen>unix:tmpdir=/tmp</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_type=\"method_call\"/>\n"
        "    <allow send_type=\"signal\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
        "    <allow receive_type=\"method_call\"/>\n"
        "    <allow receive_type=\"method_return\"/>\n"
        "    <allow receive_type=\"error\"/>\n"
        "    <allow receive_type=\"signal\"/>\n";
    if (denyUDisks2) {
        config += "    <deny send_destination=\"org.freedesktop.UDisks2\"/>\n";
        // The test itself still steers the double.
        config +=
            "    <allow send_destination=\"org.freedesktop.UDisks2\""
            " send_interface=\"org.freedesktop.DBus.Mock\"/>\n";
    }
    config += "  </policy>\n</busconfig>\n";
    return config;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

UDisks2Double::UDisks2Double(Service service) {
    const fs::path config = dir_ / "system-bus.conf";
    WriteFile(config, BusConfig(service == Service::AccessDenied));
    const fs::path templateFile = SourceDir() / "tests" / "support" / "udisks2_double.py";
    const std::string command = service == Service::Missing
                                    ? std::string()
                                    : "/usr/bin/python3 -m dbusmock --system --template " +
                                          Quoted(templateFile.string()) + " --logfile " +
                                          Quoted((dir_ / "udisks2-double.log").string());
    bus_ = std::make_unique<SessionBus>(config, command);

    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        Address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("udisks2 double: cannot reach its bus: " + message);
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    if (service == Service::Missing)
        return;
    // Python takes its time to start on a busy machine.
    const bool serving = WaitFor(
        [this] {
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService),
                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply == nullptr)
                return false;
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            return owned != FALSE;
        },
        std::chrono::seconds(30));
    if (!serving)
        throw std::runtime_error("udisks2 double: the service did not start; see " +
                                 (dir_ / "udisks2-double.log").string());
}

UDisks2Double::~UDisks2Double() {
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

GVariant* UDisks2Double::Call(const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kService, "/org/freedesktop/UDisks2", "org.freedesktop.DBus.Mock", method,
        arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(std::string("udisks2 double: ") + method + ": " + message);
    }
    return reply;
}

std::string UDisks2Double::Add(const std::string& name, const MediumSpec& spec) {
    g_variant_unref(
        Call("AddMedium",
             g_variant_new("(ssbssbbbss)", name.c_str(), spec.bus.c_str(), spec.removable,
                           spec.label.c_str(), spec.usage.c_str(), spec.hintSystem, spec.hintIgnore,
                           spec.hasFilesystem, spec.mountPoint.c_str(), spec.mountTarget.c_str())));
    return "/org/freedesktop/UDisks2/block_devices/" + name;
}

void UDisks2Double::Remove(const std::string& name) {
    g_variant_unref(Call("RemoveMedium", g_variant_new("(s)", name.c_str())));
}

void UDisks2Double::SetMountPoint(const std::string& name, const fs::path& path) {
    g_variant_unref(Call("SetMountPoint", g_variant_new("(ss)", name.c_str(), path.c_str())));
}

void UDisks2Double::FailMounts(const std::string& name, const std::string& message) {
    g_variant_unref(Call("FailMounts", g_variant_new("(ss)", name.c_str(), message.c_str())));
}

int UDisks2Double::MountCalls(const std::string& name) {
    GVariant* reply = Call("MountCalls", g_variant_new("(s)", name.c_str()));
    gint32 calls = 0;
    g_variant_get(reply, "(i)", &calls);
    g_variant_unref(reply);
    return calls;
}

}  // namespace lumetra::test
