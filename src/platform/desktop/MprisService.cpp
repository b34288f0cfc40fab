#include "platform/desktop/MprisService.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QMetaType>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/desktop/BusConnector.h"
#include "platform/files/FileUri.h"
#include "platform/trace/Trace.h"

namespace lumetra::platform {

namespace {

constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The connection the service has to itself, apart from any other user of the session bus in the
// process.
constexpr const char* kConnectionName = "lumetra-desktop-control";
// Track ids live below our own path: the MPRIS paths are reserved to the specification's names.
constexpr const char* kTrackIdPrefix = "/org/quandrel/lumetra/";

// The bus itself, and what it answers to RequestName.
constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
constexpr uint kDoNotQueue = 4;    // DBUS_NAME_FLAG_DO_NOT_QUEUE, and no replacing
constexpr uint kPrimaryOwner = 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
// How long the close waits for the bus to give the name up before it closes the connection.
constexpr int kReleaseMilliseconds = 300;

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* kReadOnly = "org.freedesktop.DBus.Error.PropertyReadOnly";
constexpr const char* kNotSupported = "org.freedesktop.DBus.Error.NotSupported";

// The two interfaces as introspection shows them (Qt adds the standard ones). Written out, so
// that the arguments carry the names clients know them by.
constexpr const char* kInterfacesXml = R"(  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek">
      <arg name="Offset" type="x" direction="in"/>
    </method>
    <method name="SetPosition">
      <arg name="TrackId" type="o" direction="in"/>
      <arg name="Position" type="x" direction="in"/>
    </method>
    <method name="OpenUri">
      <arg name="Uri" type="s" direction="in"/>
    </method>
    <signal name="Seeked">
      <arg name="Position" type="x"/>
    </signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="LoopStatus" type="s" access="readwrite"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Shuffle" type="b" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
)";

QString FromUtf8(const std::string& text) {
    // Bytes that are not UTF-8 become U+FFFD: a bus string must be valid UTF-8.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString FromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString StatusText(PlaybackStatus status) {
    switch (status) {
        case PlaybackStatus::Playing:
            return "Playing";
        case PlaybackStatus::Paused:
            return "Paused";
        case PlaybackStatus::Stopped:
            break;
    }
    return "Stopped";
}

QString LoopText(bool loopPlaylist) {
    return loopPlaylist ? "Playlist" : "None";
}

QDBusObjectPath TrackId(const DesktopTrack& track) {
    const std::string kind = track.audioCd ? "cd/" : "file/";
    return QDBusObjectPath(QString(kTrackIdPrefix) + QString::fromStdString(kind) +
                           QString::number(track.number));
}

// The same track, whatever more the player has learnt of it since (its length).
bool SameTrack(const std::optional<DesktopTrack>& a, const std::optional<DesktopTrack>& b) {
    return a && b && a->number == b->number && a->audioCd == b->audioCd && a->path == b->path;
}

QVariantMap Metadata(const std::optional<DesktopTrack>& track) {
    QVariantMap map;
    if (!track)
        return map;  // no current track: no metadata at all
    map["mpris:trackid"] = QVariant::fromValue(TrackId(*track));
    // A CD track has no address that another program could open: it goes without one.
    if (!track->audioCd)
        map["xesam:url"] = QString::fromStdString(FileUri(track->path));
    if (track->trackNumber > 0)
        map["xesam:trackNumber"] = track->trackNumber;
    map["xesam:title"] = FromUtf8(track->title);
    if (!track->artist.empty())
        map["xesam:artist"] = QStringList{FromUtf8(track->artist)};
    if (!track->album.empty())
        map["xesam:album"] = FromUtf8(track->album);
    if (track->lengthMicroseconds)
        map["mpris:length"] = static_cast<qlonglong>(*track->lengthMicroseconds);
    return map;
}

// One property of the two interfaces: how it reads from a published state, and the type a write
// must carry (none: read only).
struct Property {
    const char* interface;
    const char* name;
    std::function<QVariant(const DesktopState&)> read;
    std::optional<QMetaType::Type> writable = std::nullopt;
};

const std::vector<Property>& Properties() {
    using S = const DesktopState&;
    static const std::vector<Property> properties = {
        {kRootInterface, "CanQuit", [](S) { return QVariant(true); }},
        {kRootInterface, "CanRaise", [](S) { return QVariant(true); }},
        {kRootInterface, "HasTrackList", [](S) { return QVariant(false); }},
        {kRootInterface, "Identity", [](S) { return QVariant(QString("Lumetra")); }},
        // What the player plays: files from a disc and audio CDs.
        {kRootInterface, "SupportedUriSchemes",
         [](S) {
             return QVariant(QStringList{"file", "cdda"});
         }},
        {kRootInterface, "SupportedMimeTypes",
         [](S) {
             return QVariant(QStringList{"audio/mpeg", "audio/x-wav", "audio/wav", "audio/midi",
                                         "audio/x-midi"});
         }},
        {kPlayerInterface, "PlaybackStatus", [](S s) { return QVariant(StatusText(s.status)); }},
        {kPlayerInterface, "LoopStatus", [](S s) { return QVariant(LoopText(s.loopPlaylist)); },
         QMetaType::QString},
        // Only the normal rate is played; a request for another one changes nothing.
        {kPlayerInterface, "Rate", [](S) { return QVariant(1.0); }, QMetaType::Double},
        {kPlayerInterface, "Shuffle", [](S s) { return QVariant(s.shuffle); }, QMetaType::Bool},
        {kPlayerInterface, "Metadata", [](S s) { return QVariant(Metadata(s.track)); }},
        {kPlayerInterface, "Volume", [](S s) { return QVariant(s.volume); }, QMetaType::Double},
        // Carried on with the time since the state was published (Published).
        {kPlayerInterface, "Position",
         [](S s) { return QVariant(qlonglong{s.position.value_or(0)}); }},
        {kPlayerInterface, "MinimumRate", [](S) { return QVariant(1.0); }},
        {kPlayerInterface, "MaximumRate", [](S) { return QVariant(1.0); }},
        {kPlayerInterface, "CanGoNext", [](S s) { return QVariant(s.canGoNext); }},
        {kPlayerInterface, "CanGoPrevious", [](S s) { return QVariant(s.canGoPrevious); }},
        {kPlayerInterface, "CanPlay", [](S s) { return QVariant(s.canPlay); }},
        {kPlayerInterface, "CanPause", [](S s) { return QVariant(s.canPause); }},
        {kPlayerInterface, "CanSeek", [](S s) { return QVariant(s.canSeek); }},
        {kPlayerInterface, "CanControl", [](S) { return QVariant(true); }},
    };
    return properties;
}

const Property* FindProperty(const QString& interface, const QString& name) {
    for (const Property& property : Properties()) {
        if (interface == property.interface && name == property.name)
            return &property;
    }
    return nullptr;
}

bool KnownInterface(const QString& interface) {
    return interface == kRootInterface || interface == kPlayerInterface;
}

}  // namespace

