// The player's side of desktop control on the doubles: every request of the desktop does to the
// engine and the device exactly what its keys do (two players side by side, one steered by the
// desktop, one by the keys), requests wait for a running tick and never run once the close has
// begun, and the state the desktop is shown follows the engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "StillClock.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "platform/drive/FakeDrive.h"
#include "platform/keyboard/FakeKeyboardReader.h"
#include "platform/media/FakeMediaDevice.h"
#include "platform/text/FakeCollator.h"
#include "player/cycle/ControlCycle.h"
#include "player/desktop/DesktopRemote.h"
#include "player/keys/KeyControl.h"
#include "player/logic/MainMedi.h"

namespace lumetra::player {
namespace {

namespace vk = platform::vk;
using platform::DesktopAction;
using platform::MediaMode;
using platform::PlaybackStatus;
using platform::VirtualKey;

constexpr VirtualKey Letter(char c) {
    return vk::LetterA + static_cast<VirtualKey>(c - 'A');
}

const char* const kPrompts[] = {"EdlPlayOn",   "EdlPlayOff", "RandSortOn",
                                "RandSortOff", "InsertDisk", "SoundOn"};
// The disc: two files in the root, three in a folder.
const char* const kDiscFiles[] = {"a1.mp3", "a2.mp3", "Folk/b1.mp3", "Folk/b2.mp3", "Folk/b3.wav"};

// Folders both players read: the prompts and the disc.
struct Media {
    Media() {
        for (const char* prompt : kPrompts)
            test::WriteFile(sounds / (std::string(prompt) + ".mp3"), "prompt");
        for (const char* file : kDiscFiles) test::WriteFile(disc / file, "music");
    }
    test::TempDir sounds;
    test::TempDir disc;
};

// The engine's window: the status line, and a pump that delivers the device's notifications and
// may run whatever else the event loop would run there (a request of the desktop).
class Window final : public EngineHost, public CycleWindow, public keys::CommandWindow {
  public:
    explicit Window(platform::FakeMediaDevice& device) : device_(device) {}

    std::function<void()> duringPump;
    std::vector<std::string> statuses;

    void ShowTrackList(const std::vector<std::string>&) override {}
    void ClearTrackList() override {}
    void SetStatus(const std::string& text) override { statuses.push_back(text); }
    void ProcessPendingMessages() override {
        device_.DeliverNotifications();
        if (auto run = std::exchange(duringPump, nullptr))
            run();
    }

    bool AlwaysActive() const override { return false; }
    bool HoldsKeyboardFocus() const override { return true; }
    bool IsMinimised() const override { return false; }
    void ShowMaximisedInFront() override {}

    void StopTicks() override {}
    void RestartTicks() override {}
    bool MayPowerOff() override { return true; }
    bool SwitchOff() override { return true; }
    void RequestPowerOff() override {}
    void PostEndSession() override {}

  private:
    platform::FakeMediaDevice& device_;
};

// The desktop side: counts how often it is told to look again, and keeps each state it then
// reads.
class CountingDesktop final : public platform::DesktopControl {
  public:
    void StateChanged() override {
        ++told;
        if (target != nullptr)
            seen.push_back(target->State());
    }
    int told = 0;
    const platform::DesktopTarget* target = nullptr;
    std::vector<platform::DesktopState> seen;
};

// One player on the doubles, steered by keys or by the desktop.
struct Player {
    explicit Player(const Media& media) : media(media) {
        unit.ProgramDir = media.sounds.path();
        unit.SoundsDir = media.sounds.path();
        engine = std::make_unique<TMainMedi>(device, drive, window, clock, collator, unit);
        engine->ApplyDefaults();
        engine->notPlayWithSize = false;  // the files are small
        engine->doBeep = true;
        engine->doMessage = true;
        auto owned = std::make_unique<platform::FakeKeyboardReader>();
        reader = owned.get();
        keys.SetReader(std::move(owned));
        remote.SetDesktop(&desktop);
        desktop.target = &remote;
    }

    void Tick() {
        cycle.Tick();
        device.DeliverNotifications();
    }
    // The keys pressed together and let go, then one tick.
    void Chord(std::initializer_list<VirtualKey> held) {
        for (VirtualKey key : held) reader->Press(key);
        for (VirtualKey key : held) reader->Lift(key);
        Tick();
    }
    void InsertDataDisc() {
        drive.InsertDataDisc(media.disc.path());
        Tick();
    }
    void InsertAudioCd() {
        drive.InsertAudioCd(9);
        device.SetCdTracks(9);
        Tick();
    }

