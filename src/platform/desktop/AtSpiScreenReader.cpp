#include "platform/desktop/AtSpiScreenReader.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "platform/trace/Trace.h"

namespace lumetra::platform {

namespace {

constexpr const char* kA11yService = "org.a11y.Bus";
constexpr const char* kA11yPath = "/org/a11y/bus";
constexpr const char* kStatusInterface = "org.a11y.Status";
constexpr const char* kScreenReaderProperty = "ScreenReaderEnabled";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace

// Lives on the GUI thread; the bus answers there.
class AtSpiStatusWatch final : public QObject {
    Q_OBJECT

  public:
    AtSpiStatusWatch() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            Trace("screen-reader", "no session bus: none is seen");
            return;
        }
        bus.connect(kA11yService, kA11yPath, kPropertiesInterface, "PropertiesChanged", this,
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
                Set(value.canConvert<QDBusVariant>()
                        ? qvariant_cast<QDBusVariant>(value).variant().toBool()
                        : value.toBool());
            });
    }

    bool runs = false;

  private slots:
    void OnPropertiesChanged(const QString& interface, const QVariantMap& changed,
                             const QStringList&) {
        if (interface != kStatusInterface)
            return;
        const auto value = changed.find(kScreenReaderProperty);
        if (value != changed.end())
            Set(value->toBool());
    }

  private:
    void Set(bool now) {
        if (now != runs)
            Trace("screen-reader", now ? "on" : "off");
        runs = now;
    }
};

AtSpiScreenReader::AtSpiScreenReader() : watch_(std::make_unique<AtSpiStatusWatch>()) {}

AtSpiScreenReader::~AtSpiScreenReader() = default;

bool AtSpiScreenReader::Runs() const {
    return watch_->runs;
}

}  // namespace lumetra::platform

#include "AtSpiScreenReader.moc"
