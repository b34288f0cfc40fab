// The settings window in-process, off screen, on the doubles of the platform and the real install
// copy in temporary folders: the stored values and the enabling states and colours they give,
// the size fields' key filter, the emptied fields' defaults, Accept and Cancel, install, update
// and removal with their boxes, the player's start and stop, help and the maker label.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSandbox.h"
#include "common/Identities.h"
#include "common/InstallFiles.h"
#include "common/Settings.h"
#include "common/VersionBlock.h"
#include "platform/desktop/Shell.h"
#include "platform/ipc/FakeInstanceLock.h"
#include "platform/ipc/FakeWindowBus.h"
#include "platform/ipc/FlockInstanceLock.h"
#include "platform/ipc/UnixWindowBus.h"
#include "platform/registry/MemoryRegistry.h"
#include "settings/TarvikForm.h"
#include "settings/logic/Autostart.h"

namespace lumetra::settings {
namespace {

namespace fs = std::filesystem;
using Boxes = std::vector<std::pair<BoxKind, std::string>>;

// A settings copy of its own: the values in table order, booleans as "1" and "0".
class SettingsSet final : public SettingsCopy {
  public:
    explicit SettingsSet(std::vector<std::string> values) : values_(std::move(values)) {}
    void PutText(SettingId id, const std::string& value) override { values_[Index(id)] = value; }
    void PutBool(SettingId id, bool value) override { values_[Index(id)] = value ? "1" : "0"; }
    std::string GetText(SettingId id) const override { return values_[Index(id)]; }
    bool GetBool(SettingId id) const override { return values_[Index(id)] == "1"; }
    const std::vector<std::string>& All() const { return values_; }

  private:
    static std::size_t Index(SettingId id) { return static_cast<std::size_t>(id); }
    std::vector<std::string> values_;
};

std::vector<std::string> Defaults() {
    std::vector<std::string> values;
    for (const SettingDef& setting : kSettings) {
        values.push_back(setting.kind == SettingKind::Text ? std::string(setting.textDefault)
                                                           : (setting.boolDefault ? "1" : "0"));
    }
    return values;
}

std::string Text(const QWidget* control) {
    if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        return button->text().toStdString();
    return qobject_cast<const QLineEdit*>(control)->text().toStdString();
}

void StampedProgram(const fs::path& file, const std::string& version, std::string_view filler) {
    StampFields fields;
    fields.fileVersion = version;
    fields.originalFilename = file.filename().string();
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(WriteStampedFile(file, fields, filler));
}

class TarvikWindowTest : public ::testing::Test {
  protected:
    TarvikWindowTest() { lock.TryAcquire(TarvikMutexName); }
    ~TarvikWindowTest() override { form.reset(); }

    // A distribution beside the settings program: the three program files, a help page and
    // the prompts.
    void LayDistribution(const std::string& playerVersion = "1.003") {
        StampedProgram(disc / "Tarvik", "1.002", "tarvik");
        StampedProgram(disc / "Resource" / "Lumetra", playerVersion, "player " + playerVersion);
        StampedProgram(disc / "Resource" / "Velmo", "1.002", "velmo");
        test::WriteFile(disc / "Help1.003.htm", "<html>help</html>");
        test::WriteFile(disc / "Resource" / "Sounds" / "WasLoad.mp3", "prompt");
    }

    void Store(const std::vector<std::string>& values) {
        SettingsSet set(values);
        ASSERT_TRUE(SetMyReg(registry, set));
    }

    std::vector<std::string> Stored() {
        SettingsSet set{std::vector<std::string>(kSettingCount, "?")};
        if (!GetMyReg(registry, set))
            return {};
        return set.All();
    }

    // What the window shows, as SettingsSet holds it.
    std::vector<std::string> Shown() const {
        SettingsSet set{std::vector<std::string>(kSettingCount)};
        for (const SettingDef& setting : kSettings) {
            if (setting.kind == SettingKind::Text)
                set.PutText(setting.id, form->GetText(setting.id));
            else
                set.PutBool(setting.id, form->GetBool(setting.id));
        }
        return set.All();
    }

    void Create() {
        form = std::make_unique<TForm1>(TarvikPlatform{
            .lock = lock,
            .bus = bus,
            .registry = registry,
            .places = places,
            .copy =
                [this](CopyMode mode, const TFileAr& installed, const TFileAr& source,
                       const CopyProgressFn& progress) {
                    if (duringCopy)
                        duringCopy(progress);
                    CopyResult result = CopyResult::CopyFailed;
                    if (copyForReal) {
                        result = CopyProductFiles(mode, installed, source, places.sourceRoot,
                                                  places.sourceRoot / "Resource",
                                                  InstallDir(places.dataHome), progress);
                    }
                    return copyResult.value_or(result);
                },
            .startProgram =
                [this](const fs::path& program) {
                    started.push_back(program);
                    return true;
                },
            .openDocument =
                [this](std::string_view document, std::function<void(bool)> verdict) {
                    opened.emplace_back(document);
                    verdicts.push_back(std::move(verdict));
                },
            .showBox = [this](BoxKind kind,
                              const std::string& text) { boxes.emplace_back(kind, text); },
            .askYesNo =
                [this](const std::string& question) {
                    questions.push_back(question);
                    return answerYes;
                },
            // A player on the doubles closes at once or never.
            .closePlayerLimit = std::chrono::milliseconds(500),
        });
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }

    // A running player whose window answers a close request and lets its lock go.
    void RunPlayer() {
        lock.HoldElsewhere(PlayerMutexName);
        platform::WindowHandlers handlers;
        handlers.onMessage = [this](const platform::WindowMessage& message,
                                    std::shared_ptr<platform::MessageReply> reply) {
            if (message == CloseRequestMessage()) {
                lock.ReleaseElsewhere(PlayerMutexName);
                player.reset();
            }
            reply->Complete(0);
        };
        player = bus.Register(PlayerWindowClass, PlayerCaption, std::move(handlers));
    }

    int Posts(const platform::WindowMessage& message) const {
        int count = 0;
        for (const auto& delivery : bus.Log())
            count +=
                delivery.kind == platform::FakeWindowBus::Kind::Post && delivery.message == message;
        return count;
    }

    const fs::path& Installed() const { return installRoot; }

    test::TempDir dir;
    fs::path disc = dir / "disc";
    InstallPlaces places{disc, dir / "data", AutostartEntryPath(dir / "config")};
    fs::path installRoot = InstallDir(places.dataHome);
    platform::FakeInstanceLock lock;
    platform::FakeWindowBus bus;
    platform::MemoryRegistry registry;
    std::unique_ptr<platform::RegisteredWindow> player;
    // The copy is the real one unless a test turns it off; its result may be replaced.
    bool copyForReal = true;
    std::optional<CopyResult> copyResult;
    // Runs inside the copy, on the copy's thread.
    std::function<void(const CopyProgressFn&)> duringCopy;
    std::vector<fs::path> started;
    // Tells the oldest opening still waiting for its verdict whether it opened, from another
    // thread as the shell does, and lets the window take the verdict in.
    void Tell(bool opened) {
        ASSERT_FALSE(verdicts.empty());
        const std::function<void(bool)> verdict = verdicts.front();
        verdicts.erase(verdicts.begin());
        std::thread([&verdict, opened] { verdict(opened); }).join();
        QCoreApplication::sendPostedEvents();
    }