// ---- The service ----------------------------------------------------------------------------

class MprisService::Impl {
  public:
    class Object;

    explicit Impl(DesktopTarget& target) : target_(target) {}
    ~Impl();

    void Start();
    bool On() const { return on_; }

    // GUI thread: publishes the target's state and tells the desktop what changed.
    void Publish();

    // Bus thread: the state published last, its position carried on to now while music plays.
    DesktopState Published() const {
        std::lock_guard lock(mutex_);
        return CarriedOn(published_, publishedAt_, std::chrono::steady_clock::now());
    }
    // Bus thread: hands `request` to the GUI thread, where it reaches the target; the state is
    // published again after it.
    void Forward(std::function<void(DesktopTarget&)> request) {
        QMetaObject::invokeMethod(
            &gui_,
            [this, request = std::move(request)] {
                request(target_);
                Publish();
            },
            Qt::QueuedConnection);
    }
    void Send(const QDBusMessage& message) {
        if (!connection_ || !connection_->send(message))
            Trace("error", "desktop: an answer cannot be sent");
    }

  private:
    // GUI thread: the connector's answer; then the bus's answer to the request for the name.
    void Connected(std::optional<QDBusConnection> connection, const std::string& why);
    void NameAnswered(const QDBusMessage& reply);
    // Takes the object off the bus and lets the connection go.
    void Stop();
    // Where playing stands at `now` by the state `state` published at `at`: as it was, plus the
    // time since while the state says Playing, never beyond the track's end.
    static DesktopState CarriedOn(DesktopState state, std::chrono::steady_clock::time_point at,
                                  std::chrono::steady_clock::time_point now);
    // Sends Seeked when the player moved within the current track on a request, or when its
    // position is not where playing since `before` would have taken it (a track that started
    // again, the player's own move): desktops then show the new position.
    void TellJump(const DesktopState& before, std::chrono::steady_clock::time_point beforeAt,
                  const DesktopState& now, std::chrono::steady_clock::time_point nowAt);

