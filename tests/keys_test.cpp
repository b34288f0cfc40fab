// The player's keys on the doubles: the edges of the input-state set, the dispatch table's rows,
// and the commands in file mode and audio-CD mode, driven through real control ticks.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "TestSandbox.h"
#include "platform/desktop/FakeSpeech.h"
#include "platform/drive/FakeDrive.h"
#include "platform/keyboard/FakeKeyboardReader.h"
#include "platform/media/FakeMediaDevice.h"
#include "platform/text/FakeCollator.h"
#include "player/cycle/ControlCycle.h"
#include "player/keys/InputStates.h"
#include "player/keys/KeyControl.h"
#include "player/keys/KeyDispatch.h"
#include "player/logic/MainMedi.h"
#include "player/logic/NowPlaying.h"
#include "player/logic/fakes/FakeEngineHost.h"

namespace lumetra::player::keys {
namespace {

namespace fs = std::filesystem;
namespace vk = platform::vk;
using platform::KeyEvent;
using platform::MediaMode;
using platform::VirtualKey;

constexpr VirtualKey Letter(char c) {
    return vk::LetterA + static_cast<VirtualKey>(c - 'A');
}
constexpr VirtualKey Digit(int n) {
    return vk::Digit0 + static_cast<VirtualKey>(n);
}
constexpr VirtualKey Numpad(int n) {
    return vk::Numpad0 + static_cast<VirtualKey>(n);
}
constexpr VirtualKey kF8 = vk::F1 + 7;

// ---- The input-state set ---------------------------------------------------------------------

// One update: the events since the previous one, whether a command then consumes the state, and
// whether the state is expected in the set after the update.
struct Update {
    std::vector<KeyEvent> events;
    bool inSet;
    bool consume = false;
};

struct EdgeCase {
    const char* name;
    InputState state;
    std::vector<Update> updates;
};

KeyEvent Down(VirtualKey key) {
    return {key, true};
}
KeyEvent Up(VirtualKey key) {
    return {key, false};
}

TEST(InputStates, FollowTheEdgesOfTheirKeys) {
    const std::vector<EdgeCase> cases = {
        {"a press is added and stays while held",
         NextKey,
         {{{Down(vk::Right)}, true}, {{}, true}, {{Up(vk::Right)}, false}}},
        {"a consumed state waits for the next press",
         NextKey,
         {{{Down(vk::Right)}, true, true},
          {{}, false},
          {{}, false},
          {{Up(vk::Right)}, false},
          {{Down(vk::Right)}, true, true}}},
        {"a quick tap between two updates counts once",
         SpaceKey,
         {{{Down(vk::Space), Up(vk::Space)}, true}, {{}, false}}},
        {"two quick taps between two updates count at two updates",
         SpaceKey,
         {{{Down(vk::Space), Up(vk::Space), Down(vk::Space), Up(vk::Space)}, true, true},
          {{}, true, true},
          {{}, false}}},
        {"release and press again between updates is a new press of a consumed state",
         NextKey,
         {{{Down(vk::Right)}, true, true}, {{Up(vk::Right), Down(vk::Right)}, true}}},
        {"either key of a state holds it down",
         FirstTrackKey,
         {{{Down(vk::Up)}, true},
          {{Down(Numpad(8)), Up(vk::Up)}, true},
          {{}, true},
          {{Up(Numpad(8))}, false}}},
        {"a second key of a state already down is no new press",
         FirstTrackKey,
         {{{Down(vk::Up)}, true, true}, {{Down(Numpad(8))}, false}}},
        {"a repeat of a held key is no new press",
         NextKey,
         {{{Down(vk::Right)}, true, true}, {{Down(vk::Right)}, false}}},
        {"a release of a key never seen going down changes nothing",
         EnterKey,
         {{{Up(vk::Return)}, false}, {{Down(vk::Return)}, true}}},
        {"Shift holds for the update after its release",
         ShiftKey,
         {{{Down(vk::Shift)}, true}, {{Up(vk::Shift)}, true}, {{}, false}}},
        {"keypad digits are not the digit keys",
         DigitZero,
         {{{Down(Numpad(0)), Up(Numpad(0))}, false}, {{Down(Digit(0))}, true}}},
        // The keypad's Ins is also the screen reader's modifier in its desktop layout.
        {"keypad 0 counts when it comes up alone",
         ShuffleKey,
         {{{Down(Numpad(0))}, false}, {{}, false}, {{Up(Numpad(0))}, true}, {{}, false}}},
        {"keypad 0 held with another key is the screen reader's",
         ShuffleKey,
         {{{Down(Numpad(0)), Down(vk::Return)}, false},
          {{Up(vk::Return)}, false},
          {{Up(Numpad(0))}, false},
          {{}, false}}},
        {"a key pressed while keypad 0 is held is the screen reader's",
         EnterKey,
         {{{Down(Numpad(0)), Down(vk::Return)}, false},
          {{Up(vk::Return), Up(Numpad(0))}, false},
          {{Down(vk::Return)}, true}}},
        {"a key held before keypad 0 stays the player's",
         NextKey,
         {{{Down(Numpad(6)), Down(Numpad(0))}, true}, {{Up(Numpad(0))}, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TInputStates states;
        for (std::size_t i = 0; i < c.updates.size(); ++i) {
            SCOPED_TRACE("update " + std::to_string(i + 1));
            states.Update(c.updates[i].events);
            EXPECT_EQ(states.Contains(c.state), c.updates[i].inSet);
            if (c.updates[i].consume)
                states.Consume(c.state);
        }
    }
}

TEST(KeyTable, BindsEveryKeyToOneStateAndKeepsTheEmptyStatesFree) {
    const KeyTable& table = PlayerKeyTable();
    std::vector<VirtualKey> bound;
    for (std::size_t state = 0; state < kStateCount; ++state) {
        for (VirtualKey key : table[state]) {
            if (key != 0)
                bound.push_back(key);
        }
    }
    std::sort(bound.begin(), bound.end());
    EXPECT_EQ(std::adjacent_find(bound.begin(), bound.end()), bound.end());
    EXPECT_EQ(bound.size(), 38u);  // 4 two-key states and 30 one-key states
    EXPECT_EQ(table[SayKey], (std::array<VirtualKey, 3>{Numpad(5)}));
    for (int state : {33, 34}) EXPECT_EQ(table[state], (std::array<VirtualKey, 3>{}));
    EXPECT_EQ(table[EscapeKey][0], vk::Escape);
    EXPECT_EQ(table[DigitState(0)][0], Digit(0));
    EXPECT_EQ(table[DigitState(9)][0], Digit(9));
    EXPECT_EQ(table[ShuffleKey][0], Numpad(0));
}

// ---- The engine, the cycle and the keys on the doubles ----------------------------------------

// Sleeping returns at once; the waits are recorded.
class RecordingClock final : public platform::Clock {
  public:
    std::uint32_t MillisecondsSinceMidnight() const override { return 1234; }
    void Sleep(int milliseconds) override { sleeps.push_back(milliseconds); }
    std::vector<int> sleeps;
};

class FakeWindow final : public CycleWindow, public CommandWindow {
  public:
    explicit FakeWindow(FakeEngineHost& host) : host_(host) {}
    bool AlwaysActive() const override { return false; }
    bool HoldsKeyboardFocus() const override { return true; }
    bool IsMinimised() const override { return false; }
    void ShowMaximisedInFront() override {}

    void StopTicks() override { steps.push_back("stop ticks"); }
    void RestartTicks() override { steps.push_back("restart ticks"); }
    bool MayPowerOff() override {
        steps.push_back("may power off");
        return mayPowerOff;
    }
    bool SwitchOff() override {
        steps.push_back("switch off");
        return switchOffAccepted;
    }
    void RequestPowerOff() override { steps.push_back("power off requested"); }
    void ProcessPendingMessages() override {
        steps.push_back("pump");
        host_.ProcessPendingMessages();
    }
    void PostEndSession() override { steps.push_back("end session"); }

    std::vector<std::string> steps;
    bool mayPowerOff = true;        // what the system says before the prompt
    bool switchOffAccepted = true;  // and when it is asked to switch off

  private:
    FakeEngineHost& host_;
};

const char* const kPrompts[] = {
    "SoundOn",    "SoundOff",    "SpeaksOn",   "SpeaksOff",   "doTypeOn",   "doTypeOff",
    "doSizeOn",   "doSizeOff",   "EdlPlayOn",  "EdlPlayOff",  "RandSortOn", "RandSortOff",
    "AutoPlayOn", "AutoPlayOff", "AutoSaveOn", "AutoSaveOff", "AutoUpdOn",  "AutoUpdOff",
    "InsertDisk", "TernOff",     "CantUpDate"};

// The disc in play order: three files in the root, two in f1, three in f2.
const char* const kDiscFiles[] = {"r1.mp3",    "r2.mp3",    "r3.mp3",    "f1/t4.mp3",
                                  "f1/t5.mp3", "f2/t6.mp3", "f2/t7.mp3", "f2/t8.mp3"};

TEST(InputStates, AKeyTypedIntoAnotherWindowIsThatWindowsUnlessItIsTheKeypadOfAnotherProgram) {
    using platform::FocusHolder;
    struct Case {
        FocusHolder focus;
        VirtualKey key;
        InputState state;
        bool players;
    };
    const Case cases[] = {
        // The player's window in front, or no window at all: every key.
        {FocusHolder::Nobody, vk::Escape, EscapeKey, true},
        {FocusHolder::Nobody, vk::Right, NextKey, true},
        {FocusHolder::Nobody, vk::Space, SpaceKey, true},
        {FocusHolder::Nobody, Numpad(6), NextKey, true},
        // The player's own check box takes Space, which ticks it; the rest is the player's.
        {FocusHolder::OwnCheckBox, vk::Space, SpaceKey, false},
        {FocusHolder::OwnCheckBox, vk::Right, NextKey, true},
        {FocusHolder::OwnCheckBox, vk::Escape, EscapeKey, true},
        // The settings program or a dialog of ours: no key, the keypad's neither.
        {FocusHolder::OwnWindow, vk::Escape, EscapeKey, false},
        {FocusHolder::OwnWindow, vk::Right, NextKey, false},
        {FocusHolder::OwnWindow, vk::Space, SpaceKey, false},
        {FocusHolder::OwnWindow, vk::Return, EnterKey, false},
        {FocusHolder::OwnWindow, vk::PageDown, PageDownKey, false},
        {FocusHolder::OwnWindow, Digit(3), DigitState(3), false},
        {FocusHolder::OwnWindow, vk::Shift, ShiftKey, false},
        {FocusHolder::OwnWindow, kF8, F8Key, false},
        {FocusHolder::OwnWindow, Numpad(6), NextKey, false},
        {FocusHolder::OwnWindow, vk::Add, VolumeUpKey, false},
        // Another program, or its dialog: the keypad only.
        {FocusHolder::OtherProgram, vk::Escape, EscapeKey, false},
        {FocusHolder::OtherProgram, vk::Left, PreviousKey, false},
        {FocusHolder::OtherProgram, vk::Return, EnterKey, false},
        {FocusHolder::OtherProgram, Letter('Z'), ZKey, false},
        {FocusHolder::OtherProgram, Numpad(6), NextKey, true},
        {FocusHolder::OtherProgram, Numpad(8), FirstTrackKey, true},
        {FocusHolder::OtherProgram, vk::Subtract, VolumeDownKey, true},
        {FocusHolder::OtherProgram, vk::Decimal, SortKey, true},
        {FocusHolder::OtherDialog, vk::Escape, EscapeKey, false},
        {FocusHolder::OtherDialog, Numpad(4), PreviousKey, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "focus " << static_cast<int>(c.focus) << ", key "
                                        << platform::VirtualKeyName(c.key));
        TInputStates states;
        states.Update({{c.key, true, c.focus}});
        EXPECT_EQ(states.Contains(c.state), c.players);
        // The focus may have come to the player meanwhile: the release goes with the press.
        states.Update({{c.key, false, FocusHolder::Nobody}});
        states.Update({});
        EXPECT_FALSE(states.Contains(c.state));
        states.Update({{c.key, true, FocusHolder::Nobody}});
        EXPECT_TRUE(states.Contains(c.state)) << "a press in front after one elsewhere";
    }
    // Keypad 0 shuffles in another program's background too, when it comes up alone.
    TInputStates states;
    states.Update({{Numpad(0), true, FocusHolder::OtherProgram},
                   {Numpad(0), false, FocusHolder::OtherProgram}});
    EXPECT_TRUE(states.Contains(ShuffleKey));
    states.Update(
        {{Numpad(0), true, FocusHolder::OwnWindow}, {Numpad(0), false, FocusHolder::Nobody}});
    states.Update({});
    EXPECT_FALSE(states.Contains(ShuffleKey));
}

class KeysTest : public ::testing::Test {
  protected:
    KeysTest() {
        unit.ProgramDir = sounds.path();
        unit.SoundsDir = sounds.path();
        for (const char* prompt : kPrompts)
            test::WriteFile(sounds / (std::string(prompt) + ".mp3"), "prompt");
        for (const char* file : kDiscFiles) test::WriteFile(disc / file, "music");
        host.SetDevice(&device);
        engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
        engine->ApplyDefaults();
        engine->notPlayWithSize = false;  // the test files are small
        engine->doBeep = true;
        engine->doMessage = true;
        auto owned = std::make_unique<platform::FakeKeyboardReader>();
        reader = owned.get();
        keys.SetReader(std::move(owned));
    }

    // A data disc taken in by a tick; with AutoPlay its first file plays.
    void InsertDataDisc() {
        drive.InsertDataDisc(disc.path());
        cycle.Tick();
        ASSERT_TRUE(engine->Active);
        device.ClearCalls();
    }
    void InsertAudioCd(int tracks) {
        drive.InsertAudioCd(tracks);
        device.SetCdTracks(tracks);
        cycle.Tick();
        ASSERT_TRUE(engine->Active);
        device.ClearCalls();
    }
    // The ends of plays the device has queued reach the engine, as the event loop delivers them.
    void Tick() {
        cycle.Tick();
        device.DeliverNotifications();
    }
    // Taps the keys together (all down, then all up) before one tick.
    void Chord(std::initializer_list<VirtualKey> held) {
        for (VirtualKey key : held) reader->Press(key);
        for (VirtualKey key : held) reader->Lift(key);
        Tick();
    }
    void TapAndTick(VirtualKey key) { Chord({key}); }

    fs::path File(int index) const { return disc / kDiscFiles[index]; }
    // The entry whose file the device holds (playing or not), or -1.
    int DeviceEntry() const {
        const auto& list = engine->FileList;
        const auto found = std::find(list.begin(), list.end(), device.Opened());
        return found == list.end() ? -1 : static_cast<int>(found - list.begin());
    }
    bool Playing() const { return device.Mode() == MediaMode::Playing; }
    // The prompts opened since the calls were last cleared, in order.
    std::vector<std::string> Prompts() const {
        std::vector<std::string> names;
        const std::string prefix = "open " + sounds.path().string() + "/";
        for (const auto& call : device.Calls()) {
            if (call.rfind(prefix, 0) == 0)
                names.push_back(call.substr(prefix.size(), call.size() - prefix.size() - 4));
        }
        return names;
    }
    int Count(const std::string& call) const {
        const auto& calls = device.Calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    // Ends the prompt that plays, so that the music it interrupted starts again.
    void EndPrompt() {
        device.Complete();
        device.DeliverNotifications();
    }

    test::TempDir sounds;
    test::TempDir disc;
    platform::FakeMediaDevice device;
    platform::FakeDrive drive;
    FakeEngineHost host;
    RecordingClock clock;
    platform::FakeCollator collator;
    PlayerUnit unit;
    std::unique_ptr<TMainMedi> engine;
    FakeWindow window{host};
    ControlCycle cycle{engine, unit, window};
    platform::FakeSpeech speech;
    TrackAnnouncer announcer{&speech};
    KeyControl keys{cycle, engine, CommandContext{unit, clock, window, &announcer}};
    platform::FakeKeyboardReader* reader = nullptr;
};

// ---- The dispatch table --------------------------------------------------------------------

struct RowCase {
    const char* name;
    std::vector<VirtualKey> held;
    bool active;
    bool audioCd;
    std::optional<KeyCommand> expected;
};

TEST_F(KeysTest, TheFirstRowWhoseKeyIsDownAndWhoseConditionHoldsWins) {
    using K = KeyCommand;
    const std::vector<RowCase> cases = {
        {"Esc with another key", {vk::Right, vk::Escape}, true, false, K::PowerOff},
        {"Esc without a disc", {vk::Escape}, false, false, K::PowerOff},
        {"volume before the arrows", {vk::Right, vk::Subtract}, true, false, K::VolumeDown},
        {"keypad + before keypad -", {vk::Subtract, vk::Add}, true, false, K::VolumeUp},
        {"Right before Left", {vk::Left, vk::Right}, true, false, K::NextTrack},
        {"Left before Up", {vk::Up, Numpad(4)}, true, false, K::PreviousTrack},
        {"Up before Down", {vk::Down, Numpad(8)}, true, false, K::FirstTrack},
        {"Down before Page Up", {vk::PageUp, Numpad(2)}, true, false, K::LastTrack},
        {"Page Up before Page Down", {vk::PageDown, vk::PageUp}, true, false, K::PreviousFolder},
        {"Page Down before Space", {vk::Space, vk::PageDown}, true, false, K::NextFolder},
        {"Space before Enter", {vk::Return, vk::Space}, true, false, K::PauseOrContinue},
        {"Enter before keypad 0", {Numpad(0), vk::Return}, true, false, K::PlayOrStop},
        {"keypad 0 before keypad .", {vk::Decimal, Numpad(0)}, true, false, K::Shuffle},
        {"keypad . before the Shift group",
         {vk::Shift, Letter('Z'), vk::Decimal},
         true,
         false,
         K::Sort},
        {"the arrows need an active engine",
         {vk::Right, vk::Up, vk::Space},
         false,
         false,
         std::nullopt},
        {"a row whose condition fails is passed over",
         {vk::Right, vk::Return},
         false,
         false,
         K::PlayOrStop},
        {"the reorders need a data disc", {Numpad(0), vk::Decimal}, true, true, std::nullopt},
        {"Shift before a letter's row", {vk::Shift, vk::Right}, true, false, K::NextTrack},
        {"Shift alone does nothing", {vk::Shift}, true, false, std::nullopt},
        {"letters alone do nothing",
         {Letter('Z'), Letter('X'), Letter('N')},
         true,
         false,
         std::nullopt},
        {"F8 alone", {kF8}, true, false, K::SwitchAutoUpgrade},
        {"Shift+F8", {vk::Shift, kF8}, false, false, K::UpgradeNow},
        {"a digit alone", {Digit(3)}, true, false, K::ReturnToPosition},
        {"Shift and a digit", {vk::Shift, Digit(3)}, true, false, K::KeepPosition},
        {"a digit needs an active engine", {Digit(3)}, false, false, std::nullopt},
        {"Shift held: no F8 row below the group",
         {vk::Shift, kF8, Letter('Z')},
         true,
         false,
         K::SwitchBeeps},
        // The Shift group's order: Z, X, F8, T, S, E, C, a digit, A, N.
        {"Z before X", {vk::Shift, Letter('X'), Letter('Z')}, true, false, K::SwitchBeeps},
        {"X before F8", {vk::Shift, kF8, Letter('X')}, true, false, K::SwitchPrompts},
        {"F8 before T", {vk::Shift, Letter('T'), kF8}, true, false, K::UpgradeNow},
        {"T before S", {vk::Shift, Letter('S'), Letter('T')}, true, false, K::SwitchTypeFilter},
        {"S before E", {vk::Shift, Letter('E'), Letter('S')}, true, false, K::SwitchSizeFilter},
        {"E before C", {vk::Shift, Letter('C'), Letter('E')}, true, false, K::SwitchEndless},
        {"C before a digit", {vk::Shift, Digit(2), Letter('C')}, true, false, K::SwitchRandomSort},
        {"a digit before A", {vk::Shift, Letter('A'), Digit(2)}, true, false, K::KeepPosition},
        {"A before N", {vk::Shift, Letter('N'), Letter('A')}, true, false, K::SwitchAutoPlay},
        {"N last", {vk::Shift, Letter('N')}, true, false, K::SwitchAutoSave},
        {"without a digit A comes after C",
         {vk::Shift, Letter('A'), Digit(2)},
         false,
         false,
         K::SwitchAutoPlay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->Active = c.active;
        engine->AudioCD = c.audioCd;
        TInputStates states;
        std::vector<KeyEvent> events;
        for (VirtualKey key : c.held) {
            events.push_back(Down(key));
            // Keypad 0 counts once it comes up alone.
            if (key == Numpad(0))
                events.push_back(Up(key));
        }
        states.Update(events);
        const int digit = GetDigButton(states, engine.get());
        const auto chosen = ChooseCommand(states, *engine, digit);
        ASSERT_EQ(chosen.has_value(), c.expected.has_value());
        if (chosen) {
            EXPECT_EQ(CommandName(chosen->command), CommandName(*c.expected));
        }
    }
}

TEST_F(KeysTest, GetDigButtonTakesOneDigitZeroFirstAndOnlyWhileActive) {
    TInputStates states;
    states.Update({Down(Digit(7)), Down(Digit(0)), Down(Digit(2))});
    EXPECT_EQ(GetDigButton(states, nullptr), -1);
    engine->Active = false;
    EXPECT_EQ(GetDigButton(states, engine.get()), -1);
    engine->Active = true;
    EXPECT_EQ(GetDigButton(states, engine.get()), 0);
    EXPECT_EQ(GetDigButton(states, engine.get()), 2);
    EXPECT_EQ(GetDigButton(states, engine.get()), 7);
    EXPECT_EQ(GetDigButton(states, engine.get()), -1);
}

TEST_F(KeysTest, ADigitPressedWithRightIsLost) {
    InsertDataDisc();
    engine->Marks[3] = 6;
    reader->Press(Digit(3));
    reader->Press(vk::Right);
    Tick();
    EXPECT_EQ(DeviceEntry(), 1);
    // Still held, and the mark is never returned to: the digit was consumed by the first tick.
    Tick();
    reader->Lift(vk::Right);
    Tick();
    EXPECT_EQ(DeviceEntry(), 1);
    EXPECT_EQ(engine->Current, 1);
}

// ---- Presses, held keys and quick taps through the ticks ---------------------------------------

TEST_F(KeysTest, ConsumedKeysActOncePerPressHeldUpAndVolumeRepeatEveryTick) {
    InsertDataDisc();
    // Holding Right skips one track only.
    reader->Press(vk::Right);
    for (int i = 0; i < 3; ++i) Tick();
    reader->Lift(vk::Right);
    Tick();
    EXPECT_EQ(DeviceEntry(), 1);

    // Holding Up restarts the first file on every tick.
    device.ClearCalls();
    reader->Press(vk::Up);
    for (int i = 0; i < 3; ++i) Tick();
    reader->Lift(vk::Up);
    Tick();
    EXPECT_EQ(Count("open " + File(0).string()), 3);

    // Holding keypad + raises the volume a step a tick up to full, and keeps it there.
    device.ClearCalls();
    reader->Press(vk::Add);
    for (int i = 0; i < 5; ++i) Tick();
    reader->Lift(vk::Add);
    EXPECT_EQ(device.Calls(),
              (std::vector<std::string>{"volume DDDDDDDD", "volume EEEEEEEE", "volume FFFFFFFF"}));
    // Fifteen presses of keypad - reach silence; further presses keep it.
    device.ClearCalls();
    for (int i = 0; i < 17; ++i) TapAndTick(vk::Subtract);
    EXPECT_EQ(engine->Volume, 0u);
    EXPECT_EQ(device.Calls().size(), 15u);
    EXPECT_EQ(device.Calls().back(), "volume 00000000");
}

TEST_F(KeysTest, AQuickTapBetweenTwoTicksCountsOnceAndFastTapsEachCount) {
    InsertDataDisc();
    TapAndTick(vk::Right);
    EXPECT_EQ(DeviceEntry(), 1);
    Tick();
    EXPECT_EQ(DeviceEntry(), 1);
    // Three taps within one tick: one track a tick, three in all.
    for (int i = 0; i < 3; ++i) reader->Tap(vk::Right);
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_EQ(DeviceEntry(), 4);
    // Shift+3 typed faster than a tick is still Shift+3, also when a tick falls between the
    // press of Shift and that of 3.
    Chord({vk::Shift, Digit(3)});
    EXPECT_EQ(engine->Marks[3], 4);
    TapAndTick(vk::Right);
    reader->Press(vk::Shift);
    Tick();
    reader->Tap(Digit(4));
    reader->Lift(vk::Shift);
    Tick();
    EXPECT_EQ(engine->Marks[4], 5);
    EXPECT_EQ(DeviceEntry(), 5);
    TapAndTick(vk::Left);
    TapAndTick(vk::Right);
    TapAndTick(Digit(3));
    EXPECT_EQ(DeviceEntry(), 4);
}

TEST_F(KeysTest, AKeyPressedWhileAScreenReaderModifierIsHeldRunsNoCommand) {
    InsertDataDisc();
    ASSERT_TRUE(Playing());
    struct Case {
        const char* name;
        VirtualKey modifier;
        std::vector<VirtualKey> keys;
    };
    // Orca's desktop layout reads the keypad with Insert, its laptop layout uses Caps Lock.
    const Case cases[] = {
        {"Insert with keypad Enter", vk::Insert, {vk::Return}},
        {"Insert with keypad 8 and 6", vk::Insert, {Numpad(8), Numpad(6)}},
        {"Caps Lock with Right", vk::CapsLock, {vk::Right}},
        {"Caps Lock with Space", vk::CapsLock, {vk::Space}},
        {"Caps Lock with Shift and Z", vk::CapsLock, {vk::Shift, Letter('Z')}},
        {"Insert with Esc", vk::Insert, {vk::Escape}},
        // The desktop layout's keypad Ins: "read title" is keypad Ins with keypad Enter.
        {"keypad Ins with keypad Enter", Numpad(0), {vk::Return}},
        {"keypad Ins with keypad 6", Numpad(0), {Numpad(6)}},
        {"keypad Ins with keypad .", Numpad(0), {vk::Decimal}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.ClearCalls();
        const bool beeps = engine->doBeep;
        // Typed within one tick, and held across ticks.
        reader->Press(c.modifier);
        for (VirtualKey key : c.keys) reader->Press(key);
        for (VirtualKey key : c.keys) reader->Lift(key);
        Tick();
        reader->Tap(c.keys.back());
        Tick();
        reader->Lift(c.modifier);
        Tick();
        EXPECT_TRUE(device.Calls().empty()) << device.Calls().front();
        EXPECT_EQ(DeviceEntry(), 0);
        EXPECT_TRUE(Playing());
        EXPECT_EQ(engine->doBeep, beeps);
        EXPECT_TRUE(window.steps.empty());
    }
    // Once the modifier is up, the keys are the player's again.
    TapAndTick(vk::Right);
    EXPECT_EQ(DeviceEntry(), 1);
    TapAndTick(Numpad(6));
    EXPECT_EQ(DeviceEntry(), 2);
    // Keypad 0 alone, held over ticks, shuffles once it comes up: the list starts again at the
    // top.
    reader->Press(Numpad(0));
    Tick();
    Tick();
    EXPECT_EQ(DeviceEntry(), 2);
    reader->Lift(Numpad(0));
    Tick();
    EXPECT_EQ(DeviceEntry(), 0);
}

// ---- Track moves and the pause, stop and play sequences ---------------------------------------

TEST_F(KeysTest, TrackMovesInFileMode) {
    InsertDataDisc();
    // Right on the last playable file starts it again from its beginning.
    TapAndTick(vk::Down);
    EXPECT_EQ(DeviceEntry(), 7);
    device.ClearCalls();
    TapAndTick(vk::Right);
    EXPECT_EQ(DeviceEntry(), 7);
    EXPECT_EQ(Count("open " + File(7).string()), 1);
    EXPECT_TRUE(Playing());
    // Left while playing plays the previous file; Page Up goes to the first of the folder run
    // before.
    TapAndTick(Numpad(4));
    EXPECT_EQ(DeviceEntry(), 6);
    TapAndTick(vk::PageUp);
    EXPECT_EQ(DeviceEntry(), 3);
    TapAndTick(vk::PageDown);
    EXPECT_EQ(DeviceEntry(), 5);

    // Not playing: the moves only choose, and beep.
    TapAndTick(vk::Return);
    ASSERT_FALSE(Playing());
    TapAndTick(vk::Up);
    EXPECT_EQ(engine->Current, 0);
    const int beeps = device.Beeps();
    device.ClearCalls();
    TapAndTick(vk::Left);  // on entry 0: nothing moves, still a beep
    EXPECT_EQ(engine->Current, 0);
    EXPECT_EQ(device.Beeps(), beeps + 1);
    TapAndTick(vk::Right);
    EXPECT_EQ(engine->Current, 1);
    EXPECT_EQ(device.Beeps(), beeps + 2);
    EXPECT_EQ(Count("play"), 0);
}

struct SequenceCase {
    const char* name;
    VirtualKey first;
    VirtualKey second;
    bool restartsFile;  // the file opens again (from its beginning)
    bool continues;     // the device continues where it was paused
};

TEST_F(KeysTest, PauseStopAndPlaySequences) {
    const std::vector<SequenceCase> cases = {
        {"Enter, then Space: starts again", vk::Return, vk::Space, true, false},
        {"Space, then Space: continues", vk::Space, vk::Space, false, true},
        {"Space, then Enter: starts again", vk::Space, vk::Return, true, false},
        {"Enter, then Enter: starts again", vk::Return, vk::Return, true, false},
    };
    InsertDataDisc();
    TapAndTick(vk::Right);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Playing());
        ASSERT_EQ(DeviceEntry(), 1);
        TapAndTick(c.first);
        EXPECT_FALSE(Playing());
        device.ClearCalls();
        TapAndTick(c.second);
        EXPECT_TRUE(Playing());
        EXPECT_EQ(DeviceEntry(), 1);
        EXPECT_EQ(Count("open " + File(1).string()), c.restartsFile ? 1 : 0);
        EXPECT_EQ(device.Calls() == std::vector<std::string>{"play"}, c.continues);
        EXPECT_FALSE(engine->UserStopped);
        EXPECT_FALSE(engine->UserPaused);
        // The file's natural end moves on again.
        device.Complete();
        device.DeliverNotifications();
        EXPECT_EQ(DeviceEntry(), 2);
        TapAndTick(vk::Left);
    }
}

TEST_F(KeysTest, SpaceStartsTheCurrentFileWhenTheDeviceHoldsNoMusicToContinue) {
    // Nothing played yet (AutoPlay off).
    engine->AutoPlay = false;
    InsertDataDisc();
    TapAndTick(vk::Right);
    TapAndTick(vk::Space);
    EXPECT_TRUE(Playing());
    EXPECT_EQ(DeviceEntry(), 1);

    // Paused, then a prompt took the paused file's place: the file, not the prompt, plays again.
    TapAndTick(vk::Space);
    Chord({vk::Shift, Letter('E')});
    EndPrompt();
    device.ClearCalls();
    TapAndTick(vk::Space);
    EXPECT_TRUE(Playing());
    EXPECT_EQ(DeviceEntry(), 1);
    EXPECT_TRUE(Prompts().empty());
    EXPECT_FALSE(engine->UserStopped);
}

TEST_F(KeysTest, EnterWithoutMusicAsksForADisc) {
    engine->doBeep = false;
    drive.InsertDataDisc(sounds.path() / "empty");  // no folder: nothing to play
    Tick();
    ASSERT_FALSE(engine->Active);
    device.ClearCalls();
    for (VirtualKey key : {vk::Right, vk::Space, Digit(1)}) TapAndTick(key);
    EXPECT_TRUE(device.Calls().empty());
    TapAndTick(vk::Return);
    EXPECT_EQ(Prompts(), std::vector<std::string>{"InsertDisk"});
}

// ---- The setting switches and their prompts -----------------------------------------------------

struct SwitchCase {
    VirtualKey letter;
    bool TMainMedi::*setting;
    const char* onPrompt;
    const char* offPrompt;
};

TEST_F(KeysTest, EachSwitchInvertsItsSettingAndSaysTheNewValue) {
    const std::vector<SwitchCase> cases = {
        {Letter('Z'), &TMainMedi::doBeep, "SoundOn", "SoundOff"},
        {Letter('T'), &TMainMedi::notPlayWithType, "doTypeOn", "doTypeOff"},
        {Letter('S'), &TMainMedi::notPlayWithSize, "doSizeOn", "doSizeOff"},
        {Letter('E'), &TMainMedi::EndLessPlay, "EdlPlayOn", "EdlPlayOff"},
        {Letter('N'), &TMainMedi::AutoSave, "AutoSaveOn", "AutoSaveOff"},
        {kF8, &TMainMedi::AutoUpgrade, "AutoUpdOn", "AutoUpdOff"},
        {Letter('A'), &TMainMedi::AutoPlay, "AutoPlayOn", "AutoPlayOff"},
    };
    InsertDataDisc();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onPrompt);
        const bool before = (*engine).*c.setting;
        const auto press = [&] {
            if (c.letter == kF8) {
                TapAndTick(kF8);
            } else {
                Chord({vk::Shift, c.letter});
            }
        };
        device.ClearCalls();
        press();
        EXPECT_EQ((*engine).*c.setting, !before);
        EXPECT_EQ(Prompts(), std::vector<std::string>{before ? c.offPrompt : c.onPrompt});
        EndPrompt();
        device.ClearCalls();
        press();
        EXPECT_EQ((*engine).*c.setting, before);
        EXPECT_EQ(Prompts(), std::vector<std::string>{before ? c.onPrompt : c.offPrompt});
        EndPrompt();
    }
    // The switches write nothing and the music goes on after each prompt.
    EXPECT_TRUE(Playing());
    EXPECT_EQ(DeviceEntry(), 0);
}

TEST_F(KeysTest, ShiftXSaysBothPromptsAndPromptsOffAnswerWithOneBeepEach) {
    InsertDataDisc();
    device.ClearCalls();
    Chord({vk::Shift, Letter('X')});
    EXPECT_FALSE(engine->doMessage);
    EXPECT_EQ(Prompts(), std::vector<std::string>{"SpeaksOff"});
    EndPrompt();

    // Prompts off, beeps on: one beep for each switch.
    for (VirtualKey letter : {Letter('T'), Letter('S'), Letter('E'), Letter('N')}) {
        const int beeps = device.Beeps();
        Chord({vk::Shift, letter});
        EXPECT_EQ(device.Beeps(), beeps + 1);
    }
    int beeps = device.Beeps();
    TapAndTick(kF8);
    EXPECT_EQ(device.Beeps(), beeps + 1);
    // Shift+Z switches the beeps off without a sound.
    beeps = device.Beeps();
    Chord({vk::Shift, Letter('Z')});
    EXPECT_FALSE(engine->doBeep);
    EXPECT_EQ(device.Beeps(), beeps);
    EXPECT_TRUE(Prompts().size() == 1);  // still only "SpeaksOff"

    Chord({vk::Shift, Letter('X')});
    EXPECT_TRUE(engine->doMessage);
    EXPECT_EQ(Prompts(), (std::vector<std::string>{"SpeaksOff", "SpeaksOn"}));
}

TEST_F(KeysTest, WithAnAudioCdTheSwitchesBeepInsteadOfSpeaking) {
    InsertAudioCd(4);
    Chord({vk::Shift, Letter('E')});
    Chord({vk::Shift, Letter('X')});
    EXPECT_TRUE(Prompts().empty());
    EXPECT_EQ(device.Beeps(), 2);
    EXPECT_TRUE(Playing());
}

TEST_F(KeysTest, ShiftAOverADeviceThatHoldsNothingStillConfirms) {
    engine->AutoPlay = false;
    InsertDataDisc();
    ASSERT_FALSE(Playing());
    ASSERT_TRUE(device.Opened().empty());
    Chord({vk::Shift, Letter('A')});
    EXPECT_TRUE(engine->AutoPlay);
    EXPECT_EQ(Prompts(), std::vector<std::string>{"AutoPlayOn"});
}

TEST_F(KeysTest, ShiftCReordersAtOnceAndRestartsAtTheTop) {
    InsertDataDisc();
    TapAndTick(vk::Right);
    const std::vector<std::string> sorted = engine->FileList;
    const int shown = host.listsShown;
    Chord({vk::Shift, Letter('C')});
    EXPECT_TRUE(engine->doRandomSort);
    EXPECT_NE(engine->FileList, sorted);
    // The new order is shown: the list shown again, from the engine's own list.
    EXPECT_EQ(host.listsShown, shown + 1);
    EXPECT_EQ(host.shownList(), &engine->FileList);
    EXPECT_EQ(Prompts(), std::vector<std::string>{"RandSortOn"});
    EndPrompt();
    EXPECT_EQ(DeviceEntry(), 0);
    EXPECT_TRUE(Playing());

    // Keypad . sorts again without changing the setting; not playing, nothing starts.
    TapAndTick(vk::Return);
    TapAndTick(vk::Decimal);
    EXPECT_EQ(engine->FileList, sorted);
    EXPECT_TRUE(engine->doRandomSort);
    EXPECT_FALSE(Playing());
}

TEST_F(KeysTest, ShiftF8ArmsTheUpgradeThatTheNextTickCannotStartWithoutADistribution) {
    InsertDataDisc();
    Chord({vk::Shift, kF8});
    EXPECT_TRUE(engine->UpgradePending);
    EXPECT_EQ(unit.UpgradeRequest, "BeginUpDate");
    EXPECT_TRUE(Prompts().empty());
    Tick();
    EXPECT_FALSE(engine->UpgradePending);
    EXPECT_EQ(Prompts(), std::vector<std::string>{"CantUpDate"});
}

// ---- Bookmarks ---------------------------------------------------------------------------------

TEST_F(KeysTest, BookmarksInFileModeAndAfterADiscChange) {
    InsertDataDisc();
    for (int i = 0; i < 6; ++i) TapAndTick(vk::Right);
    ASSERT_EQ(DeviceEntry(), 6);  // the seventh file
    Chord({vk::Shift, Digit(3)});
    EXPECT_EQ(engine->Marks[3], 6);
    TapAndTick(vk::Up);
    device.ClearCalls();
    TapAndTick(Digit(3));
    EXPECT_EQ(DeviceEntry(), 6);
    EXPECT_EQ(Count("open " + File(6).string()), 1);  // from its beginning
    EXPECT_TRUE(Playing());

    // Keypad digits neither keep nor return.
    Chord({vk::Shift, Numpad(5)});
    EXPECT_EQ(engine->Marks[5], -1);

    // Not playing: Shift+5 keeps the position and beeps; 5 chooses it and beeps.
    TapAndTick(vk::Return);
    TapAndTick(vk::Left);
    int beeps = device.Beeps();
    Chord({vk::Shift, Digit(5)});
    EXPECT_EQ(engine->Marks[5], 5);
    EXPECT_EQ(device.Beeps(), beeps + 1);
    TapAndTick(vk::Up);
    beeps = device.Beeps();
    device.ClearCalls();
    TapAndTick(Digit(5));
    EXPECT_EQ(engine->Current, 5);
    EXPECT_EQ(device.Beeps(), beeps + 1);
    EXPECT_EQ(Count("play"), 0);

    // A new disc (the same one taken out and put back) has no marks.
    drive.Eject();
    Tick();
    drive.InsertDataDisc(disc.path());
    Tick();
    device.ClearCalls();
    TapAndTick(Digit(3));
    EXPECT_EQ(DeviceEntry(), 0);
    EXPECT_TRUE(device.Calls().empty());
    // An empty mark does nothing either.
    TapAndTick(Digit(9));
    EXPECT_TRUE(device.Calls().empty());
}

TEST_F(KeysTest, BookmarksAndTrackMovesOnAnAudioCd) {
    InsertAudioCd(5);
    ASSERT_TRUE(Playing());
    TapAndTick(vk::Down);  // the last track
    EXPECT_EQ(device.Track(), 5);
    Chord({vk::Shift, Digit(2)});
    EXPECT_EQ(engine->Marks[2], 5);
    TapAndTick(Numpad(8));  // the first track
    EXPECT_EQ(device.Track(), 1);
    TapAndTick(Digit(2));
    EXPECT_EQ(device.Track(), 5);
    EXPECT_TRUE(Playing());

    // Left with a start position above 1 goes one track back from it.
    TapAndTick(vk::Left);
    EXPECT_EQ(device.Track(), 4);
    EXPECT_EQ(device.StartPos(), 4);
    // Right: the device's next track, kept within the disc.
    TapAndTick(vk::Right);
    TapAndTick(vk::Right);
    EXPECT_EQ(device.Track(), 5);
    EXPECT_EQ(Count("next"), 2);

    // From track 1, Left is the device's Previous: back a track within the first second only.
    TapAndTick(vk::Up);
    TapAndTick(vk::Right);
    ASSERT_EQ(device.Track(), 2);
    device.SetMillisecondsIntoTrack(5000);
    TapAndTick(vk::Left);
    EXPECT_EQ(device.Track(), 2);
    TapAndTick(vk::Left);
    EXPECT_EQ(device.Track(), 1);

    // Enter stops; the next Enter plays that track again from its beginning; Space pauses and
    // continues.
    TapAndTick(vk::Return);
    EXPECT_FALSE(Playing());
    EXPECT_TRUE(engine->UserStopped);
    TapAndTick(vk::Return);
    EXPECT_TRUE(Playing());
    TapAndTick(vk::Space);
    EXPECT_EQ(device.Mode(), MediaMode::Paused);
    TapAndTick(vk::Space);
    EXPECT_TRUE(Playing());

    // Shuffle and sort do nothing with a CD; marks outside the disc do nothing.
    device.ClearCalls();
    engine->Marks[7] = 6;
    for (VirtualKey key : {Numpad(0), vk::Decimal, Digit(7)}) TapAndTick(key);
    EXPECT_TRUE(device.Calls().empty());
}

// ---- Power off
// -----------------------------------------------------------------------------------

// ---- Keypad 5: what plays -------------------------------------------------------------------

TEST_F(KeysTest, KeypadFiveSaysTheTagsOrTheNameAndThePlaceOfWhatPlays) {
    const VirtualKey five = platform::vk::Numpad(5);
    TapAndTick(five);
    EXPECT_EQ(speech.Said().back(), kNoDiscStatus) << "nothing loaded";

    // Only the first file has tags: they never outlive it.
    device.SetTags({"Nocturne", "Chopin", "Nocturnes", 1}, File(0).string());
    InsertDataDisc();
    TapAndTick(five);
    EXPECT_EQ(speech.Said().back(), "Nocturne, Chopin, трек 1 из 8");
    TapAndTick(vk::Right);
    TapAndTick(five);
    EXPECT_EQ(speech.Said().back(), "r2, трек 2 из 8") << "no tags: the file's name";
    // Chosen but not yet opened: the file's name, not the tags of the one the device holds.
    TapAndTick(vk::Return);
    TapAndTick(vk::Left);
    TapAndTick(five);
    EXPECT_EQ(speech.Said().back(), "r1, трек 1 из 8");

    drive.Eject();
    Tick();
    drive.InsertAudioCd(3);
    device.SetCdTracks(3);
    device.SetCdText({{}, {"Война", "Цой", "Группа крови", 2}, {}});
    Tick();
    TapAndTick(five);
    EXPECT_EQ(speech.Said().back(), "Трек №1, трек 1 из 3") << "a track without CD-TEXT";
    TapAndTick(vk::Right);
    TapAndTick(five);
    EXPECT_EQ(speech.Said().back(), "Война, Цой, трек 2 из 3");
}

TEST_F(KeysTest, WhileItSpeaksTheMusicIsTurnedDownAndAFailureBeeps) {
    const VirtualKey five = platform::vk::Numpad(5);
    InsertDataDisc();
    TapAndTick(five);
    EXPECT_EQ(Count("volume 33333333"), 1) << "the music goes down to a quarter";
    // Pressed again while it speaks: the sentence starts again, the music stays down.
    TapAndTick(five);
    EXPECT_EQ(speech.Said().size(), 2u);
    EXPECT_EQ(Count("volume 33333333"), 1);
    Tick();
    EXPECT_EQ(Count("volume CCCCCCCC"), 0) << "back up before the speech ended";
    speech.Finish();
    Tick();
    EXPECT_EQ(Count("volume CCCCCCCC"), 1);

    speech.SetFailing(true);
    TapAndTick(five);
    Tick();
    EXPECT_EQ(device.Beeps(), 1) << "the error beep when nothing could be said";
    EXPECT_EQ(Count("volume CCCCCCCC"), 2) << "the music back up after the failure";
}

TEST_F(KeysTest, WithAnnounceTrackEachTrackIsSaidOnceAsItStartsNotAfterAPause) {
    engine->AnnounceTrack = true;
    InsertDataDisc();
    Tick();
    EXPECT_EQ(speech.Said(), std::vector<std::string>{"r1, трек 1 из 8"});
    speech.Finish();
    Tick();
    TapAndTick(vk::Right);
    Tick();
    EXPECT_EQ(speech.Said().back(), "r2, трек 2 из 8");
    speech.Finish();
    TapAndTick(vk::Space);  // pause
    TapAndTick(vk::Space);  // and on
    Tick();
    EXPECT_EQ(speech.Said().size(), 2u);
    // Without a speech service the announcements stay silent: no beep at every track.
    speech.SetFailing(true);
    TapAndTick(vk::Right);
    Tick();
    Tick();
    EXPECT_EQ(speech.Said().size(), 3u);
    EXPECT_EQ(device.Beeps(), 0);
}

TEST_F(KeysTest, EscSaysTernOffWaitsForItAndThenClosesToSwitchOff) {
    InsertDataDisc();
    TapAndTick(vk::Escape);
    EXPECT_FALSE(engine->Active);
    EXPECT_EQ(Prompts(), std::vector<std::string>{"TernOff"});
    EXPECT_EQ(clock.sleeps, std::vector<int>{13000});
    EXPECT_EQ(window.steps,
              (std::vector<std::string>{"may power off", "stop ticks", "switch off",
                                        "power off requested", "pump", "end session"}));
    // What other controls ask for meanwhile no longer runs.
    device.ClearCalls();
    keys.Request(KeyCommand::VolumeUp);
    EXPECT_TRUE(device.Calls().empty());
}

TEST_F(KeysTest, EscWithoutPromptsBeepsAndDoesNotWait) {
    engine->doMessage = false;
    InsertDataDisc();
    TapAndTick(vk::Escape);
    EXPECT_EQ(device.Beeps(), 1);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(window.steps.back(), "end session");
    EXPECT_EQ(device.Mode(), MediaMode::NotReady);
}

TEST_F(KeysTest, ARefusedPowerOffBeepsAndThePlayerPlaysOn) {
    struct Case {
        const char* name;
        bool mayPowerOff;        // the system's answer before anything is said
        bool switchOffAccepted;  // its answer once asked to switch off
        std::vector<std::string> prompts;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"refused when asked first", false, true, {}, {"may power off"}},
        {"refused when switching off",
         true,
         false,
         {"TernOff"},
         {"may power off", "stop ticks", "switch off", "restart ticks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.steps.clear();
        window.mayPowerOff = c.mayPowerOff;
        window.switchOffAccepted = c.switchOffAccepted;
        InsertDataDisc();
        ASSERT_TRUE(Playing());
        const int beeps = device.Beeps();
        TapAndTick(vk::Escape);
        EXPECT_EQ(Prompts(), c.prompts);
        EXPECT_EQ(window.steps, c.steps) << "no close, no switch-off requested";
        // The error beep, whatever doBeep says, and the music again.
        EXPECT_EQ(device.Beeps(), beeps + 1);
        EXPECT_TRUE(engine->Active);
        EXPECT_TRUE(Playing());
        // The keys still work.
        const int entry = DeviceEntry();
        TapAndTick(vk::Right);
        EXPECT_EQ(DeviceEntry(), entry + 1);
        drive.Eject();
        Tick();
    }
}

// ---- Commands from elsewhere ----------------------------------------------------------------

TEST_F(KeysTest, ARequestedCommandRunsAfterTheRunningTickAndNeverOnceTheKeysAreGivenUp) {
    InsertDataDisc();
    // Asked for while a tick runs (here: from inside the keyboard step): it runs when the tick
    // has returned, with the conditions of that moment.
    cycle.SetKeyboardStep([&](TMainMedi& running) {
        keys.Request(KeyCommand::NextTrack);
        EXPECT_EQ(DeviceEntry(), 0);
        keys.Step(running);
    });
    Tick();
    EXPECT_EQ(DeviceEntry(), 1);
    cycle.SetKeyboardStep([&](TMainMedi& running) { keys.Step(running); });

    // A condition that fails: nothing.
    engine->SetActive(false);
    keys.Request(KeyCommand::NextTrack);
    EXPECT_EQ(engine->Current, 1);
    keys.Request(KeyCommand::PlayOrStop);
    EXPECT_EQ(Prompts(), std::vector<std::string>{"InsertDisk"});

    keys.Release();
    EXPECT_TRUE(reader->released);
    device.ClearCalls();
    keys.Request(KeyCommand::PlayOrStop);
    reader->Tap(vk::Return);
    Tick();
    EXPECT_TRUE(device.Calls().empty());
}

}  // namespace
}  // namespace lumetra::player::keys