    std::vector<std::string> opened;
    std::vector<std::function<void(bool)>> verdicts;
    Boxes boxes;
    std::vector<std::string> questions;
    bool answerYes = true;
    std::unique_ptr<TForm1> form;
};

// ---- Opening with the stored values ----

TEST_F(TarvikWindowTest, OpensWithTheStoredValuesAndTheEnablingStatesAndColoursTheyGive) {
    const QColor inUse = QApplication::palette().color(QPalette::Base);
    const QColor outOfUse = QApplication::palette().color(QPalette::Window);
    ASSERT_NE(inUse, outOfUse);
    struct Case {
        const char* what;
        // notPlayWithSize, doSizeLess, doSizeMore, notPlayWithType
        bool size, less, more, type;
        // CheckBox2/3 and Label2/3 usable; Edit2, Edit3, Edit4 in use
        bool bounds, edit2, edit3, edit4;
    };
    const std::vector<Case> cases = {
        {"all on", true, true, true, true, true, true, true, true},
        {"defaults", true, true, true, false, true, true, true, false},
        {"size filter off", false, true, true, false, false, false, false, false},
        {"size filter off, bounds off", false, false, false, true, false, false, false, true},
        {"lower bound only", true, true, false, false, true, true, false, false},
        {"upper bound only", true, false, true, true, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> values = {"ogg;MP3 ",
                                           c.size ? "1" : "0",
                                           c.less ? "1" : "0",
                                           "0150",
                                           c.more ? "1" : "0",
                                           "",
                                           c.type ? "1" : "0",
                                           "mid",
                                           "1",
                                           "0",
                                           "1",
                                           "0",
                                           "1",
                                           "0",
                                           "0",
                                           "0",   // RemovableDrives off: shown unticked
                                           "1",   // ResumePlay
                                           "1"};  // AnnounceTrack
        Store(values);
        Create();
        EXPECT_EQ(Shown(), values);
        EXPECT_EQ(form->windowTitle().toStdString(), TarvikCaption);
        for (QWidget* control :
             {static_cast<QWidget*>(form->CheckBox2), static_cast<QWidget*>(form->CheckBox3),
              static_cast<QWidget*>(form->Label2), static_cast<QWidget*>(form->Label3)})
            EXPECT_EQ(control->isEnabled(), c.bounds) << control->objectName().toStdString();
        const std::vector<std::pair<QLineEdit*, bool>> fields = {
            {form->Edit2, c.edit2}, {form->Edit3, c.edit3}, {form->Edit4, c.edit4}};
        for (const auto& [field, used] : fields) {
            SCOPED_TRACE(field->objectName().toStdString());
            EXPECT_EQ(field->isEnabled(), used);
            EXPECT_EQ(field->palette().color(QPalette::Disabled, QPalette::Base),
                      used ? inUse : outOfUse);
            EXPECT_EQ(field->palette().color(QPalette::Active, QPalette::Base),
                      used ? inUse : outOfUse);
        }
        form.reset();
    }
}

TEST_F(TarvikWindowTest, WithNothingStoredShowsTheDefaultsAndCancelStoresNothing) {
    Create();
    EXPECT_EQ(Shown(), Defaults());
    form->Edit1->setText("wav");
    form->CheckBox6->setChecked(true);
    form->Button4->click();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(Posts(ReloadRequestMessage()), 0);
}

TEST_F(TarvikWindowTest, ClickingTheFilterBoxesRunsTheirRules) {
    Create();
    QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
    EXPECT_FALSE(form->CheckBox1->isChecked());
    EXPECT_FALSE(form->Edit2->isEnabled());
    EXPECT_FALSE(form->CheckBox2->isEnabled());
    QTest::mouseClick(form->CheckBox2, Qt::LeftButton);  // out of reach: nothing changes
    EXPECT_TRUE(form->CheckBox2->isChecked());
    QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
    QTest::mouseClick(form->CheckBox3, Qt::LeftButton);
    EXPECT_TRUE(form->Edit2->isEnabled());
    EXPECT_FALSE(form->Edit3->isEnabled());
    QTest::mouseClick(form->CheckBox4, Qt::LeftButton);
    EXPECT_TRUE(form->Edit4->isEnabled());
}

// ---- The fields ----

TEST_F(TarvikWindowTest, SizeFieldsTakeOnlyDigitsBackspaceAndUndo) {
    Create();
    for (QLineEdit* field : {form->Edit2, form->Edit3}) {
        SCOPED_TRACE(field->objectName().toStdString());
        field->setFocus();
        field->clear();
        QTest::keyClicks(field, "1a-2 b.3x");
        QKeyEvent cyrillic(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("Ж"));
        QApplication::sendEvent(field, &cyrillic);
        EXPECT_EQ(field->text().toStdString(), "123");
        QTest::keyClick(field, Qt::Key_Backspace);
        EXPECT_EQ(field->text().toStdString(), "12");
        QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(field->text().toStdString(), "123");
        QTest::keyClick(field, Qt::Key_Home);
        QTest::keyClick(field, Qt::Key_Delete);
        EXPECT_EQ(field->text().toStdString(), "23");
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);  // typed paste is stopped
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(field->text().toStdString(), "23");
    }
    QTest::keyClicks(form->Edit1, "a-b");
    EXPECT_NE(form->Edit1->text().indexOf("a-b"), -1);
}

TEST_F(TarvikWindowTest, LeavingAnEmptiedFieldPutsItsDefaultBack) {
    Create();
    struct Case {
        QLineEdit* field;
        const char* typed;
        const char* after;
    };
    const std::vector<Case> cases = {
        {form->Edit1, "", "mp3,wav,midi,mid,rmi"},
        {form->Edit2, "", "200"},
        {form->Edit3, "", "30000"},
        {form->Edit1, "  ", "  "},
        {form->Edit3, "0", "0"},
        {form->Edit4, "", ""},
    };
    form->CheckBox4->setChecked(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field->objectName().toStdString() + " '" + c.typed + "'");
        c.field->setFocus(Qt::TabFocusReason);
        c.field->setText(c.typed);
        form->CheckBox8->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(c.field->text().toStdString(), c.after);
    }
}

// ---- Accept ----

TEST_F(TarvikWindowTest, AcceptStoresExactlyWhatTheWindowShowsThenTellsTheRunningPlayer) {
    Store(Defaults());
    registry.OpenKeyForWrite(kSettingsKey)
        ->WriteValue("SomebodyElses", platform::ValueType::Sz, "x");
    RunPlayer();
    Create();
    form->Edit1->setText("wav");
    form->Edit3->setText("007");
    form->Edit4->setText("");
    form->CheckBox7->setChecked(false);   // AutoSave
    form->CheckBox10->setChecked(false);  // AutoPlay
    form->CheckBox12->setChecked(false);  // RemovableDrives
    form->CheckBox13->setChecked(true);   // ResumePlay
    form->CheckBox14->setChecked(true);   // AnnounceTrack
    form->CheckBox1->setChecked(false);
    const std::vector<std::string> shown = Shown();
    form->Button3->click();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(Stored(), shown);
    EXPECT_EQ(shown[static_cast<std::size_t>(SettingId::SizeMore)], "007");
    EXPECT_EQ(shown[static_cast<std::size_t>(SettingId::AutoSave)], "0");
    EXPECT_EQ(shown[static_cast<std::size_t>(SettingId::AutoPlay)], "0");
    EXPECT_EQ(shown[static_cast<std::size_t>(SettingId::RemovableDrives)], "0");
    EXPECT_EQ(shown[static_cast<std::size_t>(SettingId::ResumePlay)], "1");
    EXPECT_EQ(shown[static_cast<std::size_t>(SettingId::AnnounceTrack)], "1");
    EXPECT_TRUE(registry.OpenKeyForRead(kSettingsKey)->ReadValue("SomebodyElses"));
    EXPECT_EQ(Posts(ReloadRequestMessage()), 1);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TarvikWindowTest, AcceptWithoutAPlayerClosesSilentlyAndAFailedWriteKeepsTheWindowOpen) {
    Create();
    form->Button3->click();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(Stored(), Defaults());
    EXPECT_TRUE(boxes.empty());

    RunPlayer();
    registry.FailWriteOf("SizeLess");
    Create();
    form->Button3->click();
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Error, "Failed to set data for 'SizeLess'"}}));
    EXPECT_EQ(Posts(ReloadRequestMessage()), 0);
}

