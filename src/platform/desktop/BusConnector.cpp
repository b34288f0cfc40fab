// Before Qt's headers: GIO names a member `signals`, which Qt defines as a keyword.
#include <gio/gio.h>

#include "platform/desktop/BusConnector.h"

#include <QDBusError>
#include <QMetaObject>
#include <QObject>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace lumetra::platform {

QString BusConnector::SessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return QString::fromUtf8(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return {};
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    std::error_code ignored;
    if (!std::filesystem::is_socket(socket, ignored))
        return {};
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    const QString named = QString("unix:path=") + QString::fromUtf8(escaped);
    g_free(escaped);
    return named;
}

namespace {

// Waits until the bus at `address` has answered a connection's handshake, or until `cancel` is
// cancelled; empty when it answered, else why not. The connection is closed again at once.
std::string AskBus(const QString& address, GCancellable* cancel) {
    GError* error = nullptr;
    GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
        address.toUtf8().constData(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
        cancel, &error);
    if (probe == nullptr) {
        std::string why = error != nullptr ? error->message : "no answer";
        g_clear_error(&error);
        return why;
    }
    g_dbus_connection_close(probe, nullptr, nullptr, nullptr);
    g_object_unref(probe);
    return {};
}

}  // namespace

struct BusConnector::Shared {
    Shared(QObject* receiver, QString address, QString name, Done done)
        : receiver(receiver),
          address(std::move(address)),
          name(std::move(name)),
          done(std::move(done)),
          cancel(g_cancellable_new()) {}
    ~Shared() { g_object_unref(cancel); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    std::mutex mutex;
    std::condition_variable ended;
    QObject* receiver;       // none once the connector has gone
    bool finished = false;   // the thread has done its work
    bool connected = false;  // the thread made the Qt connection `name`, which is to be closed
    bool abandoned = false;  // the connector stopped waiting: the thread closes what it made
    const QString address;
    const QString name;
    const Done done;
    GCancellable* const cancel;
};

BusConnector::BusConnector(QObject& receiver, QString address, QString name, Done done)
    : shared_(std::make_shared<Shared>(&receiver, std::move(address), std::move(name),
                                       std::move(done))) {
    try {
        std::thread([shared = shared_] { Connect(shared); }).detach();
    } catch (const std::system_error& error) {
        std::lock_guard lock(shared_->mutex);
        shared_->finished = true;
        QMetaObject::invokeMethod(
            shared_->receiver,
            [done = shared_->done, why = std::string("no thread: ") + error.what()] {
                done(std::nullopt, why);
            },
            Qt::QueuedConnection);
    }
}

BusConnector::~BusConnector() {
    std::unique_lock lock(shared_->mutex);
    shared_->receiver = nullptr;
    g_cancellable_cancel(shared_->cancel);
    if (!shared_->ended.wait_for(lock, std::chrono::milliseconds(kEndMilliseconds),
                                 [this] { return shared_->finished; })) {
        shared_->abandoned = true;
        return;
    }
    const bool close = shared_->connected;
    lock.unlock();
    if (close)
        QDBusConnection::disconnectFromBus(shared_->name);
}

void BusConnector::Connect(const std::shared_ptr<Shared>& shared) {
    std::optional<QDBusConnection> connection;
    std::string why;
    try {
        const QString address = shared->address.isEmpty() ? SessionBusAddress() : shared->address;
        if (address.isEmpty()) {
            why = "no session bus";
        } else {
            why = AskBus(address, shared->cancel);
            if (!why.empty()) {
                why = "the bus does not answer: " + why;
            } else if (!g_cancellable_is_cancelled(shared->cancel)) {
                QDBusConnection made = QDBusConnection::connectToBus(address, shared->name);
                {
                    std::lock_guard lock(shared->mutex);
                    shared->connected = true;
                }
                if (made.isConnected())
                    connection = made;
                else
                    why = "no connection: " + made.lastError().message().toStdString();
            }
        }
    } catch (const std::exception& error) {
        why = error.what();
    }
    std::unique_lock lock(shared->mutex);
    shared->finished = true;
    if (shared->receiver != nullptr) {
        // Posted while the receiver is known to live; a post that then outlives it goes with it.
        QMetaObject::invokeMethod(
            shared->receiver, [done = shared->done, connection, why] { done(connection, why); },
            Qt::QueuedConnection);
    }
    shared->ended.notify_all();
    if (shared->abandoned && shared->connected) {
        lock.unlock();
        connection.reset();
        QDBusConnection::disconnectFromBus(shared->name);
    }
}

}  // namespace lumetra::platform