    // What the engine holds that a command may change, in one line.
    std::string EngineState() const {
        std::ostringstream out;
        out << "active " << engine->Active << " current " << engine->Current << " ignoreEnd "
            << engine->IgnoreEnd << " userStopped " << engine->UserStopped << " userPaused "
            << engine->UserPaused << " endless " << engine->EndLessPlay << " random "
            << engine->doRandomSort << " volume " << std::hex << engine->Volume << std::dec
            << " mode " << static_cast<int>(device.Mode()) << " startPos " << device.StartPos()
            << " list";
        for (const auto& entry : engine->FileList) out << ' ' << entry;
        return out.str();
    }
    void Forget() {
        device.ClearCalls();
        window.statuses.clear();
    }

    const Media& media;
    platform::FakeMediaDevice device;
    platform::FakeDrive drive;
    Window window{device};
    test::StillClock clock;
    platform::FakeCollator collator;
    PlayerUnit unit;
    std::unique_ptr<TMainMedi> engine;
    ControlCycle cycle{engine, unit, window};
    keys::KeyControl keys{cycle, engine, keys::CommandContext{unit, clock, window}};
    platform::FakeKeyboardReader* reader = nullptr;
    int raised = 0;
    int quits = 0;
    DesktopRemote remote{cycle, engine, keys,
                         DesktopRemote::WindowActions{[this] { ++raised; }, [this] { ++quits; }}};
    CountingDesktop desktop;
};

// ---- The same as the keys ----

enum class Disc { None, Data, AudioCd };
enum class Before { Playing, Paused, Stopped };

struct KeyCase {
    const char* name;
    Disc disc;
    Before before;
    std::function<void(DesktopRemote&)> request;
    // The key chords that do the same, one tick each; none: the request does nothing.
    std::vector<std::vector<VirtualKey>> keys;
};

std::function<void(DesktopRemote&)> Act(DesktopAction action) {
    return [action](DesktopRemote& remote) { remote.Act(action); };
}

void Prepare(Player& player, Disc disc, Before before) {
    if (disc == Disc::Data)
        player.InsertDataDisc();
    if (disc == Disc::AudioCd)
        player.InsertAudioCd();
    if (disc != Disc::None) {
        ASSERT_TRUE(player.engine->Active);
        ASSERT_EQ(player.device.Mode(), MediaMode::Playing);
        // Away from the first track, so that previous has somewhere to go.
        player.Chord({vk::Right});
    }
    if (before == Before::Paused)
        player.Chord({vk::Space});
    if (before == Before::Stopped)
        player.Chord({vk::Return});
    player.Forget();
}

TEST(DesktopRemote, EveryRequestDoesWhatItsKeysDo) {
    using A = DesktopAction;
    const auto loop = [](bool on) { return [on](DesktopRemote& r) { r.SetLoopPlaylist(on); }; };
    const auto shuffle = [](bool on) { return [on](DesktopRemote& r) { r.SetShuffle(on); }; };
    const auto volume = [](double v) { return [v](DesktopRemote& r) { r.SetVolume(v); }; };
    const std::vector<VirtualKey> space{vk::Space}, enter{vk::Return};
    const std::vector<KeyCase> cases = {
        {"file: Next", Disc::Data, Before::Playing, Act(A::Next), {{vk::Right}}},
        {"file: Next while stopped", Disc::Data, Before::Stopped, Act(A::Next), {{vk::Right}}},
        {"file: Previous", Disc::Data, Before::Playing, Act(A::Previous), {{vk::Left}}},
        {"file: PlayPause playing", Disc::Data, Before::Playing, Act(A::PlayPause), {space}},
        {"file: PlayPause paused", Disc::Data, Before::Paused, Act(A::PlayPause), {space}},
        {"file: PlayPause stopped", Disc::Data, Before::Stopped, Act(A::PlayPause), {enter}},
        {"file: Pause playing", Disc::Data, Before::Playing, Act(A::Pause), {space}},
        {"file: Pause paused", Disc::Data, Before::Paused, Act(A::Pause), {}},
        {"file: Play playing", Disc::Data, Before::Playing, Act(A::Play), {}},
        {"file: Play paused", Disc::Data, Before::Paused, Act(A::Play), {space}},
        {"file: Play stopped", Disc::Data, Before::Stopped, Act(A::Play), {enter}},
        {"file: Stop playing", Disc::Data, Before::Playing, Act(A::Stop), {enter}},
        {"file: Stop paused", Disc::Data, Before::Paused, Act(A::Stop), {space, enter}},
        {"file: Stop stopped", Disc::Data, Before::Stopped, Act(A::Stop), {}},
        {"file: loop on", Disc::Data, Before::Playing, loop(true), {{vk::Shift, Letter('E')}}},
        {"file: loop off when off", Disc::Data, Before::Playing, loop(false), {}},
        {"file: shuffle on",
         Disc::Data,
         Before::Playing,
         shuffle(true),
         {{vk::Shift, Letter('C')}}},
        {"file: shuffle on while stopped",
         Disc::Data,
         Before::Stopped,
         shuffle(true),
         {{vk::Shift, Letter('C')}}},
        {"file: full volume",
         Disc::Data,
         Before::Playing,
         volume(1.0),
         {{vk::Add}, {vk::Add}, {vk::Add}}},
        {"file: half volume",
         Disc::Data,
         Before::Playing,
         volume(0.5),
         {{vk::Subtract}, {vk::Subtract}, {vk::Subtract}, {vk::Subtract}}},
        {"file: the same volume", Disc::Data, Before::Playing, volume(0.79), {}},
        {"cd: Next", Disc::AudioCd, Before::Playing, Act(A::Next), {{vk::Right}}},
        {"cd: Previous", Disc::AudioCd, Before::Playing, Act(A::Previous), {{vk::Left}}},
        {"cd: PlayPause playing", Disc::AudioCd, Before::Playing, Act(A::PlayPause), {space}},
        {"cd: PlayPause paused", Disc::AudioCd, Before::Paused, Act(A::PlayPause), {space}},
        {"cd: Play stopped", Disc::AudioCd, Before::Stopped, Act(A::Play), {enter}},
        {"cd: Stop playing", Disc::AudioCd, Before::Playing, Act(A::Stop), {enter}},
        {"cd: Stop paused", Disc::AudioCd, Before::Paused, Act(A::Stop), {space, enter}},
        {"cd: loop on", Disc::AudioCd, Before::Playing, loop(true), {{vk::Shift, Letter('E')}}},
        {"cd: shuffle on",
         Disc::AudioCd,
         Before::Playing,
         shuffle(true),
         {{vk::Shift, Letter('C')}}},
        {"cd: silence", Disc::AudioCd, Before::Playing, volume(-0.5),
         std::vector<std::vector<VirtualKey>>(12, {vk::Subtract})},
        {"no disc: Play", Disc::None, Before::Playing, Act(A::Play), {enter}},
        {"no disc: PlayPause", Disc::None, Before::Playing, Act(A::PlayPause), {enter}},
        {"no disc: Next", Disc::None, Before::Playing, Act(A::Next), {}},
    };
    const Media media;
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Player byDesktop(media);
        Player byKeys(media);
        Prepare(byDesktop, c.disc, c.before);
        Prepare(byKeys, c.disc, c.before);
        ASSERT_EQ(byDesktop.EngineState(), byKeys.EngineState());

        c.request(byDesktop.remote);
        byDesktop.device.DeliverNotifications();
        for (const auto& chord : c.keys) {
            for (VirtualKey key : chord) byKeys.reader->Press(key);
            for (VirtualKey key : chord) byKeys.reader->Lift(key);
            byKeys.Tick();
        }

        EXPECT_EQ(byDesktop.device.Calls(), byKeys.device.Calls());
        EXPECT_EQ(byDesktop.window.statuses, byKeys.window.statuses);
        EXPECT_EQ(byDesktop.EngineState(), byKeys.EngineState());
        if (!c.keys.empty()) {
            EXPECT_FALSE(byDesktop.device.Calls().empty() && byDesktop.window.statuses.empty())
                << "the request did nothing one can hear or see";
        }
    }
}

TEST(DesktopRemote, TheRequestsOfTheWindowGoToTheWindowAtOnce) {
    const Media media;
    Player player(media);
    player.remote.Act(DesktopAction::Raise);
    player.remote.Act(DesktopAction::Quit);
    EXPECT_EQ(player.raised, 1);
    EXPECT_EQ(player.quits, 1);
    EXPECT_TRUE(player.device.Calls().empty());
}

// ---- The control cycle's rules ----

TEST(DesktopRemote, ARequestDuringATickRunsWhenTheTickIsDone) {
    const Media media;
    Player player(media);
    // The tick that takes the disc in lets pending events run while it starts the first file:
    // the desktop's Next comes in there.
    bool ranInside = true;
    player.window.duringPump = [&] {
        player.remote.Act(DesktopAction::Next);
        ranInside = player.engine->Current != 0 || player.device.Opened().empty() == false;
    };
    player.drive.InsertDataDisc(media.disc.path());
    player.cycle.Tick();

    EXPECT_FALSE(ranInside) << "the request ran inside the tick";
    EXPECT_EQ(player.engine->Current, 1) << "the request never ran";
    // The tick opened and played the first file before the request moved on to the second.
    const auto& calls = player.device.Calls();
    const auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    const auto first = at("open " + player.engine->FileList[0]);
    const auto second = at("open " + player.engine->FileList[1]);
    EXPECT_LT(first, at("play"));
    EXPECT_LT(at("play"), second);
    EXPECT_LT(second, static_cast<long>(calls.size()));
    EXPECT_EQ(player.device.Mode(), MediaMode::Playing);
}

TEST(DesktopRemote, NoRequestRunsOnceTheCloseHasBegun) {
    const Media media;
    Player player(media);
    player.InsertDataDisc();
    const std::string second = "open " + player.engine->FileList[1];
    player.Forget();
    {
        // Engine work under way (a notification, say): Next comes, then the close request,
        // then more requests. Next came before the close and runs; the others are dropped.
        ControlCycle::EngineCall busy(player.cycle);
        player.remote.Act(DesktopAction::Next);
        player.cycle.WhenIdle([&] {
            player.keys.Release();  // the close path gives the keys up first
            player.engine.reset();
        });
        player.remote.Act(DesktopAction::Pause);
        player.remote.SetVolume(0.0);
        player.remote.SetLoopPlaylist(true);
        EXPECT_TRUE(player.device.Calls().empty()) << "a request ran while the engine was busy";
    }
    const auto& calls = player.device.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), second), calls.end()) << "Next never ran";
    for (const char* dropped : {"pause", "volume 00000000"})
        EXPECT_EQ(std::find(calls.begin(), calls.end(), dropped), calls.end()) << dropped;

    // Nor once the keys are given up while the engine still exists (the close path runs
    // pending events before it frees the engine).
    Player closing(media);
    closing.InsertDataDisc();
    closing.Forget();
    closing.keys.Release();
    closing.remote.Act(DesktopAction::Next);
    closing.remote.Act(DesktopAction::Stop);
    EXPECT_TRUE(closing.device.Calls().empty());
    EXPECT_EQ(closing.engine->Current, 0);
}