TEST_F(TarvikWindowTest, EveryControlIsNamedByItsTextAndTabGoesGroupByGroup) {
    Create();
    // The two filter boxes share their caption; a screen reader tells them apart: the type
    // filter's box by its name, the size filter's by the group it stands in.
    const std::map<QAbstractButton*, std::string> told = {
        {form->CheckBox4, "Не проигрывать файлы по типу:"}};
    for (QAbstractButton* control : form->findChildren<QAbstractButton*>()) {
        SCOPED_TRACE(control->objectName().toStdString());
        QAccessibleInterface* described = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(described, nullptr);
        const std::string name = described->text(QAccessible::Name).toStdString();
        const auto special = told.find(control);
        EXPECT_EQ(name, special != told.end() ? special->second : control->text().toStdString());
    }
    EXPECT_EQ(form->CheckBox1->text(), form->CheckBox4->text());
    EXPECT_EQ(form->Edit1->accessibleName(), form->Label1->text());
    std::set<std::string> names;
    for (QWidget* control : std::initializer_list<QWidget*>{form->CheckBox1, form->CheckBox4,
                                                            form->Edit4, form->GroupBox4})
        names.insert(
            QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name).toStdString());
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(names.count("Не проигрывать файлы по размеру:"), 1u);
    // A group is read as the focus enters it, then the control: a control named as its group
    // would be heard twice.
    for (const QGroupBox* group : form->findChildren<QGroupBox*>()) {
        SCOPED_TRACE(group->objectName().toStdString());
        const QString groupName =
            QAccessible::queryAccessibleInterface(const_cast<QGroupBox*>(group))
                ->text(QAccessible::Name);
        if (groupName.isEmpty())
            continue;
        for (QWidget* inside : group->findChildren<QWidget*>()) {
            QAccessibleInterface* described = QAccessible::queryAccessibleInterface(inside);
            if (described == nullptr)
                continue;
            EXPECT_NE(described->text(QAccessible::Name), groupName)
                << inside->objectName().toStdString();
        }
    }
    EXPECT_EQ(form->CheckBox13->accessibleName().toStdString(), "Продолжать с места остановки");
    EXPECT_EQ(form->CheckBox14->accessibleName().toStdString(), "Называть каждую песню");
    EXPECT_NE(QAccessible::queryAccessibleInterface(form->CheckBox14)
                  ->text(QAccessible::Description)
                  .toStdString()
                  .find("называет каждую песню"),
              std::string::npos);
    // The key list has no column headers: a screen reader must not announce made-up ones.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(form->ListView1);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->tableInterface(), nullptr);
    ASSERT_EQ(list->tableInterface()->columnCount(), 3);
    for (int column = 0; column < 3; ++column) {
        EXPECT_EQ(list->tableInterface()->columnDescription(column).toStdString(), "") << column;
    }

    // The window is a frame named by its title, the maker label a link that Enter opens.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form.get());
    EXPECT_EQ(window->role(), QAccessible::Window);
    EXPECT_EQ(window->text(QAccessible::Name).toStdString(), "Lumetra Tarvik");
    QAccessibleInterface* link = QAccessible::queryAccessibleInterface(form->Label5);
    EXPECT_EQ(link->role(), QAccessible::Link);
    EXPECT_EQ(link->text(QAccessible::Name).toStdString(), "Quandrel Program");
    ASSERT_NE(link->actionInterface(), nullptr);
    link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCoreApplication::processEvents();
    EXPECT_EQ(opened, std::vector<std::string>{std::string(kMakerAddress)});

    LayDistribution();  // so that Button2 can be used; Button6 stays out of reach
    form.reset();
    Create();
    QApplication::setActiveWindow(form.get());
    // The window opens on the first setting, not on a button that acts on one key.
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "Edit1");
    form->Button1->setFocus(Qt::TabFocusReason);
    std::vector<std::string> order;
    for (int i = 0; i < 25; ++i) {
        order.push_back(QApplication::focusWidget()->objectName().toStdString());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const std::vector<std::string> expected = {
        "Button1",    "Button2",    "Edit1",      "CheckBox1",  "CheckBox2",
        "Edit2",      "CheckBox3",  "Edit3",      "CheckBox4",  "CheckBox11",
        "CheckBox8",  "CheckBox5",  "CheckBox6",  "CheckBox9",  "CheckBox7",
        "CheckBox10", "CheckBox12", "CheckBox13", "CheckBox14", "ListView1",
        "Button3",    "Button4",    "Button5",    "Label5",     "Button1"};
    EXPECT_EQ(form->CheckBox12->text().toStdString(), "Играть музыку с флешек и карт памяти");
    EXPECT_EQ(form->CheckBox12->accessibleName(), form->CheckBox12->text());
    EXPECT_TRUE(form->CheckBox12->isChecked()) << "sticks play unless switched off";
    EXPECT_EQ(order, expected);
}

