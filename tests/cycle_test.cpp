// The control cycle on the doubles: the order and the guards of a tick, the pending upgrade, the
// always-active step, and the rules that keep a tick from being re-entered and keep the engine
// alive until engine work that a close interrupts has returned.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "StillClock.h"
#include "TestSandbox.h"
#include "platform/drive/FakeDrive.h"
#include "platform/media/FakeMediaDevice.h"
#include "platform/text/FakeCollator.h"
#include "player/cycle/ControlCycle.h"
#include "player/logic/MainMedi.h"
#include "player/logic/fakes/FakeEngineHost.h"

namespace lumetra::player {
namespace {

namespace fs = std::filesystem;

// The main window as the cycle sees it.
class FakeWindow final : public CycleWindow {
  public:
    bool alwaysActive = true;
    bool focused = true;
    bool minimised = false;
    int broughtToFront = 0;

    FocusHolder elsewhere = FocusHolder::Nobody;
    bool screenReader = false;
    int keptOnTop = 0;

    bool AlwaysActive() const override { return alwaysActive; }
    bool HoldsKeyboardFocus() const override { return focused; }
    bool IsMinimised() const override { return minimised; }
    void ShowMaximisedInFront() override { ++broughtToFront; }
    FocusHolder FocusElsewhere() const override { return elsewhere; }
    bool ScreenReaderRuns() const override { return screenReader; }
    void ShowMaximisedOnTop() override { ++keptOnTop; }
};

bool Contains(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class ControlCycleTest : public ::testing::Test {
  protected:
    ControlCycleTest() {
        unit.ProgramDir = sounds.path();
        unit.SoundsDir = sounds.path();
        test::WriteFile(sounds / "CantUpDate.mp3", "prompt");
        test::WriteFile(disc / "one.mp3", "music");
        test::WriteFile(disc / "two.mp3", "music");
        host.SetDevice(&device);
        engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
        engine->ApplyDefaults();
        engine->notPlayWithSize = false;  // the test files are small
    }

    void InsertDisc() { drive.InsertDataDisc(disc.path()); }

    test::TempDir sounds;
    test::TempDir disc;
    platform::FakeMediaDevice device;
    platform::FakeDrive drive;
    FakeEngineHost host;
    test::StillClock clock;
    platform::FakeCollator collator;
    PlayerUnit unit;
    std::unique_ptr<TMainMedi> engine;
    FakeWindow window;
    ControlCycle cycle{engine, unit, window};
};

TEST_F(ControlCycleTest, WithoutAnEngineATickDoesNothing) {
    engine.reset();
    window.focused = false;
    InsertDisc();
    cycle.Tick();
    EXPECT_EQ(window.broughtToFront, 0);
    EXPECT_TRUE(device.Calls().empty());
}

TEST_F(ControlCycleTest, ATickTakesTheDiscInAndStartsItsFirstFile) {
    cycle.Tick();
    EXPECT_FALSE(engine->DiscLoaded);
    InsertDisc();
    cycle.Tick();
    EXPECT_TRUE(engine->DiscLoaded);
    EXPECT_TRUE(engine->Active);
    EXPECT_EQ(device.Opened(), (disc / "one.mp3").string());
    EXPECT_EQ(device.Mode(), platform::MediaMode::Playing);

    drive.Eject();
    cycle.Tick();
    EXPECT_FALSE(engine->DiscLoaded);
    EXPECT_EQ(host.shownList(), nullptr);
    EXPECT_EQ(host.status, kNoDiscStatus);
}

struct UpgradeCase {
    const char* name;
    const char* upgradeRequest;
    bool updaterStarts;
    bool promptExpected;  // "CantUpDate"
    bool beepExpected;    // the plain beep
};

class PendingUpgradeTest : public ControlCycleTest,
                           public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(PendingUpgradeTest, IsCarriedOutAndEndsTheTick) {
    const UpgradeCase& c = GetParam();
    engine->doBeep = false;  // the plain beep does not depend on it
    engine->UpgradePending = true;
    engine->UpdaterPath = "/media/disc/Resource/Velmo";
    unit.UpgradeRequest = c.upgradeRequest;
    std::vector<fs::path> started;
    cycle.SetRunUpdater([&](const fs::path& updater) {
        started.push_back(updater);
        return c.updaterStarts;
    });
    int keyboardSteps = 0;
    cycle.SetKeyboardStep([&](TMainMedi&) { ++keyboardSteps; });
    InsertDisc();
    window.focused = false;

    cycle.Tick();

    EXPECT_FALSE(engine->UpgradePending);
    EXPECT_EQ(started, std::vector<fs::path>{"/media/disc/Resource/Velmo"});
    EXPECT_EQ(Contains(device.Calls(), "open " + (sounds / "CantUpDate.mp3").string()),
              c.promptExpected);
    EXPECT_EQ(device.Beeps(), c.beepExpected ? 1 : 0);
    // Nothing else happens in this tick.
    EXPECT_FALSE(engine->DiscLoaded);
    EXPECT_EQ(window.broughtToFront, 0);
    EXPECT_EQ(keyboardSteps, 0);

    // The next tick is an ordinary one.
    cycle.Tick();
    EXPECT_TRUE(engine->DiscLoaded);
    EXPECT_EQ(keyboardSteps, 1);
    EXPECT_EQ(started.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingUpgradeTest,
    ::testing::Values(UpgradeCase{"AskedWithTheKey", "BeginUpDate", false, true, false},
                      UpgradeCase{"AskedInAnyLetterCase", "beginupdate", false, true, false},
                      UpgradeCase{"ArmedByTheDisc", "", false, false, true},
                      UpgradeCase{"OtherWord", "BeginUpDateNow", false, false, true},
                      UpgradeCase{"UpdaterStarted", "BeginUpDate", true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlCycleTest, WithoutTheUpdaterHandOverAnUpgradeCannotStart) {
    // Until the self-upgrade hand-over exists, a forced upgrade always answers "CantUpDate".
    engine->UpgradePending = true;
    unit.UpgradeRequest = "BeginUpDate";
    cycle.Tick();
    EXPECT_TRUE(Contains(device.Calls(), "open " + (sounds / "CantUpDate.mp3").string()));
}

struct FrontCase {
    bool alwaysActive;
    bool focused;
    bool minimised;
    bool broughtToFront;
};

TEST_F(ControlCycleTest, AlwaysActiveBringsTheWindowBackEveryTickItIsNeeded) {
    const FrontCase cases[] = {
        {true, true, false, false}, {true, false, false, true},   {true, true, true, true},
        {true, false, true, true},  {false, false, false, false}, {false, true, true, false},
    };
    for (const FrontCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "checked " << c.alwaysActive << ", focused " << c.focused
                                        << ", minimised " << c.minimised);
        window.alwaysActive = c.alwaysActive;
        window.focused = c.focused;
        window.minimised = c.minimised;
        window.broughtToFront = 0;
        cycle.Tick();
        cycle.Tick();
        EXPECT_EQ(window.broughtToFront, c.broughtToFront ? 2 : 0);
    }
}

TEST_F(ControlCycleTest, TheFocusIsNeverTakenFromOurOwnWindowsNorFromAnyWhileAScreenReaderRuns) {
    using Holder = CycleWindow::FocusHolder;
    struct Case {
        Holder elsewhere;
        bool screenReader;
        bool minimised;
        bool takesFocus;
    };
    const Case cases[] = {
        {Holder::Nobody, false, false, true},
        {Holder::Nobody, true, false, true},
        {Holder::OtherProgram, false, false, true},
        {Holder::OtherProgram, true, false, false},
        {Holder::OwnWindow, false, false, false},
        {Holder::OwnWindow, true, false, false},
        {Holder::OwnWindow, false, true, false},
        {Holder::OtherProgram, true, true, false},
        {Holder::OtherProgram, false, true, true},
        // A dialog of another program waits for its answer, screen reader or not.
        {Holder::OtherDialog, false, false, false},
        {Holder::OtherDialog, true, false, false},
    };
    window.focused = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "holder " << static_cast<int>(c.elsewhere) << ", screen reader "
                     << c.screenReader << ", minimised " << c.minimised);
        window.elsewhere = c.elsewhere;
        window.screenReader = c.screenReader;
        window.minimised = c.minimised;
        window.broughtToFront = 0;
        window.keptOnTop = 0;
        cycle.Tick();
        // Either way the window is shown on top; only the focus differs.
        EXPECT_EQ(window.broughtToFront, c.takesFocus ? 1 : 0);
        EXPECT_EQ(window.keptOnTop, c.takesFocus ? 0 : 1);
    }
}

TEST_F(ControlCycleTest, AnErrorEndsOnlyItsTick) {
    // An audio CD whose device cannot be opened: the disc watch throws.
    drive.InsertAudioCd(3);
    device.SetCdTracks(0);
    window.focused = false;
    int keyboardSteps = 0;
    cycle.SetKeyboardStep([&](TMainMedi&) { ++keyboardSteps; });

    EXPECT_NO_THROW(cycle.Tick());
    EXPECT_TRUE(engine->DiscLoaded);
    EXPECT_EQ(window.broughtToFront, 0);
    EXPECT_EQ(keyboardSteps, 0);
    EXPECT_FALSE(cycle.Ticking());

    // The next tick runs normally; an error of the keyboard step is swallowed as well.
    cycle.SetKeyboardStep([&](TMainMedi&) {
        ++keyboardSteps;
        throw std::runtime_error("key");
    });
    EXPECT_NO_THROW(cycle.Tick());
    EXPECT_EQ(window.broughtToFront, 1);
    EXPECT_EQ(keyboardSteps, 1);
}

TEST_F(ControlCycleTest, AnErrorOfTheUpgradeHandOverEndsOnlyItsTick) {
    InsertDisc();
    engine->UpgradePending = true;
    unit.UpgradeRequest = "BeginUpDate";
    int keyboardSteps = 0;
    cycle.SetKeyboardStep([&](TMainMedi&) { ++keyboardSteps; });
    cycle.SetRunUpdater([](const fs::path&) -> bool { throw std::runtime_error("no updater"); });

    // It never reaches the window's handler, which would show an error box.
    EXPECT_NO_THROW(cycle.Tick());
    EXPECT_FALSE(cycle.Ticking());
    EXPECT_FALSE(cycle.Busy());
    EXPECT_FALSE(engine->UpgradePending);
    EXPECT_FALSE(engine->DiscLoaded) << "the hand-over's tick goes no further";
    EXPECT_EQ(keyboardSteps, 0);

    cycle.Tick();
    EXPECT_TRUE(engine->DiscLoaded);
    EXPECT_EQ(keyboardSteps, 1);
}

TEST_F(ControlCycleTest, ATickIsNeverReEntered) {
    int steps = 0;
    cycle.SetKeyboardStep([&](TMainMedi&) {
        ++steps;
        EXPECT_TRUE(cycle.Ticking());
        // Events run inside the tick may include the timer's: no second tick starts.
        cycle.Tick();
    });
    cycle.Tick();
    EXPECT_EQ(steps, 1);
    EXPECT_FALSE(cycle.Ticking());

    // Nor does one start while other engine work runs or pending events are being run.
    {
        ControlCycle::EngineCall call(cycle);
        cycle.Tick();
    }
    {
        ControlCycle::Hold hold(cycle);
        cycle.Tick();
    }
    EXPECT_EQ(steps, 1);
    cycle.Tick();
    EXPECT_EQ(steps, 2);
}

TEST_F(ControlCycleTest, ACloseDuringATickWaitsUntilTheTickHasReturned) {
    std::vector<std::string> events;
    cycle.SetKeyboardStep([&](TMainMedi& running) {
        // A close request dispatched while the tick runs pending events.
        cycle.WhenIdle([&] {
            events.push_back("close");
            engine.reset();
        });
        EXPECT_NE(engine, nullptr) << "the engine must outlive the tick";
        running.ShowStatus();
        events.push_back("tick goes on");
    });
    cycle.Tick();
    EXPECT_EQ(events, (std::vector<std::string>{"tick goes on", "close"}));
    EXPECT_EQ(engine, nullptr);

    // After the close the ticks find no engine and do nothing.
    cycle.Tick();
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(ControlCycleTest, ACloseInsideNestedEngineWorkWaitsForTheOutermost) {
    std::vector<std::string> events;
    {
        ControlCycle::EngineCall outer(cycle);
        {
            ControlCycle::EngineCall inner(cycle);
            cycle.WhenIdle([&] { events.push_back("first"); });
            cycle.WhenIdle([&] { events.push_back("second"); });
        }
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(cycle.Busy());
    }
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(cycle.Busy());

    // With no engine work under way it runs at once.
    cycle.WhenIdle([&] { events.push_back("now"); });
    EXPECT_EQ(events.back(), "now");
}

}  // namespace
}  // namespace lumetra::player
