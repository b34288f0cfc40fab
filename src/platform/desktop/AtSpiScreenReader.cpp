#include "platform/desktop/AtSpiScreenReader.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/BusConnector.h"
#include "platform/trace/Trace.h"

namespace lumetra::platform {

namespace {

constexpr const char* kA11yService = "org.a11y.Bus";
constexpr const char* kA11yPath = "/org/a11y/bus";
constexpr const char* kStatusInterface = "org.a11y.Status";
constexpr const char* kScreenReaderProperty = "ScreenReaderEnabled";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kRegistryService = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kRegistryInterface = "org.a11y.atspi.Registry";
constexpr const char* kAccessibilityBusName = "lumetra-accessibility-bus";
constexpr const char* kSessionBusName = "lumetra-screen-reader";
// How often the registry is asked again: a screen reader started or ended by hand is seen within
// this time.
constexpr int kListenersPollMilliseconds = 2000;

// Whether a listener for `event` hears focus changes: "object:state-changed:focused" or a
// wider class of it ("object:state-changed", "object:", everything), or the old "focus:". The
// registry may keep the name as given or in its own spelling ("Object:StateChanged:focused").
bool HearsFocus(const QString& event) {
    QString name = event.toLower();
    name.remove('-');
    name.remove('_');
    const QStringList parts = name.split(':');
    const auto part = [&](int i) { return i < parts.size() ? parts.at(i) : QString(); };
    if (part(0).isEmpty() || part(0) == "focus")
        return true;
    return part(0) == "object" &&
           (part(1).isEmpty() ||
            (part(1) == "statechanged" && (part(2).isEmpty() || part(2) == "focused")));
}

}  // namespace

// Lives on the GUI thread; the buses answer there. Both buses are connected to through
// BusConnector, so that a bus that does not answer holds up nothing.
class AtSpiStatusWatch final : public QObject {
    Q_OBJECT

  public:
    AtSpiStatusWatch() {
        const QString address = BusConnector::SessionBusAddress();
        if (address.isEmpty()) {
            Trace("screen-reader", "no session bus: none is seen");
            return;
        }
        sessionConnector_ = std::make_unique<BusConnector>(
            *this, address, kSessionBusName,
            [this](std::optional<QDBusConnection> bus, const std::string& why) {
                if (!bus) {
                    Trace("screen-reader", why + ": none is seen");
                    return;
                }
                session_ = std::move(bus);
                FollowFlag(*session_);
                FollowListeners(*session_);
            });
    }

    ~AtSpiStatusWatch() override {
        // The connections go with their connectors, once nothing here holds them any more.
        a11y_.reset();
        session_.reset();
        a11yConnector_.reset();
        sessionConnector_.reset();
    }

    bool runs = false;

  private slots:
    void OnPropertiesChanged(const QString& interface, const QVariantMap& changed,
                             const QStringList&) {
        if (interface != kStatusInterface)
            return;
        const auto value = changed.find(kScreenReaderProperty);
        if (value != changed.end()) {
            flag_ = value->toBool();
            Tell();
        }
    }