TEST_F(TarvikWindowTest, FieldsAreReadWholeAndEveryTextQueryIsAnswered) {
    Create();
    using Boundary = QAccessible::TextBoundaryType;
    const Boundary kinds[] = {QAccessible::CharBoundary,     QAccessible::WordBoundary,
                              QAccessible::SentenceBoundary, QAccessible::ParagraphBoundary,
                              QAccessible::LineBoundary,     QAccessible::NoBoundary};
    for (QLineEdit* field : {form->Edit1, form->Edit2, form->Edit3, form->Edit4}) {
        SCOPED_TRACE(field->objectName().toStdString());
        QAccessibleInterface* described = QAccessible::queryAccessibleInterface(field);
        ASSERT_NE(described, nullptr);
        EXPECT_EQ(described->role(), QAccessible::EditableText);
        QAccessibleTextInterface* text = described->textInterface();
        ASSERT_NE(text, nullptr);
        const int length = static_cast<int>(field->text().size());
        ASSERT_EQ(text->characterCount(), length);
        int start = -1;
        int end = -1;
        // One run of attributes over the whole value, wherever it is asked: a line built from the
        // runs holds every character ("200", not "20").
        for (const int offset : {0, length / 2, length}) {
            text->attributes(offset, &start, &end);
            EXPECT_EQ(start, 0);
            EXPECT_EQ(end, length);
            EXPECT_EQ(text->textAtOffset(offset, QAccessible::LineBoundary, &start, &end),
                      field->text());
        }
        // Every kind of query at every place answers, the end of the text included.
        for (const Boundary kind : kinds) {
            for (const int offset : {0, length / 2, length}) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << " at " << offset);
                text->textAtOffset(offset, kind, &start, &end);
                EXPECT_TRUE(0 <= start && start <= end && end <= length) << start << " " << end;
                text->textBeforeOffset(offset, kind, &start, &end);
                EXPECT_TRUE(0 <= start && start <= end && end <= length) << start << " " << end;
                text->textAfterOffset(offset, kind, &start, &end);
                EXPECT_TRUE(0 <= start && start <= end && end <= length) << start << " " << end;
            }
        }
    }

    form->Edit1->setText("mp3 wav");
    QAccessibleTextInterface* text =
        QAccessible::queryAccessibleInterface(form->Edit1)->textInterface();
    int start = -1;
    int end = -1;
    EXPECT_EQ(text->textAtOffset(1, QAccessible::WordBoundary, &start, &end), "mp3 ");
    EXPECT_EQ(text->textAtOffset(7, QAccessible::WordBoundary, &start, &end), "wav");
    EXPECT_EQ(text->textAfterOffset(1, QAccessible::WordBoundary, &start, &end), "wav");
    EXPECT_EQ(text->textBeforeOffset(5, QAccessible::WordBoundary, &start, &end), "mp3 ");
    EXPECT_EQ(text->textAtOffset(2, QAccessible::CharBoundary, &start, &end), "3");
    EXPECT_EQ(text->textAtOffset(7, QAccessible::CharBoundary, &start, &end), "");
    EXPECT_EQ(text->textAtOffset(7, QAccessible::SentenceBoundary, &start, &end), "mp3 wav");
    EXPECT_EQ(text->text(0, 3), "mp3");
}

TEST_F(TarvikWindowTest, TheKeyListReadsEachRowOnceAndSkipsItsSpacers) {
    Create();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(form->ListView1);
    ASSERT_NE(list->tableInterface(), nullptr);
    // The first cell holds the text only: the keys are read from their own cells, once.
    QAccessibleInterface* first = list->tableInterface()->cellAt(1, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text(QAccessible::Name).toStdString(), "1) Следующая песня");
    EXPECT_EQ(list->tableInterface()->cellAt(1, 1)->text(QAccessible::Name).toStdString(),
              "[Right]");
    EXPECT_EQ(list->tableInterface()->cellAt(1, 2)->text(QAccessible::Name).toStdString(),
              "[Num6]");
    EXPECT_EQ(form->ListView1->topLevelItem(25)->text(0).toStdString(),
              "22) Вкл\\Выкл Случайная сортировка");
    for (int row = 0; row < form->ListView1->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = form->ListView1->topLevelItem(row);
        const bool spacer = item->text(0).isEmpty();
        EXPECT_EQ(item->flags().testFlag(Qt::ItemIsEnabled), !spacer) << row;
    }
    // The arrow keys pass over a spacer row.
    QApplication::setActiveWindow(form.get());
    form->ListView1->setFocus(Qt::TabFocusReason);
    form->ListView1->setCurrentItem(form->ListView1->topLevelItem(10));
    QTest::keyClick(form->ListView1, Qt::Key_Down);
    EXPECT_EQ(form->ListView1->currentItem()->text(0).toStdString(), "11) Громкость прибавить");
    QTest::keyClick(form->ListView1, Qt::Key_Up);
    EXPECT_EQ(form->ListView1->currentItem()->text(0).toStdString(), "10) Сортировка по порядку");
}

TEST_F(TarvikWindowTest, ARenamedStartButtonIsAnnouncedWithItsNewCaption) {
    LayDistribution();
    Create();
    QApplication::setActiveWindow(form.get());
    form->Button2->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(form->Button2->hasFocus());
    const QAccessible::Id before =
        QAccessible::uniqueId(QAccessible::queryAccessibleInterface(form->Button2));
    QTest::keyClick(form->Button2, Qt::Key_Space);

    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(Text(form->Button2), "Остановить");
    // The button has a new description, carrying the new caption, on which the focus is
    // announced: a screen reader speaks it as any move of the focus (the name-change notice of
    // the old one carries no text it can speak).
    QAccessibleInterface* after = QAccessible::queryAccessibleInterface(form->Button2);
    EXPECT_NE(QAccessible::uniqueId(after), before);
    EXPECT_EQ(after->text(QAccessible::Name).toStdString(), "Остановить");
    // A caption set while the focus is elsewhere keeps the description.
    form->Button1->setFocus(Qt::TabFocusReason);
    const QAccessible::Id kept = QAccessible::uniqueId(after);
    form->Button2->click();  // Stop: nothing runs, so it only shows Start again
    EXPECT_EQ(Text(form->Button2), "Запустить");
    EXPECT_EQ(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(form->Button2)), kept);
}

