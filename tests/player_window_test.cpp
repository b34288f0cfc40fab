// The player's main window in-process, off screen, on the doubles of the platform: its start with
// and without a drive, the stored settings at start, reload and close, the close that waits for a
// running tick, the track list's clicks and the "always on top" box.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "StillClock.h"
#include "TestSandbox.h"
#include "common/Identities.h"
#include "common/ProgramVersions.h"
#include "common/Settings.h"
#include "platform/desktop/FakeForeground.h"
#include "platform/drive/FakeDrive.h"
#include "platform/ipc/FakeInstanceLock.h"
#include "platform/ipc/FakeWindowBus.h"
#include "platform/keyboard/FakeKeyboardReader.h"
#include "platform/media/FakeMediaDevice.h"
#include "platform/registry/MemoryRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/text/ControlMarks.h"
#include "platform/text/FakeCollator.h"
#include "player/LumetraForm.h"
#include "player/logic/MainMedi.h"

namespace lumetra::player {
namespace {

namespace fs = std::filesystem;

// The answer to a close request, as its sender would see it.
class RecordedReply final : public platform::MessageReply {
  public:
    bool Expected() const override { return true; }
    void Complete(std::int64_t result) override {
        if (!answer)
            answer = result;
    }
    std::optional<std::int64_t> answer;
};

// Runs the event loop until `condition` holds, at most `limitMs`.
bool WaitUntil(const std::function<bool()>& condition, int limitMs = 3000) {
    for (int waited = 0; !condition(); waited += 10) {
        if (waited >= limitMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// The values of a settings copy, in table order, as text.
std::vector<std::string> Values(const SettingsCopy& copy) {
    std::vector<std::string> values;
    for (const SettingDef& setting : kSettings) {
        values.push_back(setting.kind == SettingKind::Text
                             ? copy.GetText(setting.id)
                             : (copy.GetBool(setting.id) ? "true" : "false"));
    }
    return values;
}

std::vector<std::string> DefaultValues() {
    std::vector<std::string> values;
    for (const SettingDef& setting : kSettings) {
        values.push_back(setting.kind == SettingKind::Text
                             ? std::string(setting.textDefault)
                             : (setting.boolDefault ? "true" : "false"));
    }
    return values;
}

// A settings copy of its own, to store and to compare whole sets.
class SettingsSet final : public SettingsCopy {
  public:
    explicit SettingsSet(std::vector<std::string> values) : values_(std::move(values)) {}
    void PutText(SettingId id, const std::string& value) override { At(id) = value; }
    void PutBool(SettingId id, bool value) override { At(id) = value ? "true" : "false"; }
    std::string GetText(SettingId id) const override { return values_[Index(id)]; }
    bool GetBool(SettingId id) const override { return values_[Index(id)] == "true"; }
    const std::vector<std::string>& All() const { return values_; }

  private:
    static std::size_t Index(SettingId id) { return static_cast<std::size_t>(id); }
    std::string& At(SettingId id) { return values_[Index(id)]; }
    std::vector<std::string> values_;
};

// Every value other than its default; AutoSave on, AutoPlay off (a disc is then taken in silent).
std::vector<std::string> ChangedValues() {
    return {"wav;MP3", "false", "false", "0150", "false", "40000", "true",  "rmi",  "true",
            "false",   "true",  "false", "true", "true",  "false", "false", "true", "true"};
}

class PlayerWindowTest : public ::testing::Test {
  protected:
    PlayerWindowTest() {
        test::WriteFile(programDir / "Sounds" / "WasLoad.mp3", "prompt");
        for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) test::WriteFile(disc / name, "music");
        lock.TryAcquire(PlayerMutexName);
    }

    ~PlayerWindowTest() override { form.reset(); }

    void Store(const std::vector<std::string>& values) {
        SettingsSet set(values);
        ASSERT_TRUE(SetMyReg(registry, set));
    }

    // The values the registry holds; empty when it has no settings key.
    std::vector<std::string> Stored() {
        SettingsSet set{std::vector<std::string>(kSettingCount)};
        if (!GetMyReg(registry, set))
            return {};
        return set.All();
    }

    void Create(bool withDrive = true) {
        PlayerPlatform wiring{
            .lock = lock,
            .bus = bus,
            .registry = registry,
            .clock = clock,
            .collator = collator,
            .findDrive = [this, withDrive]() -> std::unique_ptr<platform::DiscDrive> {
                if (!withDrive)
                    return nullptr;
                auto made = std::make_unique<platform::FakeDrive>();
                drive = made.get();
                return made;
            },
            .makeDevice =
                [this](const platform::DiscDrive&) {
                    auto made = std::make_unique<platform::FakeMediaDevice>();
                    device = made.get();
                    return made;
                },
            .openKeyboard =
                [this](QWidget&) {
                    auto made = std::make_unique<platform::FakeKeyboardReader>();
                    keyboard = made.get();
                    return made;
                },
            .powerOff =
                [this] {
                    ++powerOffs;
                    if (onPowerOff)
                        onPowerOff();
                    return powerOffAccepted;
                },
            .programDir = programDir.path(),
            .openForeground =
                [this] {
                    auto made = std::make_unique<platform::FakeForeground>();
                    foreground = made.get();
                    return made;
                },
        };
        form = std::make_unique<TLumetraForm1>(std::move(wiring));
        form->SetClosedHandler([this] { ++closes; });
    }

    // A data disc with three small files, taken in by one tick.
    void InsertDisc() {
        drive->InsertDataDisc(disc.path());
        form->DXTimer1Timer();
        ASSERT_EQ(form->MainMedi()->FileList.size(), 3u);
    }

    std::optional<std::int64_t> SendToPlayer(const platform::WindowMessage& message) {
        const auto window = bus.Find(PlayerWindowClass, PlayerCaption);
        if (!window)
            return std::nullopt;
        return bus.Send(*window, message);
    }

    void ClickTrackLine(int line) {
        QListView* list = form->Memo1;
        const QModelIndex row = list->model()->index(line, 0);
        ASSERT_TRUE(row.isValid());
        list->scrollTo(row);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
    }

    test::TempDir programDir;
    test::TempDir disc;
    platform::FakeInstanceLock lock;
    platform::FakeWindowBus bus;
    platform::MemoryRegistry registry;
    test::StillClock clock;
    platform::FakeCollator collator;
    platform::FakeDrive* drive = nullptr;
    platform::FakeMediaDevice* device = nullptr;
    platform::FakeKeyboardReader* keyboard = nullptr;
    platform::FakeForeground* foreground = nullptr;
    int powerOffs = 0;
    bool powerOffAccepted = true;
    std::function<void()> onPowerOff;
    int closes = 0;
    std::unique_ptr<TLumetraForm1> form;
};

TEST_F(PlayerWindowTest, WithoutADriveTheWindowClosesItselfAndLeavesTheSettingsAlone) {
    Store(ChangedValues());
    Create(false);
    EXPECT_EQ(form->MainMedi(), nullptr);
    EXPECT_FALSE(form->DXTimer1->isActive());
    // A reload request finds no engine and is ignored.
    EXPECT_EQ(SendToPlayer(ReloadRequestMessage()), 0);

    EXPECT_TRUE(WaitUntil([this] { return closes == 1; }));
    EXPECT_FALSE(lock.HeldHere(PlayerMutexName));
    EXPECT_FALSE(bus.Find(PlayerWindowClass, PlayerCaption));
    EXPECT_EQ(Stored(), ChangedValues());
    EXPECT_EQ(powerOffs, 0);
}

TEST_F(PlayerWindowTest, StartsWithItsControlsAndTheDefaultsWhenNothingIsStored) {
    Create();
    ASSERT_NE(form->MainMedi(), nullptr);
    EXPECT_EQ(Values(*form->MainMedi()), DefaultValues());
    EXPECT_TRUE(Stored().empty()) << "nothing is written at start";
    EXPECT_TRUE(form->Unit().WasLoadDue);
    EXPECT_EQ(form->Unit().SoundsDir, programDir / "Sounds");

    EXPECT_EQ(form->windowTitle(), "Lumetra");
    EXPECT_EQ(form->findChild<QLabel*>("Label1")->text().toStdString(),
              "Версия: " + std::string(kPlayerFileVersion));
    auto* box = form->findChild<QCheckBox*>("CheckBox1");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "Всегда наверху, всегда активно");
    EXPECT_TRUE(box->isChecked());
    ASSERT_NE(form->findChild<QListView*>("Memo1"), nullptr);
    EXPECT_EQ(form->Memo1->editTriggers(), QAbstractItemView::NoEditTriggers);
    ASSERT_NE(form->findChild<QLabel*>("Panel1"), nullptr);
    // The hidden test button exists, out of the window's tree (no screen reader walks to it).
    ASSERT_NE(form->Button1, nullptr);
    EXPECT_EQ(form->findChild<QPushButton*>("Button1"), nullptr);
    EXPECT_TRUE(form->Button1->isHidden());
    EXPECT_TRUE(form->DXTimer1->isActive());
    EXPECT_EQ(form->DXTimer1->interval(), 300);
    EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form->windowState().testFlag(Qt::WindowMaximized));
    EXPECT_TRUE(bus.Find(PlayerWindowClass, PlayerCaption));

    // Shown, the list holds the keyboard focus (never the form itself), so the always-active
    // step leaves it be.
    EXPECT_EQ(form->focusPolicy(), Qt::NoFocus);
    form->show();
    EXPECT_TRUE(WaitUntil([this] { return QApplication::focusWidget() == form->Memo1; }));

    // The ticks run from the event loop: the first one finds no disc and announces the start.
    EXPECT_TRUE(WaitUntil([this] { return !form->Unit().WasLoadDue; }));
    EXPECT_EQ(device->Opened(), (programDir / "Sounds" / "WasLoad.mp3").string());
    EXPECT_EQ(form->Panel1->text().toStdString(), kNoDiscStatus);
}

TEST_F(PlayerWindowTest, ReloadNeedsTheGuardAndTheCommand) {
    Create();
    Store(ChangedValues());
    struct Case {
        std::uint64_t wParam;
        std::int64_t lParam;
    };
    for (const Case& c :
         {Case{ReloadGuard + 1, ReloadCommand}, Case{ReloadGuard, 20}, Case{0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.wParam << ", " << c.lParam);
        EXPECT_EQ(SendToPlayer({ReloadSettingsMessage, c.wParam, c.lParam}), 0);
        EXPECT_EQ(Values(*form->MainMedi()), DefaultValues());
    }
    EXPECT_EQ(SendToPlayer(ReloadRequestMessage()), 0);
    EXPECT_EQ(Values(*form->MainMedi()), ChangedValues());
}

class CloseRequestTest : public PlayerWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseRequestTest, StoresTheSettingsExactlyWhenAutoSaveIsOn) {
    const bool autoSave = GetParam();
    std::vector<std::string> start = ChangedValues();
    start[static_cast<std::size_t>(SettingId::AutoSave)] = autoSave ? "true" : "false";
    Store(start);
    Create();
    // A change made while the player runs (as the keys make them).
    form->MainMedi()->EndLessPlay = false;

