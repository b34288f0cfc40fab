#include "player/LumetraForm.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>

#include "app/Accessibility.h"
#include "app/WindowGlue.h"
#include "common/BuiltInKey.h"
#include "common/Identities.h"
#include "common/InstallFiles.h"
#include "common/ProgramVersions.h"
#include "common/Settings.h"
#include "platform/files/UserDirs.h"
#include "platform/text/AsciiCase.h"
#include "platform/text/ControlMarks.h"
#include "platform/trace/Trace.h"
#include "player/TrackListModel.h"
#include "player/desktop/DesktopRemote.h"
#include "player/logic/MainMedi.h"

namespace lumetra::player {

namespace {

using app::FromUtf8;

// The design of the window in logical pixels: the whole window's size (frame included), and the
// distances the anchored controls keep to the client area's edges.
constexpr int kFormWidth = 625;
constexpr int kFormHeight = 462;
constexpr int kMargin = 8;              // left and right of the list and the status line
constexpr int kListTop = 40;            // Memo1 at 8,40
constexpr int kListBottomMargin = 37;   // Memo1's bottom edge above the client's bottom
constexpr int kStatusHeight = 25;       // Panel1 at 8,398, 601 x 25
constexpr int kStatusBottomMargin = 5;  // Panel1's bottom edge above the client's bottom

constexpr int kTickMilliseconds = 300;
// How long after another window held the focus a focus that is nobody's still counts as that
// window's: the window manager hands the focus on within this time.
constexpr std::chrono::milliseconds kFocusHandOver{1500};

// How many rounds of pending events one ProcessPendingMessages runs at most.
constexpr int kMaxPumpRounds = 16;

// How often settings the store could not give are asked for again.
constexpr std::chrono::milliseconds kSettingsRetry{1000};
// How long a close waits for the writes still to be done.
constexpr std::chrono::milliseconds kCloseWriteBound{10'000};

// The box's arrow keys: a check box passes the focus on with them, so Right meant for the next
// track would also take the user off the box. The player's keys are read before any control
// gets them, so eating them here costs the player nothing.
class CheckBoxArrowFilter final : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return QObject::eventFilter(watched, event);
        switch (static_cast<QKeyEvent*>(event)->key()) {
            case Qt::Key_Left:
            case Qt::Key_Right:
            case Qt::Key_Up:
            case Qt::Key_Down:
                return true;
            default:
                return false;
        }
    }
};

// The track list's keys and focus: it eats its key presses, all but those that move the focus
// on; and when it gets the focus, a screen reader is told which entry it stands on (Qt tells the
// list only, which is read as "list with n items" and nothing of what plays).
class TrackListFilter final : public QObject {
  public:
    explicit TrackListFilter(QListView* list) : QObject(list), list_(list) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            // After the list's own notice of the focus, which the filter precedes.
            QTimer::singleShot(0, this, [this] { AnnounceCurrent(); });
            return false;
        }
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return QObject::eventFilter(watched, event);
        const int key = static_cast<QKeyEvent*>(event)->key();
        return key != Qt::Key_Tab && key != Qt::Key_Backtab;
    }

  private:
    void AnnounceCurrent() {
        const QModelIndex current = list_->currentIndex();
        if (!list_->hasFocus() || !current.isValid() || !QAccessible::isActive())
            return;
        QAccessibleEvent focus(list_, QAccessible::Focus);
        focus.setChild(current.row());
        QAccessible::updateAccessibility(&focus);
    }

    QListView* list_;
};

}  // namespace

