#include "BusClient.h"

#include <gio/gio.h>

#include <stdexcept>

namespace lumetra::test {

namespace {

std::string TakeMessage(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "";
    g_clear_error(&error);
    return text;
}

}  // namespace

BusClient::BusClient(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr)
        throw std::runtime_error("bus client: " + TakeMessage(error));
}

BusClient::~BusClient() {
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

BusClient::Answer BusClient::GetProperty(const std::string& service, const std::string& path,
                                         const std::string& interface, const std::string& property,
                                         std::chrono::milliseconds limit) {
    Answer answer;
    GError* error = nullptr;
    const auto start = std::chrono::steady_clock::now();
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface.c_str(), property.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &error);
    answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (reply == nullptr) {
        answer.text = TakeMessage(error);
        return answer;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    gchar* printed = g_variant_print(value, FALSE);
    answer.ok = true;
    answer.text = printed;
    g_free(printed);
    g_variant_unref(value);
    g_variant_unref(reply);
    return answer;
}

BusClient::Answer BusClient::Call(const std::string& service, const std::string& path,
                                  const std::string& interface, const std::string& method,
                                  std::chrono::milliseconds limit) {
    Answer answer;
    GError* error = nullptr;
    const auto start = std::chrono::steady_clock::now();
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, service.c_str(), path.c_str(), interface.c_str(), method.c_str(), nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &error);
    answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (reply == nullptr) {
        answer.text = TakeMessage(error);
        return answer;
    }
    answer.ok = true;
    g_variant_unref(reply);
    return answer;
}

}  // namespace lumetra::test