TEST(DesktopRemote, TheDesktopIsToldAfterEveryPieceOfEngineWork) {
    const Media media;
    Player player(media);
    player.Tick();
    EXPECT_EQ(player.desktop.told, 1);
    player.remote.Act(DesktopAction::PlayPause);  // no disc: "InsertDisk"
    EXPECT_EQ(player.desktop.told, 2);
    {
        ControlCycle::EngineCall outer(player.cycle);
        ControlCycle::EngineCall inner(player.cycle);
    }
    EXPECT_EQ(player.desktop.told, 3) << "nested work counts once";
}

// ---- Decided on the music ----

TEST(DesktopRemote, PlayAfterAStopStartsTheMusicWhileAPromptPlays) {
    const Media media;
    for (const DesktopAction action : {DesktopAction::Play, DesktopAction::PlayPause}) {
        SCOPED_TRACE(action == DesktopAction::Play ? "Play" : "PlayPause");
        Player player(media);
        player.InsertDataDisc();
        player.Chord({vk::Right});
        player.Chord({vk::Return});  // stopped on the second file
        player.remote.SetLoopPlaylist(true);
        ASSERT_TRUE(player.engine->PromptLoaded);
        ASSERT_EQ(player.device.Mode(), MediaMode::Playing) << "the prompt plays";
        EXPECT_EQ(player.remote.State().status, PlaybackStatus::Stopped);
        player.Forget();

        player.remote.Act(action);
        player.device.DeliverNotifications();
        EXPECT_EQ(player.device.Opened(), player.engine->FileList[1]);
        EXPECT_EQ(player.device.Mode(), MediaMode::Playing);
        EXPECT_FALSE(player.engine->UserStopped);
        EXPECT_EQ(player.remote.State().status, PlaybackStatus::Playing);
    }
}