TLumetraForm1::TLumetraForm1(PlayerPlatform platform, QWidget* parent)
    : QWidget(parent),
      platform_(std::move(platform)),
      cycle_(mainMedi_, unit_, *this),
      speech_(platform_.openSpeech ? platform_.openSpeech() : nullptr),
      announcer_(speech_.get()),
      keys_(cycle_, mainMedi_, keys::CommandContext{unit_, platform_.clock, *this, &announcer_}) {
    app::PrepareForAssistiveTechnology();
    app::ExposeAsFrame(*this);
    setObjectName("LumetraForm1");
    setWindowTitle(FromUtf8(PlayerCaption));
    app::TraceFocusChanges();
    // The form itself never holds the keyboard focus: a screen reader would say only the window's
    // title there, also whenever the window comes back to the front (the toolkit gives the focus
    // back to the control of the window that last had it). Tab goes round the box and the list.
    setFocusPolicy(Qt::NoFocus);
    // The close path ends the program itself (SetClosedHandler), once it has run completely.
    setAttribute(Qt::WA_QuitOnClose, false);
    CreateControls();
    ShowDesignSize();
    if (platform_.openForeground)
        foreground_ = platform_.openForeground();
    if (platform_.openKeyboard) {
        keys_.SetReader(platform_.openKeyboard(*this));
        // A key typed into another window is that window's: the keys ask where the focus is
        // when they go down.
        if (keys_.Reader() != nullptr)
            keys_.Reader()->SetFocusProbe([this] { return KeyFocus(); });
    }
    // Started from the settings program (its Start button), the player appears without taking
    // the focus from it; the same while a screen reader's user works elsewhere.
    if (!MayTakeFocus(FocusElsewhere(), ScreenReaderRuns())) {
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        QTimer::singleShot(0, this, [this] { setAttribute(Qt::WA_ShowWithoutActivating, false); });
    }
    FormCreate();
}

TLumetraForm1::~TLumetraForm1() {
    delete Button1;
    // A window destroyed without having been closed (a test, an error at start) still lets the
    // engine go before the device it plays on, and answers whoever waits for the close.
    desktop_.reset();
    desktopRemote_.reset();
    bus_.reset();
    mainMedi_.reset();
    if (lockHeld_)
        platform_.lock.Release(PlayerMutexName);
    AnswerCloseRequests();
}

// ---- Controls ----

void TLumetraForm1::CreateControls() {
    Label1 = new QLabel(FromUtf8("Версия: ") + FromUtf8(kPlayerFileVersion), this);
    Label1->setObjectName("Label1");

    CheckBox1 = new QCheckBox(FromUtf8("Всегда наверху, всегда активно"), this);
    CheckBox1->setObjectName("CheckBox1");
    CheckBox1->setChecked(true);
    // A tab stop, so that a keyboard user can untick it.
    CheckBox1->setFocusPolicy(Qt::StrongFocus);
    CheckBox1->setAccessibleName(CheckBox1->text());
    CheckBox1->installEventFilter(new CheckBoxArrowFilter(CheckBox1));
    QObject::connect(CheckBox1, &QCheckBox::toggled, this,
                     [this] { Guarded("CheckBox1Click", [this] { CheckBox1Click(); }); });

    trackRows_ = new TrackListModel(this);
    Memo1 = new QListView(this);
    Memo1->setObjectName("Memo1");
    Memo1->setModel(trackRows_);
    // The list has no caption of its own; a screen reader names it by this.
    Memo1->setAccessibleName(FromUtf8("Список файлов"));
    Memo1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Memo1->setSelectionMode(QAbstractItemView::SingleSelection);
    Memo1->setFocusPolicy(Qt::StrongFocus);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // One line per track, all of one height, so that a list of a hundred thousand tracks is laid
    // out without measuring each; a long path keeps its end (the file's name) in view.
    Memo1->setUniformItemSizes(true);
    Memo1->setWordWrap(false);
    Memo1->setTextElideMode(Qt::ElideLeft);
    // The list moves only with the player: its own keys (arrows, Space, letters) would move its
    // cursor away from what plays, and the player's keys already act on them.
    Memo1->installEventFilter(new TrackListFilter(Memo1));
    QObject::connect(Memo1, &QListView::clicked, this, [this] {
        Guarded("Memo1Click", [this] { Memo1Click(); });
        // A click that chose nothing leaves the list's cursor on what plays.
        ShowCurrentEntry();
    });

    Panel1 = new QLabel(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameStyle(QFrame::Box | QFrame::Plain);
    Panel1->setLineWidth(1);
    Panel1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Panel1->setIndent(4);
    // A name is shown as it is, never read as markup.
    Panel1->setTextFormat(Qt::PlainText);
    // Read on request ("read status bar"); the changes are not announced, since the prompts and
    // the music tell them already.
    app::ExposeAsStatusBar(*Panel1);

    // Unreachable, and so no part of the window a screen reader walks: it has no parent, and
    // the window deletes it.
    Button1 = new QPushButton("Button1");
    Button1->setObjectName("Button1");
    Button1->setFocusPolicy(Qt::NoFocus);
    Button1->setVisible(false);
    QObject::connect(Button1, &QPushButton::clicked, this,
                     [this] { Guarded("Button1Click", [this] { Button1Click(); }); });

    DXTimer1 = new QTimer(this);
    DXTimer1->setObjectName("DXTimer1");
    DXTimer1->setInterval(kTickMilliseconds);
    // Never early: ticks come at least 300 ms apart.
    DXTimer1->setTimerType(Qt::PreciseTimer);
    ConnectTicks();
}

void TLumetraForm1::ConnectTicks() {
    QObject::connect(DXTimer1, &QTimer::timeout, this,
                     [this] { Guarded("DXTimer1Timer", [this] { DXTimer1Timer(); }); });
}

void TLumetraForm1::PlaceControls() {
    const int w = width();
    const int h = height();
    Label1->move(8, 8);
    Label1->adjustSize();
    CheckBox1->setGeometry(144, 8, std::max(249, CheckBox1->sizeHint().width()),
                           std::max(17, CheckBox1->sizeHint().height()));
    Memo1->setGeometry(kMargin, kListTop, w - 2 * kMargin, h - kListTop - kListBottomMargin);
    Panel1->setGeometry(kMargin, h - kStatusBottomMargin - kStatusHeight, w - 2 * kMargin,
                        kStatusHeight);
}

void TLumetraForm1::ShowDesignSize() {
    // The frame is known once the window system has framed the window; before, it counts 0.
    const QSize frame = frameGeometry().size() - size();
    resize(kFormWidth - frame.width(), kFormHeight - frame.height());
    if (const QScreen* display = screen()) {
        const QRect whole = display->geometry();
        move(whole.x() + (whole.width() - kFormWidth) / 2,
             whole.y() + (whole.height() - kFormHeight) / 2);
    }
}

void TLumetraForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceControls();
}