    DesktopTarget& target_;
    // Lives on the GUI thread: what the bus thread hands over runs there.
    QObject gui_;
    QThread thread_;
    std::unique_ptr<QDBusVirtualObject> object_;
    std::unique_ptr<BusConnector> connector_;
    std::optional<QDBusConnection> connection_;
    bool registered_ = false;
    bool on_ = false;
    mutable std::mutex mutex_;
    DesktopState published_;
    std::chrono::steady_clock::time_point publishedAt_;
};

// The object on the bus. It lives on the bus thread: everything it does there reads the
// published state or hands a request over, and nothing waits for the GUI thread.
class MprisService::Impl::Object final : public QDBusVirtualObject {
  public:
    explicit Object(Impl& service) : service_(service) {}

    QString introspect(const QString&) const override { return kInterfacesXml; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        const QString interface = message.interface();
        if (interface == kPropertiesInterface)
            return HandleProperties(message);
        if (interface == kRootInterface || interface == kPlayerInterface)
            return HandleMethod(message);
        // Introspection and the rest: Qt's own answer.
        return false;
    }

  private:
    void Reply(const QDBusMessage& message, const QVariantList& values = {}) {
        service_.Send(message.createReply(values));
    }
    void Fail(const QDBusMessage& message, const char* name, const QString& text) {
        service_.Send(message.createErrorReply(name, text));
    }
    bool Signature(const QDBusMessage& message, const char* expected) {
        if (message.signature() == expected)
            return true;
        Fail(message, kInvalidArgs,
             QString("%1 takes (%2), not (%3)")
                 .arg(message.member(), expected, message.signature()));
        return false;
    }

    // A request the target carries out on the GUI thread: answered at once, carried out when the
    // GUI thread gets to it.
    void Request(const QDBusMessage& message, DesktopAction action) {
        Trace("desktop", message.member().toStdString());
        Reply(message);
        service_.Forward([action](DesktopTarget& target) { target.Act(action); });
    }

    bool HandleMethod(const QDBusMessage& message) {
        const QString interface = message.interface();
        const QString member = message.member();
        struct Action {
            const char* interface;
            const char* name;
            DesktopAction action;
        };
        static const Action actions[] = {
            {kRootInterface, "Raise", DesktopAction::Raise},
            {kRootInterface, "Quit", DesktopAction::Quit},
            {kPlayerInterface, "Next", DesktopAction::Next},
            {kPlayerInterface, "Previous", DesktopAction::Previous},
            {kPlayerInterface, "Pause", DesktopAction::Pause},
            {kPlayerInterface, "PlayPause", DesktopAction::PlayPause},
            {kPlayerInterface, "Stop", DesktopAction::Stop},
            {kPlayerInterface, "Play", DesktopAction::Play},
        };
        for (const Action& known : actions) {
            if (interface == known.interface && member == known.name) {
                if (Signature(message, ""))
                    Request(message, known.action);
                return true;
            }
        }
        if (interface == kPlayerInterface && member == "Seek") {
            if (Signature(message, "x")) {
                const qlonglong offset = message.arguments().value(0).toLongLong();
                Trace("desktop", "Seek " + std::to_string(offset));
                Reply(message);
                service_.Forward([offset](DesktopTarget& target) { target.Seek(offset); });
            }
        } else if (interface == kPlayerInterface && member == "SetPosition") {
            if (Signature(message, "ox"))
                SetPosition(message);
        } else if (interface == kPlayerInterface && member == "OpenUri") {
            if (Signature(message, "s")) {
                Trace("desktop",
                      "OpenUri refused: " + message.arguments().value(0).toString().toStdString());
                Fail(message, kNotSupported,
                     "Lumetra plays the disc in its drive and opens nothing else");
            }
        } else {
            Fail(message, kUnknownMethod, "No method " + member + " in " + interface);
        }
        return true;
    }