TEST_F(TarvikWindowTest, TheCopyRunsBesideTheWindowWhichShowsAndTellsItsProgress) {
    LayDistribution();
    Create();
    std::atomic<bool> release{false};
    std::atomic<bool> copying{false};
    const std::thread::id windowThread = std::this_thread::get_id();
    std::thread::id copyThread;
    duringCopy = [&](const CopyProgressFn& progress) {
        copyThread = std::this_thread::get_id();
        progress({500, 1000, disc / "Resource" / "Lumetra"});
        copying = true;
        for (int waited = 0; !release && waited < 20000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    std::string title;
    int value = -1;
    QString barValue;
    bool answered = false;
    // Runs on the window's thread while the copy waits: the window is not blocked.
    std::function<void()> look = [&] {
        auto* dialog = form->findChild<QProgressDialog*>("InstallProgress");
        if (!copying || dialog == nullptr || dialog->value() != 500) {
            QTimer::singleShot(20, form.get(), look);
            return;
        }
        answered = true;
        title = dialog->windowTitle().toStdString();
        value = dialog->value();
        QAccessibleInterface* described = QAccessible::queryAccessibleInterface(dialog);
        EXPECT_EQ(described->role(), QAccessible::Dialog);
        EXPECT_EQ(described->text(QAccessible::Name).toStdString(), title);
        auto* bar = dialog->findChild<QProgressBar*>();
        ASSERT_NE(bar, nullptr);
        QAccessibleValueInterface* reported =
            QAccessible::queryAccessibleInterface(bar)->valueInterface();
        ASSERT_NE(reported, nullptr);
        barValue = reported->currentValue().toString();
        release = true;
    };
    QTimer::singleShot(0, form.get(), look);
    form->Button1->click();
    release = true;

    EXPECT_TRUE(answered);
    EXPECT_NE(copyThread, windowThread);
    EXPECT_EQ(title, "Установка программы Lumetra");
    EXPECT_EQ(value, 500);
    EXPECT_EQ(barValue.toStdString(), "500");
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Information, "Установка успешно завершена"}}));
    EXPECT_TRUE(fs::is_regular_file(Installed() / "Resource" / "Lumetra"));
}

// ---- Install, update, removal ----

TEST_F(TarvikWindowTest, InstallThenRemoveThenInstallAgain) {
    LayDistribution();
    Create();
    EXPECT_EQ(Text(form->Button1), "Установить");
    EXPECT_FALSE(form->Button6->isEnabled());
    form->Button1->click();
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Information, "Установка успешно завершена"}}));
    for (const char* file : {"Tarvik", "Resource/Lumetra", "Resource/Velmo", "Help1.003.htm",
                             "Resource/Sounds/WasLoad.mp3"})
        EXPECT_TRUE(fs::is_regular_file(Installed() / file)) << file;
    EXPECT_TRUE(EntryStartsPlayer(places.autostartEntry, PlayerPath(places.dataHome)));
    EXPECT_EQ(Text(form->Button1), "Деинсталлировать");
    EXPECT_TRUE(form->Button1->isEnabled());

    // Removal asks first: No keeps everything as it is, Yes removes.
    boxes.clear();
    answerYes = false;
    form->Button1->click();
    EXPECT_EQ(questions, std::vector<std::string>{"Удалить программу Lumetra?"});
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(EntryStartsPlayer(places.autostartEntry, PlayerPath(places.dataHome)));
    EXPECT_EQ(Text(form->Button1), "Деинсталлировать");
    answerYes = true;
    form->Button1->click();
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Information, "Деинсталляция успешно завершена"}}));
    EXPECT_FALSE(fs::exists(places.autostartEntry));
    EXPECT_TRUE(fs::exists(Installed() / "Resource" / "Lumetra"));
    EXPECT_EQ(Text(form->Button1), "Установить");

    // Installing again copies every file again over the installed ones.
    test::WriteFile(Installed() / "Help1.003.htm", "changed");
    boxes.clear();
    form->Button1->click();
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Information, "Установка успешно завершена"}}));
    EXPECT_EQ(test::ReadFile(Installed() / "Help1.003.htm"), "<html>help</html>");
}

TEST_F(TarvikWindowTest, UpdateCopiesOnlyWhatIsNewerAndThenHasNothingLeftToDo) {
    LayDistribution("1.003");
    Create();
    form->Button1->click();
    form.reset();
    StampedProgram(disc / "Resource" / "Lumetra", "1.004", "player 1.004");
    test::WriteFile(Installed() / "Resource" / "Sounds" / "Own.mp3", "kept");
    const std::string oldVelmo = test::ReadFile(Installed() / "Resource" / "Velmo");
    StampedProgram(disc / "Resource" / "Velmo", "1.002", "velmo, other bytes, same version");
    boxes.clear();
    Create();
    ASSERT_TRUE(form->Button6->isEnabled());
    form->Button6->click();
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Information, "Обновление успешно завершено"}}));
    EXPECT_EQ(test::ReadFile(Installed() / "Resource" / "Lumetra"),
              test::ReadFile(disc / "Resource" / "Lumetra"));
    EXPECT_EQ(test::ReadFile(Installed() / "Resource" / "Velmo"), oldVelmo);
    EXPECT_TRUE(fs::exists(Installed() / "Resource" / "Sounds" / "Own.mp3"));
    EXPECT_FALSE(form->Button6->isEnabled());
}