void TLumetraForm1::SetStayOnTop(bool onTop) {
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop)
        return;
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, onTop);
    if (QWindow* native = windowHandle(); native != nullptr && isVisible()) {
        // Told to the window system as it is: the widget's own way makes a new window, which a
        // screen reader loses together with the focus (on the box just ticked, say).
        overrideWindowFlags(flags);
        native->setFlags(flags);
        return;
    }
    setWindowFlags(flags);
}

void TLumetraForm1::ShowMaximised() {
    // A window not shown yet keeps the state for when it is.
    if (isVisible()) {
        showMaximized();
    } else {
        setWindowState(Qt::WindowMaximized);
    }
}

void TLumetraForm1::Guarded(const char* handler, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        platform::Trace("error", std::string(handler) + ": " + error.what());
        // Not modal: the handler has ended, and the player goes on while the box is open.
        auto* box = new QMessageBox(QMessageBox::Critical, "Error", FromUtf8(error.what()),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
}

// ---- Start ----

void TLumetraForm1::FormCreate() {
    CheckBox1Click();
    PowerOffRequested = false;
    unit_.UpgradeRequest.clear();
    unit_.ProgramDir = platform_.programDir;
    unit_.SoundsDir = unit_.ProgramDir / SoundsFolderName;
    unit_.MidiTypes = {"Mid", "Midi", "rmi"};
    unit_.InstallDir = InstallDir(platform::DataHome());
    unit_.DistributionKey = BuiltInPublicKey();
    unit_.FailedDistribution = ReadFailedDistribution(platform_.registry);
    cycle_.SetRunUpdater([this](const std::filesystem::path& updater) {
        return mainMedi_ &&
               mainMedi_->RunUpdater(updater.string(), {platform_.startProgram, [this] {
                                                            cycle_.WhenIdle([this] { close(); });
                                                        }});
    });
    // The list, which says what plays and takes none of the player's keys, holds the focus from
    // the start.
    Memo1->setFocus(Qt::OtherFocusReason);

    drive_ = platform_.findDrive();
    if (!drive_) {
        // Nothing to watch: no engine, no settings, no timer; the window closes itself as soon
        // as the event loop runs.
        platform::Trace("drive", "none: the player closes");
        QMetaObject::invokeMethod(
            this, [this] { WMEndSession(); }, Qt::QueuedConnection);
        JoinBus();
        return;
    }
    platform::Trace("drive", drive_->Name());
    setWindowTitle(FromUtf8(PlayerCaption));
    mediaPlayer1_ = platform_.makeDevice(*drive_);
    mainMedi_ = std::make_unique<TMainMedi>(*mediaPlayer1_, *drive_, *this, platform_.clock,
                                            platform_.collator, unit_);
    mainMedi_->SetResumePlaces(&places_);
    mainMedi_->SetDistributionChecks(&distributionChecks_);
    // Notifications reach the engine as engine work of the window, so that a close they let in
    // waits until the engine has finished with them.
    mediaPlayer1_->SetNotifyHandler([this] {
        if (!mainMedi_)
            return;
        ControlCycle::EngineCall call(cycle_);
        mainMedi_->MediaPlayer1Notify();
    });
    mediaPlayer1_->SetDeviceType(platform::DeviceType::Automatic);
    unit_.WasLoadDue = true;
    LoadSettings(true);
    DXTimer1->start();
    ShowMaximised();
    JoinBus();
    JoinDesktop();
}

void TLumetraForm1::JoinBus() {
    platform::WindowHandlers handlers;
    handlers.onMessage = [this](const platform::WindowMessage& received,
                                std::shared_ptr<platform::MessageReply> reply) {
        const platform::WindowMessage message = received;
        if (message.msg == EndSessionMessage) {
            WMEndSession(std::move(reply));
            return;
        }
        if (message.msg == ReloadSettingsMessage) {
            Guarded("WMSettingsChanged",
                    [&] { WMSettingsChanged(message.wParam, message.lParam); });
        }
        reply->Complete(0);
    };
    handlers.onBringToFront = [this] { ComeToFront(); };
    try {
        bus_ = std::make_unique<app::BusPresence>(platform_.bus, PlayerWindowClass, PlayerCaption,
                                                  std::move(handlers));
    } catch (const std::exception& error) {
        // The player still plays; only the other programs cannot reach it.
        platform::Trace("error", std::string("player window not on the bus: ") + error.what());
    }
}

void TLumetraForm1::JoinDesktop() {
    if (!platform_.joinDesktop)
        return;
    DesktopRemote::WindowActions actions{
        .raise = [this] { ComeToFront(); },
        // After the answer to the request.
        .quit =
            [this] {
                QMetaObject::invokeMethod(
                    this, [this] { WMEndSession(); }, Qt::QueuedConnection);
            },
    };
    desktopRemote_ = std::make_unique<DesktopRemote>(cycle_, mainMedi_, keys_, std::move(actions));
    desktop_ = platform_.joinDesktop(*desktopRemote_);
    desktopRemote_->SetDesktop(desktop_.get());
}

void TLumetraForm1::ComeToFront() {
    platform::Trace("front");
    app::BringToFront(*this, CheckBox1->isChecked());
}

// ---- Handlers ----

void TLumetraForm1::CheckBox1Click() {
    keys_.SetBackground(CheckBox1->isChecked());
    if (CheckBox1->isChecked()) {
        SetStayOnTop(true);
        ShowMaximised();
        return;
    }
    if (isVisible()) {
        showNormal();
    } else {
        setWindowState(Qt::WindowNoState);
    }
    SetStayOnTop(false);
    ShowDesignSize();
}

void TLumetraForm1::Memo1Click() {
    TMainMedi* engine = mainMedi_.get();
    if (engine == nullptr)
        return;
    const QModelIndex clicked = Memo1->currentIndex();
    if (!clicked.isValid())
        return;
    ControlCycle::EngineCall call(cycle_);
    engine->ChooseEntry(clicked.row());
}

void TLumetraForm1::Button1Click() {
    if (!mediaPlayer1_)
        return;
    const QString file = QFileDialog::getOpenFileName(this);
    if (file.isEmpty())
        return;
    // The device notifies every play's end by itself.
    // The name as the file system's bytes, whatever their encoding.
    mediaPlayer1_->SetFileName(QFile::encodeName(file).toStdString());
    mediaPlayer1_->SetDeviceType(platform::DeviceType::Automatic);
    mediaPlayer1_->Open();
    mediaPlayer1_->Play();
}

void TLumetraForm1::DXTimer1Timer() {
    cycle_.Tick();
}

void TLumetraForm1::WMEndSession(std::shared_ptr<platform::MessageReply> reply) {
    if (reply && reply->Expected())
        closeReplies_.push_back(std::move(reply));
    if (closed_) {
        AnswerCloseRequests();
        return;
    }
    if (closing_)
        return;  // answered when the running close path has finished
    CloseWhenIdle();
}

void TLumetraForm1::WMSettingsChanged(std::uint64_t wParam, std::int64_t lParam) {
    if (!IsReloadRequest(wParam, lParam) || !mainMedi_)
        return;
    platform::Trace("reload");
    ControlCycle::EngineCall call(cycle_);
    try {
        LoadSettings(false);
    } catch (const platform::MediaError& error) {
        // AutoPlay switched on over a device that holds nothing: every value has been loaded,
        // there is just nothing to continue yet.
        platform::Trace("error", std::string("reload: ") + error.what());
    }
}

bool TLumetraForm1::GetMyReg() {
    return mainMedi_ && lumetra::GetMyReg(platform_.registry, *mainMedi_);
}

void TLumetraForm1::LoadSettings(bool start) {
    if (!mainMedi_)
        return;
    const SettingsLoad load = LoadMyReg(platform_.registry, *mainMedi_);
    if (load.unavailable) {
        if (start) {
            // The music may start meanwhile, on the defaults; what the user stored is neither
            // lost nor overwritten.
            platform::Trace("settings",
                            "the store is held by another program: the defaults apply "
                            "until it can be read");
            mainMedi_->ApplyDefaults();
            unread_.set();
        } else {
            // What the store holds now may differ from the engine's copy (a reload is asked for
            // after a change): none of the copy is written back before it has been read.
            if (!unread_.all()) {
                platform::Trace("settings",
                                "the store is held by another program: read once it can be");
            }
            unread_.set();
        }
        ReadSettingsLater();
        return;
    }
    unread_ = load.unread;
    if (!load.opened) {
        if (start) {
            // Never stored (a fresh installation): the player starts from the defaults of the
            // settings table, as the settings program shows them, rather than with no types to
            // play.
            platform::Trace("settings", "none stored: the defaults apply");
            mainMedi_->ApplyDefaults();
        } else {
            platform::Trace("settings", "none stored: kept as they are");
        }
        return;
    }
    if (unread_.any()) {
        platform::Trace("settings", "some could not be read: read again once they can be");
        ReadSettingsLater();
    }
}

void TLumetraForm1::ReadSettingsLater() {
    if (settingsRetry_ == nullptr) {
        settingsRetry_ = new QTimer(this);
        settingsRetry_->setSingleShot(true);
        settingsRetry_->setInterval(kSettingsRetry);
        connect(settingsRetry_, &QTimer::timeout, this, [this] {
            // As a reload: once no engine work is under way, and never into a close.
            cycle_.WhenIdle([this] {
                if (!mainMedi_ || closing_ || closed_ || unread_.none())
                    return;
                ControlCycle::EngineCall call(cycle_);
                Guarded("settings", [this] {
                    try {
                        LoadSettings(false);
                    } catch (const platform::MediaError& error) {
                        platform::Trace("error", std::string("settings: ") + error.what());
                    }
                    if (unread_.none())
                        platform::Trace("settings", "read now that the store is free");
                });
            });
        });
    }
    settingsRetry_->start();
}

bool TLumetraForm1::SetMyReg() {
    if (!mainMedi_)
        return false;
    if (unread_.all()) {
        platform::Trace("settings",
                        "not stored: the store has not been read since it was held, so what "
                        "it holds stays");
        return true;
    }
    if (platform_.storeWriter == nullptr)
        return lumetra::SetMyReg(platform_.registry, *mainMedi_, unread_);
    platform_.storeWriter->Hand("settings", [values = SettingsValues(*mainMedi_),
                                             leave = unread_](platform::Registry& registry) {
        return lumetra::SetMyReg(registry, values, leave);
    });
    return true;
}

// ---- Close ----

void TLumetraForm1::closeEvent(QCloseEvent* event) {
    if (closed_) {
        event->accept();
        return;
    }
    if (closing_ || cycle_.Busy()) {
        // The engine is at work (a tick, a click, a notification): the close follows when it is
        // done, since the close path frees the engine.
        event->ignore();
        if (!closing_)
            CloseWhenIdle();
        return;
    }
    FormClose();
    event->accept();
}

void TLumetraForm1::CloseWhenIdle() {
    // Engine work under way stops at its next pump instead of starting anything more.
    if (mainMedi_)
        mainMedi_->Abandon();
    cycle_.WhenIdle([this] { close(); });
}

void TLumetraForm1::FormClose() {
    closing_ = true;
    StopTicks();
    keys_.Release();
    ProcessPendingMessages();
    if (mainMedi_) {
        if (mainMedi_->AutoSave) {
            try {
                if (!SetMyReg())
                    platform::Trace("error", "settings not stored: the key cannot be written");
            } catch (const std::exception& error) {
                // The close goes on: the engine, the lock and the window must still go.
                platform::Trace("error", std::string("settings not stored: ") + error.what());
            }
        }
        mainMedi_.reset();
        SetStayOnTop(false);
        ProcessPendingMessages();
    }
    // What is still to be written (the settings, the place where the medium stopped) goes in
    // before the close is answered, unless another program holds the store past the bound.
    if (platform_.storeWriter != nullptr && !platform_.storeWriter->Flush(kCloseWriteBound))
        platform::Trace("error", "store not written: another program held it past the close");
    if (lockHeld_) {
        platform_.lock.Release(PlayerMutexName);
        lockHeld_ = false;
    }
    bus_.reset();
    if (PowerOffRequested && !switchedOff_) {
        ProcessPendingMessages();
        if (!platform_.powerOff())
            platform::Trace("error", "power-off refused");
    }
    closed_ = true;
    closing_ = false;
    AnswerCloseRequests();
    if (onClosed_)
        onClosed_();
}

void TLumetraForm1::AnswerCloseRequests() {
    for (const auto& reply : std::exchange(closeReplies_, {})) reply->Complete(0);
}

// ---- EngineHost ----

void TLumetraForm1::ShowTrackList(const std::vector<std::string>& entries) {
    trackRows_->Show(entries, mainMedi_ ? mainMedi_->CatalogueRoot : std::string());
    ShowCurrentEntry();
}

void TLumetraForm1::ClearTrackList() {
    trackRows_->Clear();
}

void TLumetraForm1::SetStatus(const std::string& text) {
    Panel1->setText(FromUtf8(platform::MarkControls(text)));
    ShowCurrentEntry();
}

void TLumetraForm1::ShowCurrentEntry() {
    const TMainMedi* engine = mainMedi_.get();
    if (engine == nullptr || engine->AudioCD || engine->Current < 0 ||
        engine->Current >= trackRows_->rowCount())
        return;
    // The list's cursor is what plays: while the list holds the focus, a screen reader reads the
    // new entry as the cursor moves there.
    const QModelIndex entry = trackRows_->index(engine->Current, 0);
    if (Memo1->currentIndex() != entry)
        Memo1->selectionModel()->setCurrentIndex(entry, QItemSelectionModel::ClearAndSelect);
    else
        Memo1->selectionModel()->select(entry, QItemSelectionModel::ClearAndSelect);
    Memo1->scrollTo(entry);
}

void TLumetraForm1::ProcessPendingMessages() {
    ControlCycle::Hold noTick(cycle_);
    // Until nothing is left, as a message queue is emptied: what the events run may queue more
    // (a stop queues its notification). Bounded, so that a steady stream of events cannot keep
    // the engine waiting here.
    QAbstractEventDispatcher* events = QAbstractEventDispatcher::instance();
    if (events == nullptr)
        return;
    for (int round = 0; round < kMaxPumpRounds; ++round) {
        if (!events->processEvents(QEventLoop::AllEvents))
            break;
    }
}

// ---- CycleWindow ----

bool TLumetraForm1::AlwaysActive() const {
    return CheckBox1->isChecked();
}

bool TLumetraForm1::HoldsKeyboardFocus() const {
    // The window or one of its controls (the box and the list are tab stops).
    return isActiveWindow();
}

bool TLumetraForm1::IsMinimised() const {
    return isMinimized();
}

void TLumetraForm1::ShowMaximisedInFront() {
    app::BringToFront(*this, true);
}

CycleWindow::FocusHolder TLumetraForm1::FocusElsewhere() const {
    // The window system first: the toolkit hears of a change of the active window on its own
    // connection, and a key read on the keyboard's connection may come before that news (a key
    // typed into the settings program the moment it came to the front).
    const std::string program = foreground_ ? foreground_->ActiveProgram() : std::string();
    const std::string_view player = ProgramFileNames[PlayerFileIndex];
    const bool playerInFront =
        !program.empty() && EqualsIgnoreAsciiCase(program, player.substr(player.rfind('/') + 1));
    if (!program.empty() && !playerInFront) {
        if (IsProductProgramName(program))
            return Seen(FocusHolder::OwnWindow);
        return Seen(foreground_->ActiveIsDialog() ? FocusHolder::OtherDialog
                                                  : FocusHolder::OtherProgram);
    }
    // The player's own windows, or none the window system names: the toolkit tells which.
    const QWidget* active = QApplication::activeWindow();
    if (active == this)
        return FocusHolder::Nobody;
    if (active != nullptr)
        return Seen(FocusHolder::OwnWindow);  // a dialog of the player
    // The player's own window, active before the toolkit has heard of it.
    if (playerInFront)
        return FocusHolder::Nobody;
    // A window that closes on a key (a box on Esc) leaves the focus to nobody until the window
    // manager hands it on; the key, read a moment later, was still that window's.
    const bool justLeft = lastHolder_ != FocusHolder::Nobody &&
                          std::chrono::steady_clock::now() - lastHeld_ < kFocusHandOver;
    return justLeft ? lastHolder_ : FocusHolder::Nobody;
}

CycleWindow::FocusHolder TLumetraForm1::Seen(FocusHolder holder) const {
    lastHolder_ = holder;
    lastHeld_ = std::chrono::steady_clock::now();
    return holder;
}

platform::FocusHolder TLumetraForm1::KeyFocus() const {
    const FocusHolder holder = FocusElsewhere();
    if (holder == FocusHolder::Nobody && isActiveWindow() && focusWidget() == CheckBox1)
        return FocusHolder::OwnCheckBox;
    return holder;
}

bool TLumetraForm1::ScreenReaderRuns() const {
    return foreground_ && foreground_->ScreenReaderRuns();
}

void TLumetraForm1::ShowMaximisedOnTop() {
    ShowWithoutTakingFocus([this] {
        if (!isMaximized() || isMinimized() || !isVisible())
            showMaximized();
    });
}

void TLumetraForm1::ShowWithoutTakingFocus(const std::function<void()>& show) {
    const bool was = testAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    show();
    setAttribute(Qt::WA_ShowWithoutActivating, was);
}

// ---- keys::CommandWindow ----

void TLumetraForm1::StopTicks() {
    DXTimer1->stop();
    QObject::disconnect(DXTimer1, nullptr, this, nullptr);
}

void TLumetraForm1::RestartTicks() {
    if (closing_ || closed_)
        return;
    ConnectTicks();
    DXTimer1->start();
}

bool TLumetraForm1::MayPowerOff() {
    return !platform_.canPowerOff || platform_.canPowerOff();
}

bool TLumetraForm1::SwitchOff() {
    if (mainMedi_ && mainMedi_->AutoSave) {
        try {
            if (!SetMyReg())
                platform::Trace("error", "settings not stored: the key cannot be written");
        } catch (const std::exception& error) {
            platform::Trace("error", std::string("settings not stored: ") + error.what());
        }
    }
    // Nothing of this player stands in the way of the next start once the machine is going down.
    if (lockHeld_) {
        platform_.lock.Release(PlayerMutexName);
        lockHeld_ = false;
    }
    if (platform_.powerOff()) {
        switchedOff_ = true;
        return true;
    }
    // Refused: the player goes on, and holds its lock again.
    try {
        lockHeld_ = platform_.lock.TryAcquire(PlayerMutexName);
    } catch (const std::exception& error) {
        platform::Trace("error", std::string("the player lock: ") + error.what());
    }
    if (!lockHeld_)
        platform::Trace("error", "the player lock went to another player meanwhile");
    return false;
}

void TLumetraForm1::RequestPowerOff() {
    PowerOffRequested = true;
}

void TLumetraForm1::PostEndSession() {
    QMetaObject::invokeMethod(
        this, [this] { WMEndSession(); }, Qt::QueuedConnection);
}

}  // namespace lumetra::player