    bool HandleProperties(const QDBusMessage& message) {
        const QString member = message.member();
        const QVariantList arguments = message.arguments();
        if (member == "Get") {
            if (!Signature(message, "ss"))
                return true;
            const Property* property =
                FindProperty(arguments[0].toString(), arguments[1].toString());
            if (property == nullptr) {
                Fail(message,
                     KnownInterface(arguments[0].toString()) ? kUnknownProperty : kUnknownInterface,
                     "No property " + arguments[1].toString() + " in " + arguments[0].toString());
                return true;
            }
            Reply(message,
                  {QVariant::fromValue(QDBusVariant(property->read(service_.Published())))});
        } else if (member == "GetAll") {
            if (!Signature(message, "s"))
                return true;
            const QString interface = arguments[0].toString();
            if (!KnownInterface(interface)) {
                Fail(message, kUnknownInterface, "No interface " + interface);
                return true;
            }
            const DesktopState state = service_.Published();
            QVariantMap all;
            for (const Property& property : Properties()) {
                if (interface == property.interface)
                    all[property.name] = property.read(state);
            }
            Reply(message, {all});
        } else if (member == "Set") {
            if (Signature(message, "ssv"))
                Set(message, arguments[0].toString(), arguments[1].toString(),
                    arguments[2].value<QDBusVariant>().variant());
        } else {
            Fail(message, kUnknownMethod, "No method " + member + " in " + kPropertiesInterface);
        }
        return true;
    }

    void SetPosition(const QDBusMessage& message) {
        const QDBusObjectPath id = message.arguments().value(0).value<QDBusObjectPath>();
        const qlonglong position = message.arguments().value(1).toLongLong();
        Trace("desktop", "SetPosition " + id.path().toStdString() + " " + std::to_string(position));
        Reply(message);
        const std::optional<DesktopTrack> track = service_.Published().track;
        // Meant for another track than the current one: stale, and ignored.
        if (!track || TrackId(*track) != id) {
            Trace("desktop", "SetPosition refused: not the current track");
            return;
        }
        service_.Forward([track = *track, position](DesktopTarget& target) {
            target.SetPosition(track, position);
        });
    }

    void Set(const QDBusMessage& message, const QString& interface, const QString& name,
             const QVariant& value) {
        const Property* property = FindProperty(interface, name);
        if (property == nullptr) {
            Fail(message, KnownInterface(interface) ? kUnknownProperty : kUnknownInterface,
                 "No property " + name + " in " + interface);
            return;
        }
        if (!property->writable) {
            Fail(message, kReadOnly, name + " is read only");
            return;
        }
        if (value.metaType().id() != *property->writable) {
            Fail(message, kInvalidArgs,
                 QString("%1 is a %2, not a %3")
                     .arg(name, QString::fromLatin1(QMetaType(*property->writable).name()),
                          QString::fromLatin1(value.metaType().name())));
            return;
        }
        Reply(message);
        if (name == "LoopStatus") {
            const QString loop = value.toString();
            Trace("desktop", "LoopStatus " + loop.toStdString());
            if (loop == "Playlist" || loop == "None") {
                service_.Forward([on = loop == "Playlist"](DesktopTarget& target) {
                    target.SetLoopPlaylist(on);
                });
            } else {
                // Repeating one track is not among the player's ways of playing.
                Trace("desktop", "LoopStatus refused: " + loop.toStdString());
            }
        } else if (name == "Shuffle") {
            const bool on = value.toBool();
            Trace("desktop", std::string("Shuffle ") + (on ? "true" : "false"));
            service_.Forward([on](DesktopTarget& target) { target.SetShuffle(on); });
        } else if (name == "Volume") {
            const double volume = value.toDouble();
            Trace("desktop", "Volume " + std::to_string(volume));
            service_.Forward([volume](DesktopTarget& target) { target.SetVolume(volume); });
        } else {
            Trace("desktop", name.toStdString() + " refused: " + value.toString().toStdString());
        }
    }