    EXPECT_EQ(SendToPlayer(CloseRequestMessage()), 0);

    EXPECT_EQ(closes, 1);
    EXPECT_EQ(form->MainMedi(), nullptr);
    EXPECT_FALSE(form->DXTimer1->isActive());
    EXPECT_FALSE(lock.HeldHere(PlayerMutexName));
    EXPECT_FALSE(bus.Find(PlayerWindowClass, PlayerCaption));
    std::vector<std::string> expected = start;
    if (autoSave)
        expected[static_cast<std::size_t>(SettingId::EndLessPlay)] = "false";
    EXPECT_EQ(Stored(), expected);
    EXPECT_EQ(powerOffs, 0);
}

INSTANTIATE_TEST_SUITE_P(AutoSave, CloseRequestTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_F(PlayerWindowTest, ACloseDuringATickIsCarriedOutAndAnsweredAfterTheTick) {
    struct Way {
        const char* name;
        std::function<void(TLumetraForm1&, std::shared_ptr<RecordedReply>)> close;
    };
    const Way ways[] = {
        {"close request", [](TLumetraForm1& window,
                             std::shared_ptr<RecordedReply> reply) { window.WMEndSession(reply); }},
        {"window closed by the user",
         [](TLumetraForm1& window, std::shared_ptr<RecordedReply>) { window.close(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        lock.TryAcquire(PlayerMutexName);
        closes = 0;
        Create();
        auto reply = std::make_shared<RecordedReply>();
        bool engineLivedOn = false;
        form->Cycle().SetKeyboardStep([&](TMainMedi& engine) {
            // As if the request came in while the tick let pending events run.
            way.close(*form, reply);
            engine.ShowStatus();
            engineLivedOn = form->MainMedi() == &engine && !reply->answer && closes == 0;
        });

        form->DXTimer1Timer();

        EXPECT_TRUE(engineLivedOn);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(form->MainMedi(), nullptr);
        EXPECT_FALSE(lock.HeldHere(PlayerMutexName));
        EXPECT_EQ(Stored(), DefaultValues()) << "AutoSave is on by default";

        // A request that comes after the close is answered at once.
        auto late = std::make_shared<RecordedReply>();
        form->WMEndSession(late);
        EXPECT_EQ(late->answer, 0);
        EXPECT_EQ(closes, 1);
        if (std::string_view(way.name) == "close request") {
            EXPECT_EQ(reply->answer, 0);
        }
        form.reset();
    }
}

TEST_F(PlayerWindowTest, ThePowerOffRequestSwitchesOffAtTheEndOfTheClosePath) {
    Create();
    form->PowerOffRequested = true;
    form->WMEndSession();
    EXPECT_EQ(powerOffs, 1);
    EXPECT_FALSE(lock.HeldHere(PlayerMutexName));
    EXPECT_EQ(Stored(), DefaultValues());
}

TEST_F(PlayerWindowTest, EscStoresTheSettingsAndReleasesTheLockBeforeSwitchingOff) {
    test::WriteFile(programDir / "Sounds" / "TernOff.mp3", "prompt");
    Store(ChangedValues());  // AutoSave on, prompts on
    Create();
    InsertDisc();
    // A switch changed with the keys is stored too.
    keyboard->Press(platform::vk::Shift);
    keyboard->Tap(platform::vk::LetterA + ('E' - 'A'));
    keyboard->Lift(platform::vk::Shift);
    form->DXTimer1Timer();
    ASSERT_TRUE(form->MainMedi()->EndLessPlay == false);
    std::vector<std::string> expected = ChangedValues();
    expected[8] = "false";  // EndLessPlay

    bool lockHeldAtPowerOff = true;
    std::vector<std::string> storedAtPowerOff;
    onPowerOff = [&] {
        lockHeldAtPowerOff = lock.HeldHere(PlayerMutexName);
        storedAtPowerOff = Stored();
    };
    keyboard->Tap(platform::vk::Escape);
    form->DXTimer1Timer();
    EXPECT_FALSE(form->DXTimer1->isActive());
    EXPECT_TRUE(form->PowerOffRequested);
    // The system is asked before the close, so that a refusal leaves the player running; the
    // close follows, and asks no more.
    ASSERT_TRUE(WaitUntil([this] { return powerOffs == 1 && closes == 1; }));
    EXPECT_EQ(powerOffs, 1);
    EXPECT_FALSE(lockHeldAtPowerOff);
    EXPECT_EQ(storedAtPowerOff, expected);
    EXPECT_TRUE(keyboard->released);
    EXPECT_EQ(closes, 1);
}

TEST_F(PlayerWindowTest, ARefusedPowerOffLeavesThePlayerRunningWithItsLock) {
    test::WriteFile(programDir / "Sounds" / "TernOff.mp3", "prompt");
    Create();
    InsertDisc();
    const bool wasActive = form->MainMedi()->Active;
    powerOffAccepted = false;
    keyboard->Tap(platform::vk::Escape);
    form->DXTimer1Timer();
    EXPECT_EQ(powerOffs, 1);
    EXPECT_FALSE(form->PowerOffRequested);
    // The ticks go on, the lock is held again, and nothing closes.
    EXPECT_TRUE(form->DXTimer1->isActive());
    EXPECT_TRUE(lock.HeldHere(PlayerMutexName));
    EXPECT_FALSE(WaitUntil([this] { return closes > 0; }, 300));
    EXPECT_EQ(form->MainMedi()->Active, wasActive);
}

TEST_F(PlayerWindowTest, ClickingTheTrackList) {
    std::vector<std::string> values = ChangedValues();
    values[static_cast<std::size_t>(SettingId::FileTypes)] = "mp3";
    values[static_cast<std::size_t>(SettingId::notPlayWithType)] = "false";
    values[static_cast<std::size_t>(SettingId::AutoPlay)] = "true";
    values[static_cast<std::size_t>(SettingId::doBeep)] = "true";
    Store(values);
    Create();
    form->show();
    InsertDisc();
    TMainMedi& engine = *form->MainMedi();
    ASSERT_EQ(device->Mode(), platform::MediaMode::Playing);
    ASSERT_EQ(device->Opened(), (disc / "a.mp3").string());

    // While music plays, a click on a track line starts that track.
    ClickTrackLine(2);
    EXPECT_EQ(engine.Current, 2);
    EXPECT_EQ(device->Opened(), (disc / "c.mp3").string());
    EXPECT_EQ(device->Mode(), platform::MediaMode::Playing);

    // Below the last track: nothing.
    device->ClearCalls();
    QWidget* area = form->Memo1->viewport();
    QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(10, area->height() - 3));
    EXPECT_EQ(engine.Current, 2);
    EXPECT_TRUE(device->Calls().empty());

    // While nothing plays, a click only chooses the track, with a beep.
    device->SetMode(platform::MediaMode::Stopped);
    ClickTrackLine(1);
    EXPECT_EQ(engine.Current, 1);
    EXPECT_EQ(device->Beeps(), 1);
    EXPECT_EQ(device->Opened(), (disc / "c.mp3").string());
    EXPECT_NE(form->Panel1->text().toStdString().find("b.mp3"), std::string::npos);

    // With an audio CD the list does nothing.
    engine.AudioCD = true;
    device->ClearCalls();
    ClickTrackLine(0);
    EXPECT_EQ(engine.Current, 1);
    EXPECT_TRUE(device->Calls().empty());
}

// Names may hold line breaks and other control characters: each entry is still exactly one row,
// the row clicked is the entry chosen, and the status line stays one line.
TEST_F(PlayerWindowTest, OneRowPerEntryWhateverTheNames) {
    test::TempDir odd;
    for (const char* name : {"a\nb.mp3", "c\rd\u2029e.mp3", "f\x01g.mp3"})
        test::WriteFile(odd / name, "music");
    std::vector<std::string> values = ChangedValues();
    values[static_cast<std::size_t>(SettingId::FileTypes)] = "mp3";
    values[static_cast<std::size_t>(SettingId::AutoPlay)] = "true";
    Store(values);
    Create();
    form->show();
    drive->InsertDataDisc(odd.path());
    form->DXTimer1Timer();
    TMainMedi& engine = *form->MainMedi();
    ASSERT_EQ(engine.FileList.size(), 3u);
    ASSERT_EQ(device->Mode(), platform::MediaMode::Playing);

    QAbstractItemModel& rows = *form->Memo1->model();
    ASSERT_EQ(rows.rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const QString text = rows.index(row, 0).data().toString();
        EXPECT_EQ(text.toStdString(), platform::MarkControls(engine.FileList[row]));
        // Read from the disc's root, where these lie.
        EXPECT_EQ(rows.index(row, 0).data(Qt::AccessibleTextRole).toString().toStdString(),
                  platform::MarkControls(fs::path(engine.FileList[row]).filename().string()));
    }

    for (const int row : {2, 1}) {
        SCOPED_TRACE(row);
        ClickTrackLine(row);
        EXPECT_EQ(engine.Current, row);
        EXPECT_EQ(device->Opened(), engine.FileList[row]);
        const std::string status = form->Panel1->text().toStdString();
        EXPECT_EQ(status, "Текущий файл: Файл №" + std::to_string(row + 1) + "\\3   " +
                              platform::MarkControls(engine.FileList[row]));
        // The status line is a status bar named by its text; the clicked entry is selected.
        QAccessibleInterface* statusBar = QAccessible::queryAccessibleInterface(form->Panel1);
        EXPECT_EQ(statusBar->role(), QAccessible::StatusBar);
        EXPECT_EQ(statusBar->text(QAccessible::Name), form->Panel1->text());
        EXPECT_TRUE(form->Memo1->selectionModel()->isRowSelected(row, QModelIndex()));
    }
    EXPECT_EQ(form->CheckBox1->accessibleName(), form->CheckBox1->text());
    EXPECT_FALSE(form->Memo1->accessibleName().isEmpty());

    // Taken out, the list lets go of the entries at once.
    drive->Eject();
    form->DXTimer1Timer();
    EXPECT_EQ(rows.rowCount(), 0);
}

TEST_F(PlayerWindowTest, AFrameWhoseBoxAndListAreTabStopsAndWhoseListShowsWhatPlays) {
    std::vector<std::string> values = ChangedValues();
    values[static_cast<std::size_t>(SettingId::FileTypes)] = "mp3";
    values[static_cast<std::size_t>(SettingId::AutoPlay)] = "true";
    Store(values);
    Create();
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form.get());
    EXPECT_EQ(window->role(), QAccessible::Window);
    EXPECT_EQ(window->text(QAccessible::Name).toStdString(), "Lumetra");
    // The hidden test button is no part of what a screen reader walks.
    for (int child = 0; child < window->childCount(); ++child) {
        EXPECT_NE(window->child(child)->text(QAccessible::Name).toStdString(), "Button1");
    }

    form->show();
    ASSERT_TRUE(WaitUntil([this] { return QApplication::focusWidget() == form->Memo1; }));
    // Tab goes round the box and the list; the frame itself is no stop.
    QTest::keyClick(form->Memo1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->CheckBox1);
    QTest::keyClick(form->CheckBox1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->Memo1);
    QTest::keyClick(form->Memo1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->CheckBox1);
    // The arrows are the player's track keys: they never take the focus off the box.
    for (const Qt::Key arrow : {Qt::Key_Right, Qt::Key_Left, Qt::Key_Down, Qt::Key_Up}) {
        QTest::keyClick(form->CheckBox1, arrow);
        EXPECT_EQ(QApplication::focusWidget(), form->CheckBox1) << "after key " << arrow;
    }
    // Another window in front and the player's again: the focus is back on the box, and a click
    // on the window's bare surface leaves it there.
    {
        QWidget other;
        other.show();
        other.activateWindow();
        ASSERT_TRUE(WaitUntil([&] { return other.isActiveWindow(); }));
        form->activateWindow();
        ASSERT_TRUE(WaitUntil([this] { return form->isActiveWindow(); }));
        EXPECT_EQ(QApplication::focusWidget(), form->CheckBox1);
    }
    QTest::mouseClick(form.get(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(QApplication::focusWidget(), form->CheckBox1);
    QTest::keyClick(form->CheckBox1, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), form->Memo1);

    // As playing moves on, the playing entry is the list's cursor, selected and in view; the
    // list's own keys move nothing.
    InsertDisc();
    TMainMedi& engine = *form->MainMedi();
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        const int playing = engine.Current;
        EXPECT_EQ(form->Memo1->currentIndex().row(), playing);
        EXPECT_TRUE(form->Memo1->selectionModel()->isRowSelected(playing, QModelIndex()));
        EXPECT_EQ(form->Memo1->selectionModel()->selectedRows().size(), 1);
        for (const auto key : {Qt::Key_Down, Qt::Key_End, Qt::Key_Space, Qt::Key_C})
            QTest::keyClick(form->Memo1, key);
        EXPECT_EQ(form->Memo1->currentIndex().row(), playing);
        EXPECT_TRUE(form->Memo1->selectionModel()->isRowSelected(playing, QModelIndex()));
        device->Complete();
        device->DeliverNotifications();
        ASSERT_EQ(engine.Current, playing + 1);
    }
    EXPECT_EQ(form->Memo1->currentIndex().row(), engine.Current);
    EXPECT_EQ(QApplication::focusWidget(), form->Memo1);
}

TEST_F(PlayerWindowTest, EachKeySaysWhereTheFocusWasWhenItWentDown) {
    Create();
    form->show();
    ASSERT_TRUE(WaitUntil([this] { return form->isActiveWindow(); }));
    ASSERT_TRUE(keyboard->probe);
    using Holder = platform::FocusHolder;
    EXPECT_EQ(keyboard->probe(), Holder::Nobody);
    form->CheckBox1->setFocus();
    EXPECT_EQ(keyboard->probe(), Holder::OwnCheckBox);
    // Another window in front before the toolkit has heard of it (a key typed into the settings
    // program the moment it came up): the desktop's word holds.
    const std::pair<const char*, Holder> aheadOfTheToolkit[] = {
        {"Lumetra", Holder::OwnCheckBox},
        {"Tarvik", Holder::OwnWindow},
        {"XTerm", Holder::OtherProgram},
    };
    for (const auto& [program, expected] : aheadOfTheToolkit) {
        SCOPED_TRACE(program);
        foreground->activeProgram = program;
        EXPECT_EQ(keyboard->probe(), expected);
    }
    foreground->activeProgram.clear();
    form->Memo1->setFocus();
    EXPECT_EQ(keyboard->probe(), Holder::Nobody);

    // The player's window no longer active: what the desktop says is in front.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return other.isActiveWindow(); }));
    EXPECT_EQ(keyboard->probe(), Holder::OwnWindow) << "a window of the player's own";
    other.hide();
    ASSERT_TRUE(WaitUntil([this] { return QApplication::activeWindow() == nullptr; }));
    struct Case {
        const char* program;
        bool dialog;
        Holder expected;
    };
    const Case cases[] = {
        {"Lumetra", false, Holder::Nobody},   {"Tarvik", false, Holder::OwnWindow},
        {"Tarvik", true, Holder::OwnWindow},  {"XTerm", false, Holder::OtherProgram},
        {"XTerm", true, Holder::OtherDialog},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << ", dialog " << c.dialog);
        foreground->activeProgram = c.program;
        foreground->activeIsDialog = c.dialog;
        EXPECT_EQ(keyboard->probe(), c.expected);
    }
    // The dialog closes on the key just pressed: until the window manager hands the focus on,
    // nobody holds it, and the key read meanwhile is still the dialog's.
    foreground->activeProgram.clear();
    EXPECT_EQ(keyboard->probe(), Holder::OtherDialog);
    QTest::qWait(1700);
    EXPECT_EQ(keyboard->probe(), Holder::Nobody) << "no window for good";
}

TEST_F(PlayerWindowTest, AlwaysActiveLeavesTheFocusToOurDialogsAndToAScreenReaderUser) {
    Create();
    form->show();
    ASSERT_TRUE(WaitUntil([this] { return form->isActiveWindow(); }));

    // A dialog of our own holds the focus: the ticks leave it there.
    QWidget dialog;
    dialog.setWindowTitle("dialog");
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return dialog.isActiveWindow(); }));
    for (int tick = 0; tick < 3; ++tick) form->DXTimer1Timer();
    QTest::qWait(50);
    EXPECT_TRUE(dialog.isActiveWindow());
    dialog.hide();
    ASSERT_TRUE(WaitUntil([this] { return QApplication::activeWindow() == nullptr; }));

