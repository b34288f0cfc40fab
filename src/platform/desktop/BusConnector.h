#pragma once
// Connecting Qt D-Bus to a bus without the caller's thread waiting for the bus. A bus daemon that
// takes the connection but does not answer (stopped, swapped out, hung) would hold a plain
// QDBusConnection::connectToBus for libdbus's 25 s, and with it Qt's D-Bus thread and every other
// connection of the process. So the bus is first asked on a thread of the connector's own, over a
// throw-away connection whose handshake can be called off (GIO), and only a bus that answered it
// is connected to through Qt, on that thread too; the outcome then reaches the receiver's thread
// through its event loop.

#include <QDBusConnection>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace lumetra::platform {

class BusConnector {
  public:
    // Connected: the connection; not: nothing and why.
    using Done = std::function<void(std::optional<QDBusConnection>, const std::string& why)>;

    // How long the connector's end waits for its thread: the handshake is called off at once, so
    // only a bus that stopped between answering and being connected to through Qt takes longer
    // (the thread is then let go and closes what it made itself).
    static constexpr int kEndMilliseconds = 1000;

    // Starts connecting the Qt connection `name` to the bus at `address` (empty: the session
    // bus, from DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus; none named there counts as no
    // bus, so that none is ever started for us). `done` runs once, on the thread of `receiver`
    // from its event loop, unless the connector has gone by then; `receiver` must outlive the
    // connector. Never throws for a bus that cannot be had.
    BusConnector(QObject& receiver, QString address, QString name, Done done);
    // Calls the connecting off and closes the connection `name` (its objects must have been
    // taken off it, and the caller's copies of it dropped). Waits at most kEndMilliseconds.
    ~BusConnector();
    BusConnector(const BusConnector&) = delete;
    BusConnector& operator=(const BusConnector&) = delete;

    // The session bus's address as its clients are told it; empty when none is named (a console,
    // CI). Without an address libdbus and GIO would look for a bus themselves and might start
    // one, which the programs must never do.
    static QString SessionBusAddress();

  private:
    struct Shared;
    // The connecting thread's work.
    static void Connect(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace lumetra::platform