    Impl& service_;
};

MprisService::Impl::~Impl() {
    Stop();
}

void MprisService::Impl::Start() {
    const QString address = BusConnector::SessionBusAddress();
    if (address.isEmpty()) {
        Trace("desktop", "off: no session bus");
        return;
    }
    published_ = target_.State();
    publishedAt_ = std::chrono::steady_clock::now();
    thread_.setObjectName("desktop control");
    thread_.start();
    object_ = std::make_unique<Object>(*this);
    object_->moveToThread(&thread_);
    // The bus is connected to and the name asked for without the GUI thread waiting: a bus that
    // does not answer holds up neither the player's start nor its close.
    connector_ = std::make_unique<BusConnector>(
        gui_, address, kConnectionName,
        [this](std::optional<QDBusConnection> connection, const std::string& why) {
            Connected(std::move(connection), why);
        });
}

void MprisService::Impl::Connected(std::optional<QDBusConnection> connection,
                                   const std::string& why) {
    if (!connection) {
        Trace("desktop", "off: " + why);
        Stop();
        return;
    }
    connection_ = std::move(connection);
    if (!connection_->registerVirtualObject(FromView(kObjectPath), object_.get())) {
        Trace("desktop", "off: the object cannot be registered");
        Stop();
        return;
    }
    registered_ = true;
    // Never queued, never taking the name from another holder: a second player must not steer
    // the first one's listeners.
    QDBusMessage request =
        QDBusMessage::createMethodCall(kBusService, kBusPath, kBusInterface, "RequestName");
    request << FromView(kBusName) << kDoNotQueue;
    auto* answer = new QDBusPendingCallWatcher(connection_->asyncCall(request), &gui_);
    QObject::connect(answer, &QDBusPendingCallWatcher::finished, &gui_,
                     [this](QDBusPendingCallWatcher* call) {
                         call->deleteLater();
                         NameAnswered(call->reply());
                     });
}

void MprisService::Impl::NameAnswered(const QDBusMessage& reply) {
    if (!connection_)
        return;  // stopped meanwhile
    if (reply.type() != QDBusMessage::ReplyMessage) {
        Trace("desktop", "off: the name cannot be had: " + reply.errorMessage().toStdString());
        Stop();
        return;
    }
    if (reply.arguments().value(0).toUInt() != kPrimaryOwner) {
        Trace("desktop", "off: the name is taken");
        Stop();
        return;
    }
    on_ = true;
    Trace("desktop", "on");
    // Nobody could ask for the state before: it is published as it stands now, without a signal.
    std::lock_guard lock(mutex_);
    published_ = target_.State();
    publishedAt_ = std::chrono::steady_clock::now();
}

void MprisService::Impl::Stop() {
    if (connection_ && on_) {
        // Closing the connection gives the name up too; asked first, the bus tells the desktop
        // before the player has gone, but only as long as the bus answers at once.
        QDBusMessage release =
            QDBusMessage::createMethodCall(kBusService, kBusPath, kBusInterface, "ReleaseName");
        release << FromView(kBusName);
        connection_->call(release, QDBus::Block, kReleaseMilliseconds);
    }
    if (connection_ && registered_)
        connection_->unregisterObject(FromView(kObjectPath));
    on_ = false;
    registered_ = false;
    // The object goes once its thread has ended: nothing can be running in it any more.
    thread_.quit();
    thread_.wait();
    object_.reset();
    connection_.reset();
    // Closes the connection, or calls the connecting off.
    connector_.reset();
}