TEST(DesktopRemote, NextWhilePausedShowsTheNextTrackStoppedAndPlayStartsIt) {
    const Media media;
    Player player(media);
    player.InsertDataDisc();
    player.Chord({vk::Space});
    ASSERT_EQ(player.remote.State().status, PlaybackStatus::Paused);

    player.remote.Act(DesktopAction::Next);
    auto now = player.remote.State();
    ASSERT_TRUE(now.track);
    EXPECT_EQ(now.track->number, 1);
    // The paused first file does not continue any more: the second starts from its beginning.
    EXPECT_EQ(now.status, PlaybackStatus::Stopped);
    EXPECT_TRUE(now.canPlay);

    player.Forget();
    player.remote.Act(DesktopAction::Play);
    player.device.DeliverNotifications();
    EXPECT_EQ(player.device.Opened(), player.engine->FileList[1]);
    EXPECT_EQ(player.remote.State().status, PlaybackStatus::Playing);
    EXPECT_EQ(player.remote.State().track->number, 1);
}

TEST(DesktopRemote, AtTheEndOfTheListTheAbilitiesSayWhatTheRequestsWouldDo) {
    const Media media;
    for (const bool endless : {false, true}) {
        SCOPED_TRACE(endless ? "endless" : "once through");
        Player player(media);
        player.engine->EndLessPlay = endless;
        player.InsertDataDisc();
        auto now = player.remote.State();
        EXPECT_TRUE(now.canPlay && now.canPause && now.canGoNext);
        EXPECT_FALSE(now.canGoPrevious);

        player.Chord({vk::Down});  // the last file
        now = player.remote.State();
        EXPECT_FALSE(now.canGoNext);
        EXPECT_TRUE(now.canGoPrevious && now.canPlay && now.canPause);

        player.device.Complete();
        player.device.DeliverNotifications();
        now = player.remote.State();
        if (endless) {
            EXPECT_EQ(now.status, PlaybackStatus::Playing) << "the list starts again";
            EXPECT_TRUE(now.canPlay && now.canGoNext);
            continue;
        }
        EXPECT_EQ(now.status, PlaybackStatus::Stopped);
        EXPECT_FALSE(now.canPlay || now.canPause || now.canGoNext || now.canGoPrevious);
        // And indeed none of them plays anything.
        player.Forget();
        for (const DesktopAction action : {DesktopAction::Play, DesktopAction::PlayPause,
                                           DesktopAction::Next, DesktopAction::Previous}) {
            player.remote.Act(action);
        }
        player.device.DeliverNotifications();
        for (const auto& call : player.device.Calls()) EXPECT_TRUE(call == "beep") << call;
    }
}

