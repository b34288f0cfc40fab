#include "platform/desktop/MprisService.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/files/FileUri.h"
#include "platform/trace/Trace.h"

namespace lumetra::platform {

namespace {

constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Track ids live below our own path: the MPRIS paths are reserved to the specification's names.
constexpr const char* kTrackIdPrefix = "/org/quandrel/lumetra/";

QString FromUtf8(const std::string& text) {
    // Bytes that are not UTF-8 become U+FFFD: a bus string must be valid UTF-8.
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

QVariantMap Metadata(const std::optional<DesktopTrack>& track) {
    QVariantMap map;
    if (!track)
        return map;  // no current track: no metadata at all
    const std::string kind = track->audioCd ? "cd/" : "file/";
    map["mpris:trackid"] = QVariant::fromValue(QDBusObjectPath(
        QString(kTrackIdPrefix) + QString::fromStdString(kind) + QString::number(track->number)));
    if (track->audioCd) {
        map["xesam:url"] = QString("cdda://%1").arg(track->number);
        map["xesam:trackNumber"] = track->number;
    } else {
        map["xesam:url"] = QString::fromStdString(FileUri(track->path));
    }
    map["xesam:title"] = FromUtf8(track->title);
    if (!track->album.empty())
        map["xesam:album"] = FromUtf8(track->album);
    if (track->lengthMicroseconds)
        map["mpris:length"] = static_cast<qlonglong>(*track->lengthMicroseconds);
    return map;
}

bool SessionBusNamed() {
    // Without an address libdbus would look for the bus itself (and might try to start one): a
    // console or CI has none, and the player must not make one.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ignored);
}

}  // namespace

// ---- The two interfaces ---------------------------------------------------------------------

class RootAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ CanQuit)
    Q_PROPERTY(bool CanRaise READ CanRaise)
    Q_PROPERTY(bool HasTrackList READ HasTrackList)
    Q_PROPERTY(QString Identity READ Identity)
    Q_PROPERTY(QStringList SupportedUriSchemes READ SupportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ SupportedMimeTypes)

  public:
    RootAdaptor(QObject* parent, DesktopTarget& target)
        : QDBusAbstractAdaptor(parent), target_(target) {}

    bool CanQuit() const { return true; }
    bool CanRaise() const { return true; }
    bool HasTrackList() const { return false; }
    QString Identity() const { return "Lumetra"; }
    // What the player plays: files from a disc and audio CDs.
    QStringList SupportedUriSchemes() const { return {"file", "cdda"}; }
    QStringList SupportedMimeTypes() const {
        return {"audio/mpeg", "audio/x-wav", "audio/wav", "audio/midi", "audio/x-midi"};
    }

  public Q_SLOTS:
    void Raise() { Request(DesktopAction::Raise, "Raise"); }
    void Quit() { Request(DesktopAction::Quit, "Quit"); }

  private:
    void Request(DesktopAction action, const char* name) {
        Trace("desktop", name);
        target_.Act(action);
    }

    DesktopTarget& target_;
};

class PlayerAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ PlaybackStatus)
    Q_PROPERTY(QString LoopStatus READ LoopStatus WRITE SetLoopStatus)
    Q_PROPERTY(double Rate READ Rate WRITE SetRate)
    Q_PROPERTY(bool Shuffle READ Shuffle WRITE SetShuffle)
    Q_PROPERTY(QVariantMap Metadata READ Metadata)
    Q_PROPERTY(double Volume READ Volume WRITE SetVolume)
    Q_PROPERTY(qlonglong Position READ Position)
    Q_PROPERTY(double MinimumRate READ Rate)
    Q_PROPERTY(double MaximumRate READ Rate)
    Q_PROPERTY(bool CanGoNext READ CanControlTracks)
    Q_PROPERTY(bool CanGoPrevious READ CanControlTracks)
    Q_PROPERTY(bool CanPlay READ CanControlTracks)
    Q_PROPERTY(bool CanPause READ CanControlTracks)
    Q_PROPERTY(bool CanSeek READ CanSeek)
    Q_PROPERTY(bool CanControl READ CanControl)

  public:
    PlayerAdaptor(QObject* parent, DesktopTarget& target, std::function<void()> afterRequest)
        : QDBusAbstractAdaptor(parent), target_(target), afterRequest_(std::move(afterRequest)) {}

    QString PlaybackStatus() const { return StatusText(target_.State().status); }
    QString LoopStatus() const { return LoopText(target_.State().loopPlaylist); }
    void SetLoopStatus(const QString& value) {
        Trace("desktop", "LoopStatus " + value.toStdString());
        if (value == "Playlist" || value == "None") {
            target_.SetLoopPlaylist(value == "Playlist");
        } else {
            // Repeating one track is not among the player's ways of playing.
            Trace("desktop", "LoopStatus refused: " + value.toStdString());
        }
        afterRequest_();
    }
    // Only the normal rate is played; a request for another one changes nothing.
    double Rate() const { return 1.0; }
    void SetRate(double value) { Trace("desktop", "Rate refused: " + std::to_string(value)); }
    bool Shuffle() const { return target_.State().shuffle; }
    void SetShuffle(bool on) {
        Trace("desktop", std::string("Shuffle ") + (on ? "true" : "false"));
        target_.SetShuffle(on);
        afterRequest_();
    }
    QVariantMap Metadata() const { return platform::Metadata(target_.State().track); }
    double Volume() const { return target_.State().volume; }
    void SetVolume(double value) {
        Trace("desktop", "Volume " + std::to_string(value));
        target_.SetVolume(value);
        afterRequest_();
    }
    // The player does not follow its position within a track.
    qlonglong Position() const { return 0; }
    bool CanControlTracks() const { return target_.State().canControl; }
    bool CanSeek() const { return false; }
    bool CanControl() const { return true; }

  public Q_SLOTS:
    void Next() { Request(DesktopAction::Next, "Next"); }
    void Previous() { Request(DesktopAction::Previous, "Previous"); }
    void Pause() { Request(DesktopAction::Pause, "Pause"); }
    void PlayPause() { Request(DesktopAction::PlayPause, "PlayPause"); }
    void Stop() { Request(DesktopAction::Stop, "Stop"); }
    void Play() { Request(DesktopAction::Play, "Play"); }
    // CanSeek is false: seeking has no effect.
    void Seek(qlonglong) { Trace("desktop", "Seek refused"); }
    void SetPosition(const QDBusObjectPath&, qlonglong) { Trace("desktop", "SetPosition refused"); }
    // The player plays the disc in its drive and opens nothing else.
    void OpenUri(const QString& uri, const QDBusMessage& message) {
        Trace("desktop", "OpenUri refused: " + uri.toStdString());
        message.setDelayedReply(true);
        QDBusConnection::sessionBus().send(
            message.createErrorReply("org.freedesktop.DBus.Error.NotSupported",
                                     "Lumetra plays the disc in its drive and opens nothing else"));
    }

  Q_SIGNALS:
    void Seeked(qlonglong position);

  private:
    void Request(DesktopAction action, const char* name) {
        Trace("desktop", name);
        target_.Act(action);
        afterRequest_();
    }

    DesktopTarget& target_;
    std::function<void()> afterRequest_;
};

// ---- The service ----------------------------------------------------------------------------

class MprisService::Impl {
  public:
    explicit Impl(DesktopTarget& target) : target_(target) {}

    ~Impl() {
        if (!on_)
            return;
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QString::fromUtf8(kBusName.data(), kBusName.size()));
        bus.unregisterObject(QString::fromUtf8(kObjectPath.data(), kObjectPath.size()));
    }

    void Start() {
        if (!SessionBusNamed()) {
            Trace("desktop", "off: no session bus");
            return;
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            Trace("desktop", "off: no session bus: " + bus.lastError().message().toStdString());
            return;
        }
        new RootAdaptor(&object_, target_);
        new PlayerAdaptor(&object_, target_, [this] { Publish(); });
        const QString path = QString::fromUtf8(kObjectPath.data(), kObjectPath.size());
        if (!bus.registerObject(path, &object_, QDBusConnection::ExportAdaptors)) {
            Trace("desktop", "off: the object cannot be registered");
            return;
        }
        // Never queued, never taking the name from another holder: a second player must not
        // steer the first one's listeners.
        if (!bus.registerService(QString::fromUtf8(kBusName.data(), kBusName.size()))) {
            Trace("desktop", "off: the name is taken: " + bus.lastError().message().toStdString());
            bus.unregisterObject(path);
            return;
        }
        on_ = true;
        published_ = target_.State();
        Trace("desktop", "on");
    }

    bool On() const { return on_; }

    // Tells the desktop which of the Player interface's properties changed since the last time.
    void Publish() {
        if (!on_)
            return;
        const DesktopState now = target_.State();
        if (now == published_)
            return;
        QVariantMap changed;
        if (now.status != published_.status)
            changed["PlaybackStatus"] = StatusText(now.status);
        if (now.loopPlaylist != published_.loopPlaylist)
            changed["LoopStatus"] = LoopText(now.loopPlaylist);
        if (now.shuffle != published_.shuffle)
            changed["Shuffle"] = now.shuffle;
        if (now.volume != published_.volume)
            changed["Volume"] = now.volume;
        if (now.track != published_.track)
            changed["Metadata"] = Metadata(now.track);
        if (now.canControl != published_.canControl) {
            for (const char* name : {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause"})
                changed[name] = now.canControl;
        }
        published_ = now;
        QDBusMessage signal =
            QDBusMessage::createSignal(QString::fromUtf8(kObjectPath.data(), kObjectPath.size()),
                                       kPropertiesInterface, "PropertiesChanged");
        signal << QString(kPlayerInterface) << changed << QStringList();
        if (!QDBusConnection::sessionBus().send(signal))
            Trace("error", "desktop: the change cannot be sent");
    }

  private:
    DesktopTarget& target_;
    QObject object_;
    bool on_ = false;
    DesktopState published_;
};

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

#include "MprisService.moc"
