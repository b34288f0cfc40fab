#pragma once
// The settings program's window: the player's settings in their controls, the list of
// the player's keys, and the buttons that install, update or remove the product, start or stop
// the player and open the help page. A thin window: the rules live in settings/logic.

#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Identities.h"
#include "common/Settings.h"
#include "platform/ipc/InstanceLock.h"
#include "platform/ipc/WindowBus.h"
#include "platform/registry/Registry.h"
#include "settings/logic/Installation.h"

class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMouseEvent;
class QPushButton;
class QTreeWidget;

namespace lumetra::app {
class BusPresence;
}

namespace lumetra::settings {

// The three kinds of modal box: error icon and title "Error", information icon and title
// "Information", and a plain box with the program's title.
enum class BoxKind { Error, Information, Plain };

// The maker's web page, opened by the maker label.
inline constexpr std::string_view kMakerAddress = "https://quandrel.example/";

// The platform pieces the window works with: main wires the Linux ones, tests their doubles.
// Everything given by reference must outlive the window.
struct TarvikPlatform {
    // Holds TarvikMutexName for this process (taken by the single-instance start); the window
    // lets it go when it is destroyed. Also asked whether a player runs.
    platform::InstanceLock& lock;
    platform::WindowBus& bus;
    platform::Registry& registry;
    InstallPlaces places;
    InstallCopyFn copy;
    // Starts a program as a separate process without arguments (platform::StartProgram).
    std::function<bool(const std::filesystem::path&)> startProgram;
    // Opens a document or a web address with the desktop's default application and returns at
    // once; whether it opened is told later to the function given, on any thread
    // (platform::OpenDocument).
    std::function<void(std::string_view, std::function<void(bool)>)> openDocument;
    // Shows a modal box and returns once the user closed it; empty: the window's own boxes.
    std::function<void(BoxKind, const std::string&)> showBox;
    // Asks a question with Yes and No (No the default) and returns whether the answer was Yes;
    // empty: the window's own box.
    std::function<bool(const std::string&)> askYesNo;
    // How long Stop, Install and Update wait at most for a running player to close.
    std::chrono::milliseconds closePlayerLimit = kClosePlayerLimit;
};

class TForm1 final : public QWidget, public SettingsCopy {
  public:
    // Creates the controls and runs FormCreate. The window is shown by the caller.
    explicit TForm1(TarvikPlatform platform, QWidget* parent = nullptr);
    // FormDestroy.
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // ---- Event handlers (the designer's names) -------------------------------------------

    void FormCreate();
    void FormDestroy();
    void CheckBox1Click();
    void CheckBox2Click();
    void CheckBox3Click();
    void CheckBox4Click();
    void Button1Click();  // install or remove
    void Button2Click();  // start or stop the player
    void Button3Click();  // Accept
    void Button4Click();  // Cancel
    void Button5Click();  // help
    void Button6Click();  // update
    void Label5Click();   // the maker's web page

    // ---- Published methods ---------------------------------------------------------------

    bool GetMyReg();
    bool SetMyReg();
    bool SetAllButtons();
    bool SetPlayButton();
    bool ClosePlayer();
    bool IsInsall() { return install_.IsInsall(); }
    bool GetSelfFileInfo();

    const Installation& InstallState() const { return install_; }

    // ---- SettingsCopy: the controls of the settings ----------------------------------------

    void PutText(SettingId id, const std::string& value) override;
    void PutBool(SettingId id, bool value) override;
    std::string GetText(SettingId id) const override;
    bool GetBool(SettingId id) const override;

    // ---- Controls ------------------------------------------------------------------------

    QGroupBox* GroupBox1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button6 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLabel* Label2 = nullptr;
    QCheckBox* CheckBox3 = nullptr;
    QLineEdit* Edit3 = nullptr;
    QLabel* Label3 = nullptr;
    QCheckBox* CheckBox4 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QCheckBox* CheckBox11 = nullptr;
    QCheckBox* CheckBox8 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QCheckBox* CheckBox5 = nullptr;
    QCheckBox* CheckBox6 = nullptr;
    QCheckBox* CheckBox9 = nullptr;
    QCheckBox* CheckBox7 = nullptr;
    QCheckBox* CheckBox10 = nullptr;
    QCheckBox* CheckBox12 = nullptr;  // RemovableDrives
    QCheckBox* CheckBox13 = nullptr;  // ResumePlay
    QCheckBox* CheckBox14 = nullptr;  // AnnounceTrack
    QTreeWidget* ListView1 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* Button5 = nullptr;
    QGroupBox* GroupBox5 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label4 = nullptr;

  protected:
    // A close of any kind other than Accept stores nothing, as Cancel.
    void closeEvent(QCloseEvent* event) override;
    // FormMouseMove: the bare window surface takes the maker label's underline away.
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CreateControls();
    void CreateKeyList();
    void SetTabOrder();
    void JoinBus();
    // Sizes designed at 120 dots per inch, for this screen.
    int Scaled(int designPixels) const;
    void Place(QWidget* control, int x, int y, int width, int height) const;
    void ApplyFilterRules();
    void SetFieldInUse(QLineEdit* field, bool inUse);
    // Edit2KeyPress; true when the key is kept out of the field.
    bool Edit2KeyPress(const QKeyEvent& key) const;
    // Edit1Exit, Edit2Exit, Edit3Exit.
    void EditExit(QLineEdit* field);
    void Label5MouseMove();
    // Button2's caption, which is its state; a change under the focus is announced.
    void SetPlayCaption(std::string_view caption);
    bool InstallOrUpdate(bool isUpdate, std::string& message);
    void Box(BoxKind kind, std::string_view text);
    // Opens `document` without waiting; `onVerdict` runs later on the window's thread with whether
    // it opened, unless the window has gone by then.
    void OpenDocument(std::string_view document, std::function<void(bool)> onVerdict);
    // Runs an event handler; an error escaping it is shown in an error box and ends only it.
    // Asks `question` in a box titled "Confirm" with Yes and No, No the default; true for Yes.
    bool Ask(std::string_view question);
    void Guarded(const char* handler, const std::function<void()>& body);
    QLineEdit* FieldOf(SettingId id) const;
    QCheckBox* BoxOf(SettingId id) const;

    TarvikPlatform platform_;
    Installation install_;
    std::unique_ptr<app::BusPresence> presence_;
    bool lockHeld_ = true;
    bool closed_ = false;
    // Verdicts of the opener come from other threads; they reach the window through this, and
    // are dropped once the window has gone.
    struct Mailbox;
    std::shared_ptr<Mailbox> mailbox_;
    // A help page or the maker's page is being opened: a second click waits for that one.
    bool helpOpening_ = false;
    bool makerOpening_ = false;
};

}  // namespace lumetra::settings