TEST(DesktopRemote, OneVolumeRequestIsOneChangeForTheDesktop) {
    const Media media;
    Player player(media);
    player.InsertDataDisc();
    player.desktop.seen.clear();
    player.remote.SetVolume(0.5);
    EXPECT_EQ(player.device.LastVolume(), 0x88888888u) << "four steps down from level 12";
    std::vector<double> volumes;
    for (const auto& state : player.desktop.seen) {
        if (volumes.empty() || volumes.back() != state.volume)
            volumes.push_back(state.volume);
    }
    EXPECT_EQ(volumes, std::vector<double>{8.0 / 15}) << "the steps on the way are not shown";
}

// ---- What the desktop is shown ----

TEST(DesktopRemote, TheStateFollowsTheEngine) {
    const Media media;
    Player player(media);
    const auto state = [&] { return player.remote.State(); };

    auto now = state();
    EXPECT_EQ(now.status, PlaybackStatus::Stopped) << "no disc";
    EXPECT_FALSE(now.canPlay || now.canPause || now.canGoNext || now.canGoPrevious);
    EXPECT_FALSE(now.track);
    EXPECT_EQ(DescribeForDesktop(nullptr), platform::DesktopState{});

    player.drive.InsertDataDisc(media.disc.path(), "MY DISC");
    player.Tick();
    now = state();
    EXPECT_EQ(now.status, PlaybackStatus::Playing);
    EXPECT_TRUE(now.canPlay && now.canPause && now.canGoNext);
    EXPECT_FALSE(now.canGoPrevious) << "on the first track";
    EXPECT_DOUBLE_EQ(now.volume, 0.8);  // 0xCCCCCCCC: level 12 of 15
    ASSERT_TRUE(now.track);
    EXPECT_EQ(now.track->number, 0);
    EXPECT_EQ(now.track->path, (media.disc / "a1.mp3").string());
    EXPECT_EQ(now.track->title, "a1");
    EXPECT_EQ(now.track->album, "MY DISC") << "a file of the root has the disc for its album";
    EXPECT_FALSE(now.track->audioCd);

    // In a folder, paused, looping and shuffled.
    player.engine->SetCurrent(3);
    player.engine->PlayFrom(3, true);
    player.Chord({vk::Space});
    player.engine->EndLessPlay = true;
    player.engine->doRandomSort = true;
    now = state();
    EXPECT_EQ(now.status, PlaybackStatus::Paused);
    EXPECT_EQ(now.track->title, "b2");
    EXPECT_EQ(now.track->album, "Folk");
    EXPECT_TRUE(now.loopPlaylist);
    EXPECT_TRUE(now.shuffle);

    // Stopped, and a prompt heard meanwhile is no music playing.
    player.Chord({vk::Return});  // the paused track starts again from its beginning
    player.Chord({vk::Return});  // and stops
    ASSERT_TRUE(player.engine->UserStopped);
    EXPECT_EQ(state().status, PlaybackStatus::Stopped);
    ASSERT_TRUE(player.engine->PlayPrompt("EdlPlayOn", false));
    EXPECT_EQ(state().status, PlaybackStatus::Stopped);

    // After the last file has ended there is no current track.
    player.engine->Current = static_cast<int>(player.engine->FileList.size());
    EXPECT_FALSE(state().track);

    // An audio CD: the track that plays, also where the device went on by itself (the status
    // line keeps showing the start position).
    Player cd(media);
    cd.InsertAudioCd();
    cd.Chord({vk::Right});
    now = cd.remote.State();
    EXPECT_EQ(now.status, PlaybackStatus::Playing);
    ASSERT_TRUE(now.track);
    EXPECT_TRUE(now.track->audioCd);
    EXPECT_EQ(now.track->number, 2);
    EXPECT_EQ(now.track->title, "Трек №2");
    EXPECT_EQ(now.track->album, "Audio CD");
    const int told = cd.desktop.told;
    cd.device.EndCdTrack();
    cd.Tick();
    EXPECT_EQ(cd.remote.State().track->number, 3);
    EXPECT_GT(cd.desktop.told, told) << "the next tick lets the desktop look again";
    ASSERT_EQ(cd.device.StartPos(), 1);
}