    // Another program's window while a screen reader runs: it keeps the focus; without a screen
    // reader the player takes it back, as it always did; the settings program keeps it always.
    struct Case {
        const char* program;
        bool screenReader;
        bool taken;
    };
    const Case cases[] = {{"XTerm", true, false}, {"Tarvik", false, false}, {"XTerm", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << ", screen reader " << c.screenReader);
        foreground->activeProgram = c.program;
        foreground->screenReader = c.screenReader;
        form->DXTimer1Timer();
        EXPECT_EQ(WaitUntil([this] { return form->isActiveWindow(); }, 300), c.taken);
    }
}

TEST_F(PlayerWindowTest, TheAlwaysOnTopBox) {
    Create();
    form->show();

    EXPECT_TRUE(keyboard->background);
    QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
    ASSERT_FALSE(form->CheckBox1->isChecked());
    EXPECT_FALSE(keyboard->background);
    EXPECT_FALSE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(form->isMaximized());
    // The whole window, in logical pixels whatever the screen's dots per inch, with every control
    // inside it.
    EXPECT_EQ(form->frameGeometry().size(), QSize(625, 462));
    for (QWidget* control : std::initializer_list<QWidget*>{form->Label1, form->CheckBox1,
                                                            form->Memo1, form->Panel1}) {
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_TRUE(form->rect().contains(control->geometry())) << control->geometry().x();
    }
    EXPECT_LT(form->Memo1->geometry().bottom(), form->Panel1->geometry().top());
    EXPECT_LE(form->Label1->geometry().right(), form->CheckBox1->geometry().left());
    const QRect screen = form->screen()->geometry();
    EXPECT_LE(std::abs(form->frameGeometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(form->frameGeometry().center().y() - screen.center().y()), 1);

    QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
    ASSERT_TRUE(form->CheckBox1->isChecked());
    EXPECT_TRUE(keyboard->background);
    EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(WaitUntil([this] { return form->isMaximized(); }));
    EXPECT_TRUE(form->isVisible());
}

}  // namespace
}  // namespace lumetra::player

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