TEST_F(TarvikWindowTest, EveryFailureOfAnInstallOrUpdateShowsItsBoxes) {
    struct Case {
        const char* what;
        bool update;
        bool copyForReal;
        std::optional<CopyResult> copy;
        bool blockAutostart;
        Boxes expected;
    };
    const std::vector<Case> cases = {
        {"install copies nothing",
         false,
         false,
         CopyResult::CopyFailed,
         false,
         {{BoxKind::Error, "Не удалось скопировать файлы программы Lumetra!"},
          {BoxKind::Error, "Не удалось установить программу Lumetra"}}},
        {"install breaks off",
         false,
         false,
         CopyResult::CopyError,
         false,
         {{BoxKind::Error, "Ошибка при установке программы Lumetra"},
          {BoxKind::Error, "Не удалось установить программу Lumetra"}}},
        {"install breaks off after the files",
         false,
         true,
         CopyResult::CopyError,
         false,
         {{BoxKind::Error, "Ошибка при установке программы Lumetra"},
          {BoxKind::Error, "Не удалось установить программу Lumetra"}}},
        {"install without sounds",
         false,
         true,
         CopyResult::CopyDoneSoundsFailed,
         false,
         {{BoxKind::Information,
           "Установка завершена. Не удалось скопировать необязательные файлы речевых "
           "сообщений, что не помешает нормальной работе плеера"}}},
        {"install without autostart",
         false,
         true,
         std::nullopt,
         true,
         {{BoxKind::Error, "Ошибка! Не удалось поместить программу плеера в автозагрузку!"},
          {BoxKind::Error, "Не удалось установить программу Lumetra"}}},
        {"update without sounds",
         true,
         true,
         CopyResult::CopyDoneSoundsFailed,
         false,
         {{BoxKind::Information,
           "Обновление завершено. Не удалось скопировать необязательные файлы речевых "
           "сообщений, что не помешает нормальной работе плеера"}}},
        {"update that leaves a newer file behind", true, false, CopyResult::CopyDone, false, {}},
        {"update copies nothing",
         true,
         false,
         CopyResult::CopyFailed,
         false,
         {{BoxKind::Error, "Не удалось скопировать файлы программы Lumetra!"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "config");
        fs::remove_all(places.dataHome);
        LayDistribution("1.003");
        if (c.update) {
            // Installed, and the program's folder holds a newer player.
            copyForReal = true;
            copyResult.reset();
            Create();
            form->Button1->click();
            form.reset();
            StampedProgram(disc / "Resource" / "Lumetra", "1.004", "newer");
        }
        if (c.blockAutostart)
            test::WriteFile(dir / "config", "a file where the configuration folder should be");
        copyForReal = c.copyForReal;
        copyResult = c.copy;
        boxes.clear();
        Create();
        (c.update ? form->Button6 : form->Button1)->click();
        EXPECT_EQ(boxes, c.expected);
        form.reset();
        fs::remove_all(dir / "config");
    }
}

TEST_F(TarvikWindowTest,
       AnUnreadableAutostartEntryCountsAsNotSetAndTheWindowStillLoadsTheSettings) {
    LayDistribution();
    Create();
    form->Button1->click();
    form.reset();
    fs::remove(places.autostartEntry);
    fs::create_directories(places.autostartEntry / "a folder where the entry should be");
    std::vector<std::string> values = Defaults();
    values[0] = "wav";
    Store(values);
    Create();
    EXPECT_EQ(Shown(), values);
    EXPECT_EQ(Text(form->Button1), "Установить");
}

// ---- The player ----

TEST_F(TarvikWindowTest, StartRunsThePlayerBesideTheProgramAndStopClosesTheRunningOne) {
    Create();
    EXPECT_EQ(Text(form->Button2), "Запустить");
    EXPECT_FALSE(form->Button2->isEnabled());  // no player anywhere

    LayDistribution();
    form.reset();
    Create();
    ASSERT_TRUE(form->Button2->isEnabled());
    form->Button2->click();
    EXPECT_EQ(started, std::vector<fs::path>{disc / "Resource" / "Lumetra"});
    EXPECT_EQ(Text(form->Button2), "Остановить");

    // Stop before the new player holds its lock: nothing to close, no message.
    form->Button2->click();
    EXPECT_EQ(Text(form->Button2), "Запустить");
    EXPECT_TRUE(boxes.empty());

    // A player started elsewhere meanwhile: Start only turns the caption.
    RunPlayer();
    form->Button2->click();
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(Text(form->Button2), "Остановить");
    form->Button2->click();
    EXPECT_FALSE(lock.IsHeld(PlayerMutexName));
    EXPECT_EQ(Text(form->Button2), "Запустить");
    EXPECT_TRUE(boxes.empty());

    // A running player whose window cannot be found.
    lock.HoldElsewhere(PlayerMutexName);
    form.reset();
    Create();
    EXPECT_EQ(Text(form->Button2), "Остановить");
    form->Button2->click();
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Error, "Не удалось остановить программу плеера!"}}));
    EXPECT_EQ(Text(form->Button2), "Остановить");
}

