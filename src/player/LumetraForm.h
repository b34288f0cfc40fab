#pragma once
// The player's main window: the version label, the "always on top, always active" box, the
// track list, the status line and the hidden test button. A thin window: it shows what the
// engine tells it and forwards clicks, device notifications, bus messages and timer ticks to the
// engine and the control cycle.

#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Settings.h"
#include "common/StoreWriter.h"
#include "platform/clock/Clock.h"
#include "platform/desktop/DesktopControl.h"
#include "platform/desktop/Foreground.h"
#include "platform/desktop/Speech.h"
#include "platform/drive/Drive.h"
#include "platform/ipc/InstanceLock.h"
#include "platform/ipc/WindowBus.h"
#include "platform/keyboard/Keyboard.h"
#include "platform/media/MediaDevice.h"
#include "platform/registry/Registry.h"
#include "platform/text/Collator.h"
#include "player/cycle/ControlCycle.h"
#include "player/keys/KeyControl.h"
#include "player/logic/DistributionChecks.h"
#include "player/logic/EngineHost.h"
#include "player/logic/NowPlaying.h"
#include "player/logic/PlayerUnit.h"
#include "player/logic/ResumePlaces.h"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QListView;
class QPushButton;
class QResizeEvent;
class QTimer;

namespace lumetra::app {
class BusPresence;
}