void MprisService::Impl::Publish() {
    if (!on_)
        return;
    const DesktopState now = target_.State();
    const auto nowAt = std::chrono::steady_clock::now();
    DesktopState before;
    std::chrono::steady_clock::time_point beforeAt;
    {
        std::lock_guard lock(mutex_);
        if (now == published_)
            return;
        before = published_;
        beforeAt = publishedAt_;
        published_ = now;
        publishedAt_ = nowAt;
    }
    TellJump(before, beforeAt, now, nowAt);
    QVariantMap changed;
    if (now.status != before.status)
        changed["PlaybackStatus"] = StatusText(now.status);
    if (now.loopPlaylist != before.loopPlaylist)
        changed["LoopStatus"] = LoopText(now.loopPlaylist);
    if (now.shuffle != before.shuffle)
        changed["Shuffle"] = now.shuffle;
    if (now.volume != before.volume)
        changed["Volume"] = now.volume;
    if (now.track != before.track)
        changed["Metadata"] = Metadata(now.track);
    if (now.canGoNext != before.canGoNext)
        changed["CanGoNext"] = now.canGoNext;
    if (now.canGoPrevious != before.canGoPrevious)
        changed["CanGoPrevious"] = now.canGoPrevious;
    if (now.canPlay != before.canPlay)
        changed["CanPlay"] = now.canPlay;
    if (now.canPause != before.canPause)
        changed["CanPause"] = now.canPause;
    if (now.canSeek != before.canSeek)
        changed["CanSeek"] = now.canSeek;
    // The position moves with every look while music plays; the desktop follows it by itself.
    if (changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(FromView(kObjectPath), kPropertiesInterface,
                                                     "PropertiesChanged");
    signal << QString(kPlayerInterface) << changed << QStringList();
    Send(signal);
}

DesktopState MprisService::Impl::CarriedOn(DesktopState state,
                                           std::chrono::steady_clock::time_point at,
                                           std::chrono::steady_clock::time_point now) {
    if (state.status != PlaybackStatus::Playing || !state.position)
        return state;
    *state.position += std::chrono::duration_cast<std::chrono::microseconds>(now - at).count();
    if (state.track && state.track->lengthMicroseconds)
        state.position = std::min(*state.position, *state.track->lengthMicroseconds);
    return state;
}

void MprisService::Impl::TellJump(const DesktopState& before,
                                  std::chrono::steady_clock::time_point beforeAt,
                                  const DesktopState& now,
                                  std::chrono::steady_clock::time_point nowAt) {
    // A move further than this from where playing would have taken it counts as a jump.
    constexpr std::int64_t kTolerance = 1'000'000;
    if (!now.position || !now.track)
        return;
    bool jumped = now.seeks != before.seeks;
    if (!jumped && before.position && SameTrack(before.track, now.track)) {
        // Paused or stopped before, it may have played since it went on; playing before, it may
        // have paused since: either way no further than the time in between.
        DesktopState playing = before;
        playing.status = PlaybackStatus::Playing;
        const std::int64_t earliest = *before.position - kTolerance;
        const std::int64_t latest =
            before.status == PlaybackStatus::Playing || now.status == PlaybackStatus::Playing
                ? *CarriedOn(playing, beforeAt, nowAt).position + kTolerance
                : *before.position + kTolerance;
        jumped = *now.position < earliest || *now.position > latest;
    }
    if (!jumped)
        return;
    QDBusMessage signal =
        QDBusMessage::createSignal(FromView(kObjectPath), kPlayerInterface, "Seeked");
    signal << static_cast<qlonglong>(*now.position);
    Send(signal);
}

MprisService::MprisService(DesktopTarget& target) : impl_(std::make_unique<Impl>(target)) {
    impl_->Start();
}

MprisService::~MprisService() = default;

bool MprisService::On() const {
    return impl_->On();
}

void MprisService::StateChanged() {
    impl_->Publish();
}

}  // namespace lumetra::platform