TEST_F(TarvikWindowTest, InstallClosesARunningPlayerFirst) {
    LayDistribution();
    RunPlayer();
    Create();
    form->Button1->click();
    EXPECT_FALSE(lock.IsHeld(PlayerMutexName));
    EXPECT_EQ(Text(form->Button2), "Запустить");
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Information, "Установка успешно завершена"}}));
}

// The real player beside the real distribution, on the real locks and window bus.
TEST(TarvikWithTheRealPlayer, StartRunsThePlayerAndStopClosesIt) {
    test::TempDir dir;
    fs::create_directories(dir / "tray");
    test::ScopedEnv tray("LUMETRA_CDROM", (dir / "tray").string());
    test::ScopedEnv sink("LUMETRA_AUDIO_SINK", "fakesink");
    platform::FlockInstanceLock lock;
    ASSERT_TRUE(lock.TryAcquire(TarvikMutexName));
    platform::UnixWindowBus bus;
    platform::MemoryRegistry registry;
    Boxes boxes;
    TForm1 form(TarvikPlatform{
        .lock = lock,
        .bus = bus,
        .registry = registry,
        .places = {test::DistDir(), dir / "data", AutostartEntryPath(dir / "config")},
        .copy = {},
        .startProgram = [](const fs::path& program) { return platform::StartProgram(program); },
        .openDocument = [](std::string_view, std::function<void(bool)> verdict) { verdict(false); },
        .showBox = [&](BoxKind kind, const std::string& text) { boxes.emplace_back(kind, text); },
    });
    auto playerUp = [&] {
        return lock.IsHeld(PlayerMutexName) && bus.Find(PlayerWindowClass, PlayerCaption);
    };
    ASSERT_FALSE(playerUp());
    form.Button2->click();
    EXPECT_EQ(Text(form.Button2), "Остановить");
    bool up = false;
    for (int waited = 0; !up && waited < 30000; waited += 50) {
        QTest::qWait(50);
        up = playerUp();
    }
    ASSERT_TRUE(up);
    form.Button2->click();
    EXPECT_FALSE(lock.IsHeld(PlayerMutexName));
    EXPECT_EQ(Text(form.Button2), "Запустить");
    EXPECT_TRUE(boxes.empty());
    if (lock.IsHeld(PlayerMutexName))
        lumetra::ClosePlayer(lock, bus);  // never leave a player behind
}

// ---- Help, the maker's page, the end ----

TEST_F(TarvikWindowTest, HelpOpensTheHelpPageBesideTheProgramOrSaysWhy) {
    Create();
    form->Button5->click();
    test::WriteFile(disc / "Help.htm", "no version in the name");
    form->Button5->click();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Plain, "Файл справки не найден!"},
                            {BoxKind::Plain, "Файл справки не найден!"}}));
    boxes.clear();
    test::WriteFile(disc / "Help1.003.htm", "help");
    fs::remove(disc / "Help.htm");
    const std::string help = (disc / "Help1.003.htm").string();

    // The verdict comes later; meanwhile a second click opens nothing more.
    form->Button5->click();
    form->Button5->click();
    EXPECT_EQ(opened, std::vector<std::string>{help});
    Tell(true);
    EXPECT_TRUE(boxes.empty());

    // A failure is told once its verdict is in.
    form->Button5->click();
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_TRUE(boxes.empty());
    Tell(false);
    EXPECT_EQ(boxes, (Boxes{{BoxKind::Plain, "Не удалось открыть файл справки!"}}));
    boxes.clear();

    // A verdict for a window that was closed, or that has gone, shows nothing.
    form->Button5->click();
    form->Label5->setFocus();
    QTest::keyClick(form->Label5, Qt::Key_Space);
    EXPECT_EQ(opened, (std::vector<std::string>{help, help, help, std::string(kMakerAddress)}));
    form->close();
    Tell(false);
    form.reset();
    Tell(false);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TarvikWindowTest, MakerLabelOpensThePageAndIsUnderlinedUntilTheMouseReachesTheBareWindow) {
    Create();
    EXPECT_EQ(form->Label5->palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_EQ(form->Label5->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(form->Label5, QPoint(5, 5));
    EXPECT_TRUE(form->Label5->font().underline());
    QTest::mouseMove(form->GroupBox5, QPoint(form->GroupBox5->width() - 3, 3));
    EXPECT_TRUE(form->Label5->font().underline());
    QTest::mouseMove(form.get(), QPoint(form->width() - 2, form->height() - 2));
    EXPECT_FALSE(form->Label5->font().underline());
    QTest::mouseClick(form->Label5, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(opened, std::vector<std::string>{std::string(kMakerAddress)});
}

TEST_F(TarvikWindowTest, TheWindowLetsItsLockGoWhenItIsDestroyedAndAWindowManagerCloseIsCancel) {
    Create();
    form->Edit1->setText("wav");
    form->close();
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(lock.IsHeld(TarvikMutexName));
    form.reset();
    EXPECT_FALSE(lock.IsHeld(TarvikMutexName));
}

}  // namespace
}  // namespace lumetra::settings

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
