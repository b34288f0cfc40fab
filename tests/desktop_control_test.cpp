// Desktop control on a private session bus: the MPRIS2 service against a scripted player, seen
// from a second connection as any client sees it. What the player does with the requests is
// tested on the engine (desktop_remote_test) and end to end with a real client (the player
// process test).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SessionBus.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "platform/desktop/MprisService.h"

namespace lumetra {

// Collects the PropertiesChanged signals the service sends.
class ChangeListener : public QObject {
    Q_OBJECT

  public:
    std::vector<QVariantMap> changes;

  public Q_SLOTS:
    void PropertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList&) {
        if (interface == "org.mpris.MediaPlayer2.Player")
            changes.push_back(changed);
    }
};

// Collects the Seeked signals the service sends.
class SeekListener : public QObject {
    Q_OBJECT

  public:
    std::vector<qlonglong> positions;

  public Q_SLOTS:
    void Seeked(qlonglong position) { positions.push_back(position); }
};

namespace {

using platform::DesktopAction;
using platform::DesktopState;
using platform::DesktopTrack;
using platform::MprisService;
using platform::PlaybackStatus;

const QString kService = "org.mpris.MediaPlayer2.lumetra";
const QString kPath = "/org/mpris/MediaPlayer2";
const QString kRoot = "org.mpris.MediaPlayer2";
const QString kPlayer = "org.mpris.MediaPlayer2.Player";

// The player's side, scripted: a state the test sets, and every request written down.
class ScriptedTarget final : public platform::DesktopTarget {
  public:
    DesktopState state;
    std::vector<std::string> requests;