// ---- Where in the track ----

TEST(DesktopRemote, SeekAndSetPositionMoveWithinThePlayingTrack) {
    const Media media;
    Player player(media);
    player.device.SetLength(60'000);
    player.InsertDataDisc();
    ASSERT_EQ(player.device.Mode(), MediaMode::Playing);
    player.device.SetMilliseconds(10'000);
    const platform::DesktopState playing = player.remote.State();
    ASSERT_TRUE(playing.track);
    EXPECT_TRUE(playing.canSeek);
    EXPECT_EQ(playing.track->lengthMicroseconds, 60'000'000);
    EXPECT_EQ(playing.position, 10'000'000);
    const platform::DesktopTrack track = *playing.track;
    platform::DesktopTrack other = track;
    other.number = 1;

    struct Case {
        const char* name;
        std::function<void(DesktopRemote&)> request;
        std::optional<std::int64_t> lands;  // milliseconds; none: nothing moves
    };
    const Case cases[] = {
        {"Seek on", [](DesktopRemote& r) { r.Seek(5'000'000); }, 15'000},
        {"Seek back past the start", [](DesktopRemote& r) { r.Seek(-60'000'000); }, 0},
        {"SetPosition", [&](DesktopRemote& r) { r.SetPosition(track, 30'000'000); }, 30'000},
        {"SetPosition to the end", [&](DesktopRemote& r) { r.SetPosition(track, 60'000'000); },
         60'000},
        {"SetPosition beyond the end", [&](DesktopRemote& r) { r.SetPosition(track, 60'000'001); },
         std::nullopt},
        {"SetPosition before the start", [&](DesktopRemote& r) { r.SetPosition(track, -1); },
         std::nullopt},
        {"SetPosition in another track",
         [&](DesktopRemote& r) { r.SetPosition(other, 30'000'000); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player.device.SetMilliseconds(10'000);
        player.Forget();
        const std::uint64_t seeks = player.remote.State().seeks;
        c.request(player.remote);
        if (c.lands) {
            EXPECT_EQ(player.device.Calls(),
                      std::vector<std::string>{"seek " + std::to_string(*c.lands)});
            EXPECT_EQ(player.remote.State().position, *c.lands * 1000);
            EXPECT_EQ(player.remote.State().seeks, seeks + 1);
        } else {
            EXPECT_TRUE(player.device.Calls().empty());
            EXPECT_EQ(player.remote.State().seeks, seeks);
        }
        EXPECT_EQ(player.device.Mode(), MediaMode::Playing);
    }

    // Beyond the end of the track: the next track, as its key does.
    player.device.SetMilliseconds(10'000);
    player.Forget();
    player.remote.Seek(55'000'000);
    EXPECT_EQ(player.device.Opened(), (media.disc / "a2.mp3").string());

    // Stopped: nothing to seek in.
    player.Chord({vk::Return});
    EXPECT_FALSE(player.remote.State().canSeek);
    player.Forget();
    player.remote.Seek(1'000'000);
    EXPECT_TRUE(player.device.Calls().empty());
}

// Numbers from the desktop at the ends of their range, with the track's length known or not: a
// seek past the end is the next track, one before the start the start, and nothing overflows into
// a move the user did not ask for.
TEST(DesktopRemote, ExtremeSeeksAndPositionsGoWhereTheyPoint) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kFarthest = kMax / 1000;  // milliseconds
    enum class Request { Seek, SetPosition };
    const struct {
        const char* name;
        Request request;
        std::int64_t value;
        std::optional<std::int64_t> length;
        std::optional<std::int64_t> lands;  // milliseconds; none: nothing moves
        bool next;                          // the next track instead
    } cases[] = {
        {"SeekOnAsFarAsCanBe", Request::Seek, kMax, 60'000, std::nullopt, true},
        {"SeekBackAsFarAsCanBe", Request::Seek, kMin, 60'000, 0, false},
        {"SeekOnWithoutALength", Request::Seek, kMax, std::nullopt, kFarthest, false},
        {"SeekBackWithoutALength", Request::Seek, kMin, std::nullopt, 0, false},
        {"SeekToTheVeryEnd", Request::Seek, 50'000'000, 60'000, 60'000, false},
        {"SetPositionAsFarAsCanBe", Request::SetPosition, kMax, 60'000, std::nullopt, false},
        {"SetPositionBeforeEverything", Request::SetPosition, kMin, 60'000, std::nullopt, false},
        {"SetPositionFarWithoutALength", Request::SetPosition, kMax, std::nullopt, kFarthest,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Media media;
        Player player(media);
        player.device.SetLength(c.length);
        player.InsertDataDisc();
        player.device.SetMilliseconds(10'000);
        const platform::DesktopState before = player.remote.State();
        ASSERT_TRUE(before.track && before.canSeek);
        player.Forget();
        if (c.request == Request::Seek) {
            player.remote.Seek(c.value);
        } else {
            player.remote.SetPosition(*before.track, c.value);
        }
        const platform::DesktopState after = player.remote.State();
        if (c.next) {
            EXPECT_EQ(player.device.Opened(), (media.disc / "a2.mp3").string());
        } else if (c.lands) {
            EXPECT_EQ(player.device.Calls(),
                      std::vector<std::string>{"seek " + std::to_string(*c.lands)});
            ASSERT_TRUE(after.position);
            EXPECT_GE(*after.position, 0) << "wrapped round";
            EXPECT_EQ(player.device.Opened(), (media.disc / "a1.mp3").string());
        } else {
            EXPECT_TRUE(player.device.Calls().empty());
            EXPECT_EQ(after.seeks, before.seeks);
        }
    }
}

}  // namespace
}  // namespace lumetra::player