namespace lumetra::player {

class TMainMedi;
class DesktopRemote;
class TrackListModel;

// The platform pieces the window works with: main wires the Linux ones, tests their doubles.
// Everything given by reference must outlive the window.
struct PlayerPlatform {
    // Holds PlayerMutexName for this process; released when the window closes.
    platform::InstanceLock& lock;
    platform::WindowBus& bus;
    platform::Registry& registry;
    platform::Clock& clock;
    const platform::Collator& collator;
    // The drive to watch (PlayerDrive: the first disc drive and the removable drives), or null
    // when there is none.
    std::function<std::unique_ptr<platform::DiscDrive>()> findDrive;
    // The media device; `drive` lists the tracks of an audio CD and outlives the device.
    std::function<std::unique_ptr<platform::MediaDevice>(const platform::DiscDrive& drive)>
        makeDevice;
    // The keyboard reader for this window (platform::OpenKeyboardReader); unset: no keys.
    std::function<std::unique_ptr<platform::KeyboardReader>(QWidget& window)> openKeyboard;
    // Switches the machine off (platform::PowerOff).
    std::function<bool()> powerOff;
    // Whether the system would switch the machine off now (platform::CanPowerOff); unset: it
    // would.
    std::function<bool()> canPowerOff;
    // Folder of the running player executable.
    std::filesystem::path programDir;
    // Starts a disc's updater, already copied and checked, from that file as a separate program
    // with `arguments` (platform::StartOpenProgram); true once it runs. Unset: no updater is
    // ever started.
    std::function<bool(const platform::OpenFile& program,
                       const std::vector<std::string>& arguments)>
        startProgram;
    // Puts the player on the desktop's media controls, steered through `target`
    // (platform::MprisService); none: it is not on them.
    std::function<std::unique_ptr<platform::DesktopControl>(platform::DesktopTarget& target)>
        joinDesktop;
    // Which program the user works in and whether a screen reader runs
    // (platform::OpenForeground); unset: nothing is known of other programs.
    std::function<std::unique_ptr<platform::Foreground>()> openForeground;
    // Carries the writes of the settings store out on a thread of its own, so that the window
    // never waits for another program that holds the store; null: written through `registry`
    // at once. Outlives the window.
    StoreWriter* storeWriter = nullptr;
    // The speech service that keypad 5 speaks through (platform::MakeSpeechDispatcherSpeech);
    // unset: nothing is said, the key beeps.
    std::function<std::unique_ptr<platform::Speech>()> openSpeech;
};

class TLumetraForm1 final : public QWidget,
                            public EngineHost,
                            private CycleWindow,
                            private keys::CommandWindow {
  public:
    // Creates the controls and runs FormCreate. The window is shown by the caller.
    explicit TLumetraForm1(PlayerPlatform platform, QWidget* parent = nullptr);
    ~TLumetraForm1() override;
    TLumetraForm1(const TLumetraForm1&) = delete;
    TLumetraForm1& operator=(const TLumetraForm1&) = delete;

    // Called once the close path has run completely (the program's event loop then ends).
    void SetClosedHandler(std::function<void()> handler) { onClosed_ = std::move(handler); }

    // ---- Event handlers (the designer's names) -------------------------------------------

    void FormCreate();
    // Matches the window behaviour to CheckBox1: on top and maximised, or a normal window of
    // the design size centred on the screen.
    void CheckBox1Click();
    // Chooses the track of the row clicked (the list's current row).
    void Memo1Click();
    // The hidden test button: plays a chosen file on the device, leaving the engine alone.
    void Button1Click();
    // The control tick.
    void DXTimer1Timer();
    // The close request (WM_ENDSESSION) of another program, of the session (SIGTERM) or of the
    // player itself: runs the close path once no engine work is under way, then answers 0
    // through `reply` (when given).
    void WMEndSession(std::shared_ptr<platform::MessageReply> reply = nullptr);
    // The reload request: reloads the settings when the guard and the command match and the
    // engine exists.
    void WMSettingsChanged(std::uint64_t wParam, std::int64_t lParam);

    // Loads the settings into the engine, and stores them from it (values the store could not
    // give are left as stored).
    bool GetMyReg();
    bool SetMyReg();

    // ---- State ---------------------------------------------------------------------------

    TMainMedi* MainMedi() const { return mainMedi_.get(); }
    PlayerUnit& Unit() { return unit_; }
    ControlCycle& Cycle() { return cycle_; }
    // The keys, and the commands other controls ask for (KeyControl::Request).
    keys::KeyControl& Keys() { return keys_; }
    platform::MediaDevice* MediaPlayer1() const { return mediaPlayer1_.get(); }
    // Set by the power-off command: the close path then switches the machine off.
    bool PowerOffRequested = false;

    // ---- EngineHost ----------------------------------------------------------------------

    void ShowTrackList(const std::vector<std::string>& entries) override;
    void ClearTrackList() override;
    void SetStatus(const std::string& text) override;
    void ProcessPendingMessages() override;

    // ---- Controls ------------------------------------------------------------------------

    QLabel* Label1 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QListView* Memo1 = nullptr;  // the track list: one row per entry of FileList
    QLabel* Panel1 = nullptr;
    QPushButton* Button1 = nullptr;  // hidden, without parent: owned by the window
    QTimer* DXTimer1 = nullptr;

  protected:
    // FormClose: the close path.
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // CycleWindow
    bool AlwaysActive() const override;
    bool HoldsKeyboardFocus() const override;
    bool IsMinimised() const override;
    void ShowMaximisedInFront() override;
    FocusHolder FocusElsewhere() const override;
    // Where the focus is for a key that goes down now: FocusElsewhere, or the box of this window.
    platform::FocusHolder KeyFocus() const;
    // Notes that `holder`, another window, holds the focus now; gives it back.
    FocusHolder Seen(FocusHolder holder) const;
    bool ScreenReaderRuns() const override;
    void ShowMaximisedOnTop() override;

    // keys::CommandWindow (the power-off command)
    void StopTicks() override;
    void RestartTicks() override;
    bool MayPowerOff() override;
    bool SwitchOff() override;
    void RequestPowerOff() override;
    void PostEndSession() override;

    void CreateControls();
    // The control cycle's timer calls the tick.
    void ConnectTicks();
    void PlaceControls();
    // The window of the design size, its frame included, centred on the screen.
    void ShowDesignSize();
    void SetStayOnTop(bool onTop);
    void ShowMaximised();
    // Shows the window without making it the active one (SetForegroundWindow left out).
    void ShowWithoutTakingFocus(const std::function<void()>& show);
    // Keeps the current entry selected and in view in the track list.
    void ShowCurrentEntry();
    void JoinBus();
    void JoinDesktop();
    // Asked to the front by another program or the desktop.
    void ComeToFront();
    void FormClose();
    // Loads the settings into the engine; values the store held but could not give are read
    // again once it can (`start`: the defaults apply meanwhile).
    void LoadSettings(bool start);
    void ReadSettingsLater();
    // Closes the window as soon as no engine work is under way.
    void CloseWhenIdle();
    void AnswerCloseRequests();
    // Runs an event handler; an error escaping it is shown in an error box and ends only it.
    void Guarded(const char* handler, const std::function<void()>& body);

    PlayerPlatform platform_;
    // Where media stopped, kept in the settings store.
    ResumePlaces places_{platform_.registry, platform_.storeWriter};
    // Settings the engine holds that are not what the store holds (it could not give them): never
    // written back, and read again while any is left.
    SettingsMask unread_;
    QTimer* settingsRetry_ = nullptr;
    TrackListModel* trackRows_ = nullptr;
    PlayerUnit unit_;
    std::unique_ptr<platform::DiscDrive> drive_;
    std::unique_ptr<platform::MediaDevice> mediaPlayer1_;
    // The checks of a disc's distributions, off the window thread; outlives the engine.
    BackgroundDistributionChecks distributionChecks_;
    std::unique_ptr<TMainMedi> mainMedi_;
    ControlCycle cycle_;
    std::unique_ptr<platform::Speech> speech_;
    TrackAnnouncer announcer_;
    keys::KeyControl keys_;
    std::unique_ptr<app::BusPresence> bus_;
    // Kept until the window goes: a request of the desktop may be what closes the window.
    std::unique_ptr<DesktopRemote> desktopRemote_;
    std::unique_ptr<platform::DesktopControl> desktop_;
    std::unique_ptr<platform::Foreground> foreground_;
    // The last window other than the player's seen holding the focus, and when.
    mutable FocusHolder lastHolder_ = FocusHolder::Nobody;
    mutable std::chrono::steady_clock::time_point lastHeld_;
    bool lockHeld_ = true;
    bool switchedOff_ = false;  // the system accepted the power-off: the close path asks no more
    bool closing_ = false;
    bool closed_ = false;
    std::vector<std::shared_ptr<platform::MessageReply>> closeReplies_;
    std::function<void()> onClosed_;
};

}  // namespace lumetra::player