  private:
    void FollowFlag(QDBusConnection& bus) {
        // Any sender: naming org.a11y.Bus would make Qt ask the bus for the name's owner and wait
        // for the answer. Only that service speaks for this path and interface.
        bus.connect(QString(), kA11yPath, kPropertiesInterface, "PropertiesChanged", this,
                    SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList)));
        QDBusMessage ask =
            QDBusMessage::createMethodCall(kA11yService, kA11yPath, kPropertiesInterface, "Get");
        ask << QString(kStatusInterface) << QString(kScreenReaderProperty);
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answer) {
                const QDBusMessage reply = answer->reply();
                answer->deleteLater();
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                    Trace("screen-reader", "AT-SPI does not say: none is seen");
                    return;
                }
                const QVariant value = reply.arguments().front();
                flag_ = value.canConvert<QDBusVariant>()
                            ? qvariant_cast<QDBusVariant>(value).variant().toBool()
                            : value.toBool();
                Tell();
            });
    }

    // A screen reader started by hand leaves the flag false, but it listens for focus changes on
    // the accessibility bus, and the bus's registry knows every listener. The address of that bus
    // comes from the session bus; the registry is then asked now and every few seconds, each time
    // without waiting for the answer.
    void FollowListeners(QDBusConnection& session) {
        QDBusMessage ask =
            QDBusMessage::createMethodCall(kA11yService, kA11yPath, "org.a11y.Bus", "GetAddress");
        auto* watcher = new QDBusPendingCallWatcher(session.asyncCall(ask), this);
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answer) {
                const QDBusMessage reply = answer->reply();
                answer->deleteLater();
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                    Trace("screen-reader", "no accessibility bus: only the flag counts");
                    return;
                }
                ConnectRegistry(reply.arguments().front().toString());
            });
    }

    void ConnectRegistry(const QString& address) {
        if (a11yConnector_)
            return;
        a11yConnector_ = std::make_unique<BusConnector>(
            *this, address, kAccessibilityBusName,
            [this](std::optional<QDBusConnection> bus, const std::string&) {
                if (!bus) {
                    Trace("screen-reader",
                          "the accessibility bus does not answer: only the flag counts");
                    return;
                }
                a11y_ = std::move(bus);
                auto* poll = new QTimer(this);
                poll->setInterval(kListenersPollMilliseconds);
                QObject::connect(poll, &QTimer::timeout, this, [this] { AskListeners(); });
                poll->start();
                AskListeners();
            });
    }

    void AskListeners() {
        if (asking_ || !a11y_)
            return;  // the last question is still open
        QDBusConnection& a11y = *a11y_;
        QDBusMessage ask = QDBusMessage::createMethodCall(
            kRegistryService, kRegistryPath, kRegistryInterface, "GetRegisteredEvents");
        asking_ = true;
        auto* watcher = new QDBusPendingCallWatcher(a11y.asyncCall(ask), this);
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answer) {
                asking_ = false;
                const QDBusMessage reply = answer->reply();
                answer->deleteLater();
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                    return;  // kept as last told
                listener_ = AnyHearsFocus(reply.arguments().front());
                Tell();
            });
    }

    // The registry's answer: (bus name, event) for every listener.
    static bool AnyHearsFocus(const QVariant& answer) {
        if (!answer.canConvert<QDBusArgument>())
            return false;
        const QDBusArgument listeners = qvariant_cast<QDBusArgument>(answer);
        bool any = false;
        listeners.beginArray();
        while (!listeners.atEnd()) {
            QString bus;
            QString event;
            listeners.beginStructure();
            listeners >> bus >> event;
            listeners.endStructure();
            any = any || HearsFocus(event);
        }
        listeners.endArray();
        return any;
    }

    void Tell() {
        const bool now = flag_ || listener_;
        if (now != runs)
            Trace("screen-reader",
                  now ? (flag_ ? "on" : "on: a client hears focus changes") : "off");
        runs = now;
    }

    bool flag_ = false;      // AT-SPI's ScreenReaderEnabled
    bool listener_ = false;  // a client of the accessibility bus listens for focus changes
    bool asking_ = false;
    std::unique_ptr<BusConnector> sessionConnector_;
    std::unique_ptr<BusConnector> a11yConnector_;
    std::optional<QDBusConnection> session_;
    std::optional<QDBusConnection> a11y_;
};

AtSpiScreenReader::AtSpiScreenReader() : watch_(std::make_unique<AtSpiStatusWatch>()) {}

AtSpiScreenReader::~AtSpiScreenReader() = default;

bool AtSpiScreenReader::Runs() const {
    return watch_->runs;
}

}  // namespace lumetra::platform

#include "AtSpiScreenReader.moc"