    void Act(DesktopAction action) override {
        static const char* const kNames[] = {"Next", "Previous", "Pause", "PlayPause",
                                             "Play", "Stop",     "Raise", "Quit"};
        requests.push_back(kNames[static_cast<int>(action)]);
    }
    void SetLoopPlaylist(bool on) override { requests.push_back(on ? "loop on" : "loop off"); }
    void SetShuffle(bool on) override { requests.push_back(on ? "shuffle on" : "shuffle off"); }
    void SetVolume(double volume) override {
        requests.push_back("volume " + std::to_string(volume));
    }
    void Seek(std::int64_t offset) override {
        requests.push_back("seek " + std::to_string(offset));
    }
    void SetPosition(const DesktopTrack& track, std::int64_t position) override {
        requests.push_back("position " + std::to_string(track.number) + " " +
                           std::to_string(position));
    }
    DesktopState State() const override { return state; }
};

// One bus for the whole program: Qt keeps its session connection for the life of the process.
class DesktopControlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        bus_ = new test::SessionBus();
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
        static int argc = 1;
        static char name[] = "desktop_control_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        delete bus_;
    }

    void SetUp() override {
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus_->Address()), "client"));
        ASSERT_TRUE(client_->isConnected());
    }
    void TearDown() override {
        client_.reset();
        QDBusConnection::disconnectFromBus("client");
    }

    // A call from the client; the service answers from this thread's event loop meanwhile.
    QDBusMessage Call(const QString& interface, const QString& method,
                      const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, interface, method);
        call.setArguments(arguments);
        return client_->call(call, QDBus::BlockWithGui, 5000);
    }

    QVariant Get(const QString& interface, const QString& property) {
        const QDBusMessage reply =
            Call("org.freedesktop.DBus.Properties", "Get", {interface, property});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << property.toStdString() << ": " << reply.errorMessage().toStdString();
        if (reply.arguments().isEmpty())
            return {};
        return reply.arguments().front().value<QDBusVariant>().variant();
    }

    QVariantMap Metadata() {
        const QVariant value = Get(kPlayer, "Metadata");
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    }

    QDBusMessage Set(const QString& property, const QVariant& value) {
        return Call("org.freedesktop.DBus.Properties", "Set",
                    {kPlayer, property, QVariant::fromValue(QDBusVariant(value))});
    }

    // Runs the event loop for `ms` milliseconds, or until `condition` holds when `ms` is 0 (for at
    // most five seconds).
    template <typename Condition>
    static void RunFor(int ms, Condition condition) {
        if (ms == 0) {
            RunUntil(condition);
            return;
        }
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Runs the event loop until `condition` holds, for at most five seconds.
    template <typename Condition>
    static bool RunUntil(Condition condition) {
        const QDeadlineTimer deadline(5000);
        while (!condition() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    }

    static test::SessionBus* bus_;
    static QCoreApplication* app_;
    std::unique_ptr<QDBusConnection> client_;
};

test::SessionBus* DesktopControlTest::bus_ = nullptr;
QCoreApplication* DesktopControlTest::app_ = nullptr;

DesktopTrack FileTrack() {
    DesktopTrack track;
    track.number = 4;
    track.path = "/media/disc/Вальсы/Вальс ля минор.mp3";
    track.title = "Вальс ля минор";
    track.album = "Вальсы";
    track.lengthMicroseconds = 61'500'000;
    return track;
}

// First in the program: the trace file is chosen at the first event a process traces.
TEST(DesktopControlOff, WithoutASessionBusThePlayerGoesOnAndSaysSoOnce) {
    const std::string trace = test::TraceOfChild([] {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ScriptedTarget target;
        MprisService service(target);
        if (service.On())
            _exit(3);
        service.StateChanged();
    });
    EXPECT_EQ(test::TraceEvents(trace), std::vector<std::string>({"desktop off: no session bus"}));
}

TEST_F(DesktopControlTest, TheRootInterfaceDescribesThePlayer) {
    ScriptedTarget target;
    MprisService service(target);
    ASSERT_TRUE(RunUntil([&] { return service.On(); }));

    EXPECT_EQ(Get(kRoot, "Identity").toString(), "Lumetra");
    EXPECT_TRUE(Get(kRoot, "CanQuit").toBool());
    EXPECT_TRUE(Get(kRoot, "CanRaise").toBool());
    EXPECT_FALSE(Get(kRoot, "HasTrackList").toBool());
    EXPECT_EQ(Get(kRoot, "SupportedUriSchemes").toStringList(), QStringList({"file", "cdda"}));
    const QStringList types = Get(kRoot, "SupportedMimeTypes").toStringList();
    for (const char* type : {"audio/mpeg", "audio/x-wav", "audio/midi"})
        EXPECT_TRUE(types.contains(type)) << type;
    EXPECT_FALSE(Get(kPlayer, "CanSeek").toBool());
    EXPECT_TRUE(Get(kPlayer, "CanControl").toBool());
}

TEST_F(DesktopControlTest, ThePlayerInterfaceShowsTheTargetsState) {
    struct Case {
        const char* name;
        PlaybackStatus status;
        bool next, previous, play, pause;
        bool loop;
        const char* statusText;
        const char* loopText;
    };
    const Case cases[] = {
        {"playing", PlaybackStatus::Playing, true, false, true, true, true, "Playing", "Playlist"},
        {"paused", PlaybackStatus::Paused, false, true, true, true, false, "Paused", "None"},
        {"stopped at the end", PlaybackStatus::Stopped, false, false, false, false, false,
         "Stopped", "None"},
    };
    ScriptedTarget target;
    MprisService service(target);
    ASSERT_TRUE(RunUntil([&] { return service.On(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target.state.status = c.status;
        target.state.canGoNext = c.next;
        target.state.canGoPrevious = c.previous;
        target.state.canPlay = c.play;
        target.state.canPause = c.pause;
        target.state.loopPlaylist = c.loop;
        target.state.shuffle = !c.loop;
        target.state.volume = c.loop ? 0.8 : 0.0;
        // The desktop sees the state once it is published.
        EXPECT_NE(Get(kPlayer, "PlaybackStatus").toString(), c.statusText);
        service.StateChanged();
        EXPECT_EQ(Get(kPlayer, "PlaybackStatus").toString(), c.statusText);
        EXPECT_EQ(Get(kPlayer, "LoopStatus").toString(), c.loopText);
        EXPECT_EQ(Get(kPlayer, "Shuffle").toBool(), !c.loop);
        EXPECT_DOUBLE_EQ(Get(kPlayer, "Volume").toDouble(), target.state.volume);
        EXPECT_EQ(Get(kPlayer, "CanGoNext").toBool(), c.next);
        EXPECT_EQ(Get(kPlayer, "CanGoPrevious").toBool(), c.previous);
        EXPECT_EQ(Get(kPlayer, "CanPlay").toBool(), c.play);
        EXPECT_EQ(Get(kPlayer, "CanPause").toBool(), c.pause);
        const QDBusMessage all = Call("org.freedesktop.DBus.Properties", "GetAll", {kPlayer});
        ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage);
        const QVariantMap values = qdbus_cast<QVariantMap>(all.arguments().front());
        EXPECT_EQ(values["PlaybackStatus"].toString(), c.statusText);
        EXPECT_EQ(values.size(), 15);
    }
}

TEST_F(DesktopControlTest, MetadataNamesTheFileOrTheCdTrackAndNothingWithoutATrack) {
    ScriptedTarget target;
    MprisService service(target);
    ASSERT_TRUE(RunUntil([&] { return service.On(); }));

    target.state.track = FileTrack();
    service.StateChanged();
    QVariantMap file = Metadata();
    EXPECT_EQ(file["mpris:trackid"].value<QDBusObjectPath>().path(),
              "/org/quandrel/lumetra/file/4");
    EXPECT_EQ(file["xesam:url"].toString(),
              "file:///media/disc/%D0%92%D0%B0%D0%BB%D1%8C%D1%81%D1%8B/"
              "%D0%92%D0%B0%D0%BB%D1%8C%D1%81%20%D0%BB%D1%8F%20%D0%BC%D0%B8%D0%BD%D0%BE%D1%80.mp3");
    EXPECT_EQ(file["xesam:title"].toString(), QString::fromUtf8("Вальс ля минор"));
    EXPECT_EQ(file["xesam:album"].toString(), QString::fromUtf8("Вальсы"));
    EXPECT_EQ(file["mpris:length"].toLongLong(), 61'500'000);
    EXPECT_FALSE(file.contains("xesam:trackNumber"));
    EXPECT_FALSE(file.contains("xesam:artist")) << "no artist is known";

    // What the file's tags say.
    target.state.track->artist = "Шопен";
    target.state.track->trackNumber = 7;
    service.StateChanged();
    file = Metadata();
    EXPECT_EQ(file["xesam:artist"].toStringList(), QStringList{QString::fromUtf8("Шопен")});
    EXPECT_EQ(file["xesam:trackNumber"].toInt(), 7);

    // A name that is not UTF-8 still makes a valid message.
    target.state.track->title = "Gr\xFC\xDF";
    target.state.track->lengthMicroseconds.reset();
    service.StateChanged();
    file = Metadata();
    EXPECT_EQ(file["xesam:title"].toString(), QString::fromUtf8("Gr\uFFFD\uFFFD"));
    EXPECT_FALSE(file.contains("mpris:length"));

    DesktopTrack cd;
    cd.number = 3;
    cd.audioCd = true;
    cd.title = "Трек №3";
    cd.album = "Audio CD";
    cd.trackNumber = 3;
    target.state.track = cd;
    service.StateChanged();
    const QVariantMap disc = Metadata();
    EXPECT_EQ(disc["mpris:trackid"].value<QDBusObjectPath>().path(), "/org/quandrel/lumetra/cd/3");
    EXPECT_EQ(disc["xesam:trackNumber"].toInt(), 3);
    EXPECT_FALSE(disc.contains("xesam:url")) << "a CD track has no address to open";

    target.state.track.reset();
    service.StateChanged();
    EXPECT_TRUE(Metadata().isEmpty());
}

TEST_F(DesktopControlTest, EveryRequestReachesTheTarget) {
    struct Case {
        QString interface;
        QString method;
        QVariantList arguments;
        std::vector<std::string> requests;  // empty: the call has no effect
    };
    const Case cases[] = {
        {kPlayer, "Next", {}, {"Next"}},
        {kPlayer, "Previous", {}, {"Previous"}},
        {kPlayer, "Pause", {}, {"Pause"}},
        {kPlayer, "PlayPause", {}, {"PlayPause"}},
        {kPlayer, "Play", {}, {"Play"}},
        {kPlayer, "Stop", {}, {"Stop"}},
        {kRoot, "Raise", {}, {"Raise"}},
        {kRoot, "Quit", {}, {"Quit"}},
        {kPlayer, "Seek", {qlonglong(-5'000'000)}, {"seek -5000000"}},
        {kPlayer,
         "SetPosition",
         {QVariant::fromValue(QDBusObjectPath("/org/quandrel/lumetra/file/4")), qlonglong(30)},
         {"position 4 30"}},
        // Meant for another track than the current one: stale, ignored.
        {kPlayer,
         "SetPosition",
         {QVariant::fromValue(QDBusObjectPath("/org/quandrel/lumetra/file/0")), qlonglong(30)},
         {}},
        {kPlayer,
         "SetPosition",
         {QVariant::fromValue(QDBusObjectPath("/org/quandrel/lumetra/cd/4")), qlonglong(30)},
         {}},
    };
    ScriptedTarget target;
    target.state.track = FileTrack();
    MprisService service(target);
    ASSERT_TRUE(RunUntil([&] { return service.On(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method.toStdString());
        target.requests.clear();
        const QDBusMessage reply = Call(c.interface, c.method, c.arguments);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // Answered at once; carried out when the GUI thread gets to it.
        RunFor(c.requests.empty() ? 100 : 0, [&] { return target.requests == c.requests; });
        EXPECT_EQ(target.requests, c.requests);
    }

    target.requests.clear();
    const QDBusMessage open = Call(kPlayer, "OpenUri", {QString("file:///tmp/a.mp3")});
    EXPECT_EQ(open.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(open.errorName(), "org.freedesktop.DBus.Error.NotSupported");

    // Arguments of the wrong kind are refused with the standard error, and change nothing.
    const QDBusMessage seek = Call(kPlayer, "Seek", {QString("far")});
    EXPECT_EQ(seek.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
    const QDBusMessage next = Call(kPlayer, "Next", {1});
    EXPECT_EQ(next.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
    RunFor(100, [] { return false; });
    EXPECT_TRUE(target.requests.empty());
}

TEST_F(DesktopControlTest, WritablePropertiesReachTheTargetAndUnknownLoopsAreRefused) {
    struct Case {
        const char* property;
        QVariant value;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"LoopStatus", QString("Playlist"), {"loop on"}},
        {"LoopStatus", QString("None"), {"loop off"}},
        {"LoopStatus", QString("Track"), {}},
        {"Shuffle", true, {"shuffle on"}},
        {"Shuffle", false, {"shuffle off"}},
        {"Volume", 0.5, {"volume 0.500000"}},
        {"Rate", 2.0, {}},
    };
    ScriptedTarget target;
    MprisService service(target);
    ASSERT_TRUE(RunUntil([&] { return service.On(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " " + c.value.toString().toStdString());
        target.requests.clear();
        const QDBusMessage reply = Set(c.property, c.value);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        RunFor(c.requests.empty() ? 100 : 0, [&] { return target.requests == c.requests; });
        EXPECT_EQ(target.requests, c.requests);
    }

    // A value of the wrong type, a property that is only read, one that does not exist: each
    // gets the standard error, and nothing reaches the target.
    struct Refusal {
        const char* property;
        QVariant value;
        const char* error;
    };
    const Refusal refusals[] = {
        {"Volume", QString("loud"), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Volume", 1, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Shuffle", QString("On"), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"LoopStatus", true, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"PlaybackStatus", QString("Playing"), "org.freedesktop.DBus.Error.PropertyReadOnly"},
        {"Loudness", 0.5, "org.freedesktop.DBus.Error.UnknownProperty"},
    };
    target.requests.clear();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(r.property) + " " + r.value.toString().toStdString());
        const QDBusMessage reply = Set(r.property, r.value);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName().toStdString(), r.error);
    }
    RunFor(100, [] { return false; });
    EXPECT_TRUE(target.requests.empty());
}

TEST_F(DesktopControlTest, IntrospectionNamesTheArgumentsAndTypes) {
    ScriptedTarget target;
    MprisService service(target);
    ASSERT_TRUE(RunUntil([&] { return service.On(); }));
    const QDBusMessage reply =
        Call("org.freedesktop.DBus.Introspectable", "Introspect", QVariantList());
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QString xml = reply.arguments().front().toString();
    for (const char* part : {
             R"(<arg name="Offset" type="x" direction="in"/>)",
             R"(<arg name="TrackId" type="o" direction="in"/>)",
             R"(<arg name="Position" type="x" direction="in"/>)",
             R"(<arg name="Uri" type="s" direction="in"/>)",
             R"(<property name="Volume" type="d" access="readwrite"/>)",
             R"(<property name="Metadata" type="a{sv}" access="read"/>)",
             R"(<interface name="org.freedesktop.DBus.Properties">)",
         }) {
        EXPECT_TRUE(xml.contains(QString::fromUtf8(part))) << part;
    }
}

TEST_F(DesktopControlTest, EveryCallIsAnsweredAtOnceWhileTheGuiThreadIsBusy) {
    ScriptedTarget target;
    target.state.status = PlaybackStatus::Playing;
    MprisService service(target);
    ASSERT_TRUE(RunUntil([&] { return service.On(); }));

    // The GUI thread (this one) sleeps, as it does while an announcement is heard; a client on
    // another thread reads and asks meanwhile.
    std::vector<std::pair<std::string, long long>> answers;
    std::thread client([&] {
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(bus_->Address()), "busy client");
        const auto timed = [&](const std::string& what, QDBusMessage call) {
            const auto start = std::chrono::steady_clock::now();
            const QDBusMessage reply = connection.call(call, QDBus::Block, 5000);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            answers.emplace_back(
                what + (reply.type() == QDBusMessage::ReplyMessage ? "" : " failed"), took.count());
        };
        QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath,
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << kPlayer << QString("PlaybackStatus");
        timed("Get", get);
        timed("Next", QDBusMessage::createMethodCall(kService, kPath, kPlayer, "Next"));
        timed("Introspect",
              QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Introspectable",
                                             "Introspect"));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(target.requests.empty()) << "the request ran off the GUI thread";
    client.join();
    QDBusConnection::disconnectFromBus("busy client");

    ASSERT_EQ(answers.size(), 3u);
    for (const auto& [what, ms] : answers) {
        EXPECT_EQ(what.find("failed"), std::string::npos) << what;
        EXPECT_LT(ms, 100) << what;
    }
    // Once the GUI thread is free, the request is carried out.
    EXPECT_TRUE(RunUntil([&] { return target.requests == std::vector<std::string>{"Next"}; }));
}

TEST_F(DesktopControlTest, ChangesAreAnnouncedOnceWithWhatChanged) {
    ScriptedTarget target;
    MprisService service(target);
    ASSERT_TRUE(RunUntil([&] { return service.On(); }));
    ChangeListener listener;
    ASSERT_TRUE(client_->connect(kService, kPath, "org.freedesktop.DBus.Properties",
                                 "PropertiesChanged", &listener,
                                 SLOT(PropertiesChanged(QString, QVariantMap, QStringList))));

    // Nothing changed: nothing is sent. Then a disc starts playing.
    service.StateChanged();
    target.state.status = PlaybackStatus::Playing;
    target.state.canGoNext = target.state.canGoPrevious = true;
    target.state.canPlay = target.state.canPause = true;
    target.state.track = FileTrack();
    service.StateChanged();
    ASSERT_TRUE(RunUntil([&] { return !listener.changes.empty(); }));
    QStringList first = listener.changes.front().keys();
    first.sort();
    EXPECT_EQ(first, QStringList({"CanGoNext", "CanGoPrevious", "CanPause", "CanPlay", "Metadata",
                                  "PlaybackStatus"}));
    EXPECT_EQ(listener.changes.front()["PlaybackStatus"].toString(), "Playing");

    // Each further change alone, once; a second report of the same state sends nothing.
    target.state.volume = 0.4;
    service.StateChanged();
    service.StateChanged();
    target.state.loopPlaylist = true;
    target.state.shuffle = true;
    service.StateChanged();
    ASSERT_TRUE(RunUntil([&] { return listener.changes.size() >= 3; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    ASSERT_EQ(listener.changes.size(), 3u);
    EXPECT_EQ(listener.changes[1].keys(), QStringList({"Volume"}));
    EXPECT_DOUBLE_EQ(listener.changes[1]["Volume"].toDouble(), 0.4);
    EXPECT_EQ(listener.changes[2]["LoopStatus"].toString(), "Playlist");
    EXPECT_TRUE(listener.changes[2]["Shuffle"].toBool());
}

TEST_F(DesktopControlTest, ThePositionIsReadLiveAndJumpsWithinTheTrackAreAnnounced) {
    ScriptedTarget target;
    MprisService service(target);
    ASSERT_TRUE(RunUntil([&] { return service.On(); }));
    SeekListener listener;
    ASSERT_TRUE(
        client_->connect(kService, kPath, kPlayer, "Seeked", &listener, SLOT(Seeked(qlonglong))));
    ChangeListener changes;
    ASSERT_TRUE(client_->connect(kService, kPath, "org.freedesktop.DBus.Properties",
                                 "PropertiesChanged", &changes,
                                 SLOT(PropertiesChanged(QString, QVariantMap, QStringList))));

    EXPECT_EQ(Get(kPlayer, "Position").toLongLong(), 0);  // no track
    EXPECT_FALSE(Get(kPlayer, "CanSeek").toBool());

    // Playing: the position moves on with the time, without the player telling it again.
    target.state.status = PlaybackStatus::Playing;
    target.state.canPause = true;
    target.state.canSeek = true;
    target.state.track = FileTrack();
    target.state.position = 20'000'000;
    service.StateChanged();
    ASSERT_TRUE(RunUntil([&] { return !changes.changes.empty(); }));
    EXPECT_TRUE(changes.changes.front()["CanSeek"].toBool());
    EXPECT_FALSE(changes.changes.front().contains("Position")) << "a position is never announced";
    EXPECT_TRUE(Get(kPlayer, "CanSeek").toBool());
    RunFor(300, [] { return false; });
    const qlonglong moved = Get(kPlayer, "Position").toLongLong();
    EXPECT_GE(moved, 20'300'000);
    EXPECT_LT(moved, 25'000'000);
    // Never beyond the track's end.
    target.state.position = 61'400'000;
    service.StateChanged();
    RunFor(300, [] { return false; });
    EXPECT_EQ(Get(kPlayer, "Position").toLongLong(), 61'500'000);

    // Paused: it stays where it was published.
    target.state.status = PlaybackStatus::Paused;
    target.state.position = 10'000'000;
    service.StateChanged();
    RunFor(200, [] { return false; });
    EXPECT_EQ(Get(kPlayer, "Position").toLongLong(), 10'000'000);
    // Both moves were jumps: the desktop was told of each.
    ASSERT_TRUE(RunUntil([&] { return listener.positions.size() >= 2; }));
    EXPECT_EQ(listener.positions, (std::vector<qlonglong>{61'400'000, 10'000'000}));

    struct Step {
        const char* name;
        std::function<void()> change;
        std::optional<qlonglong> seeked;
    };
    const Step steps[] = {
        {"paused where it was", [] {}, std::nullopt},
        {"a jump", [&] { target.state.position = 40'000'000; }, 40'000'000},
        {"a small move on request",
         [&] {
             target.state.position = 40'200'000;
             ++target.state.seeks;
         },
         40'200'000},
        {"another track",
         [&] {
             target.state.track->number = 5;
             target.state.position = 0;
         },
         std::nullopt},
        {"back where it was, paused", [] {}, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        listener.positions.clear();
        step.change();
        service.StateChanged();
        if (step.seeked) {
            ASSERT_TRUE(RunUntil([&] { return !listener.positions.empty(); }));
            EXPECT_EQ(listener.positions, std::vector<qlonglong>{*step.seeked});
        } else {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
            EXPECT_TRUE(listener.positions.empty());
        }
    }
}

TEST_F(DesktopControlTest, ANameAlreadyTakenLeavesDesktopControlOffAndTheHolderAlone) {
    ASSERT_TRUE(client_->registerService(kService));
    ScriptedTarget target;
    {
        MprisService second(target);
        RunFor(1000, [] { return false; });
        EXPECT_FALSE(second.On());
    }
    EXPECT_EQ(client_->interface()->serviceOwner(kService).value(), client_->baseService());
    ASSERT_TRUE(client_->unregisterService(kService));

    // Once free, the name can be taken, and it is given up again when the service goes.
    {
        MprisService service(target);
        EXPECT_TRUE(RunUntil([&] { return service.On(); }));
    }
    EXPECT_FALSE(client_->interface()->isServiceRegistered(kService).value());
}

// A session bus whose daemon takes connections but answers nothing (stopped, swapped out, hung):
// the player's start and close go on at once, and the name is had once the bus answers again.
TEST_F(DesktopControlTest, ABusThatDoesNotAnswerHoldsUpNeitherTheStartNorTheClose) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const test::SessionBus hung;
    const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", hung.Address());
    ScriptedTarget target;
    std::optional<MprisService> service;
    const auto timed = [](const std::function<void()>& step) {
        const auto started = Clock::now();
        step();
        return Clock::now() - started;
    };

    // Stopped before the start: neither the start nor the close waits for it.
    ASSERT_TRUE(hung.Pause());
    EXPECT_LT(timed([&] { service.emplace(target); }), 200ms);
    RunFor(1000, [] { return false; });
    EXPECT_FALSE(service->On());
    EXPECT_LT(timed([&] { service.reset(); }), 1500ms);

    // Asked while the bus is stopped, the name comes once it goes on.
    service.emplace(target);
    RunFor(500, [] { return false; });
    ASSERT_TRUE(hung.Resume());
    EXPECT_TRUE(RunUntil([&] { return service->On(); }));

    // Stopped while the player holds the name: the close waits only a moment for the bus, and
    // the closed connection gives the name up.
    {
        QDBusConnection watcher =
            QDBusConnection::connectToBus(QString::fromStdString(hung.Address()), "hung client");
        EXPECT_TRUE(watcher.interface()->isServiceRegistered(kService).value());
        ASSERT_TRUE(hung.Pause());
        EXPECT_LT(timed([&] { service.reset(); }), 1500ms);
        ASSERT_TRUE(hung.Resume());
        EXPECT_TRUE(
            RunUntil([&] { return !watcher.interface()->isServiceRegistered(kService).value(); }));
    }
    QDBusConnection::disconnectFromBus("hung client");
}

}  // namespace
}  // namespace lumetra

#include "desktop_control_test.moc"
