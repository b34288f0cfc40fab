// The keyboard readers: the one table from physical keys to virtual keys, the evdev reader fed
// through pipes, the X11 reader on an Xvfb of its own with keys injected by xdotool (under a
// Russian layout too), the window's own keys off screen, and the choice among the readers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TestSandbox.h"
#include "TraceLog.h"
#include "XvfbServer.h"
#include "platform/desktop/RunTool.h"
#include "platform/keyboard/EvdevKeyboard.h"
#include "platform/keyboard/Keyboard.h"
#include "platform/keyboard/KeyboardCodes.h"
#include "platform/keyboard/KeyboardReaders.h"
#include "platform/keyboard/WindowKeyboard.h"
#include "platform/keyboard/X11Keyboard.h"

namespace lumetra::platform {

// Printed as "Z down" in failures.
void PrintTo(const KeyEvent& event, std::ostream* out) {
    *out << VirtualKeyName(event.key) << (event.down ? " down" : " up");
    if (event.focus != FocusHolder::Nobody)
        *out << " (focus " << static_cast<int>(event.focus) << ")";
}
bool operator==(const KeyEvent& a, const KeyEvent& b) {
    return a.key == b.key && a.down == b.down && a.focus == b.focus;
}

namespace {

namespace fs = std::filesystem;
using Events = std::vector<KeyEvent>;

using vk::Digit;
using vk::Letter;
using vk::Numpad;
KeyEvent Down(VirtualKey key) {
    return {key, true};
}
KeyEvent Up(VirtualKey key) {
    return {key, false};
}

// The trace this test program writes (main sets LUMETRA_TRACE): the events written after the
// mark was made.
class TraceMark {
  public:
    TraceMark() : start_(Text().size()) {}
    std::vector<std::string> Events() const { return test::TraceEvents(Text().substr(start_)); }

  private:
    static std::string Text() {
        const fs::path file = std::getenv("LUMETRA_TRACE");
        return fs::exists(file) ? test::ReadFile(file) : std::string();
    }
    std::size_t start_;
};

// ---- The table -----------------------------------------------------------------------------

TEST(KeyboardCodes, PhysicalKeysGiveTheVirtualKeysOfTheirPlace) {
    struct Case {
        unsigned code;
        std::optional<VirtualKey> key;
    };
    const Case cases[] = {
        // The keypad gives keypad codes (its key codes do not depend on Num Lock).
        {KEY_KP4, Numpad(4)},
        {KEY_KP8, Numpad(8)},
        {KEY_KP1, Numpad(1)},
        {KEY_KP0, Numpad(0)},
        {KEY_KPPLUS, vk::Add},
        {KEY_KPMINUS, vk::Subtract},
        {KEY_KPDOT, vk::Decimal},
        // Both Enters, both Shifts.
        {KEY_ENTER, vk::Return},
        {KEY_KPENTER, vk::Return},
        {KEY_LEFTSHIFT, vk::Shift},
        {KEY_RIGHTSHIFT, vk::Shift},
        // The main keyboard's digits are not the keypad's, and the other way round.
        {KEY_1, Digit(1)},
        {KEY_0, Digit(0)},
        // Letters by their US place; the rest of the player's keys.
        {KEY_Z, Letter('Z')},
        {KEY_X, Letter('X')},
        {KEY_Q, Letter('Q')},
        {KEY_M, Letter('M')},
        {KEY_F8, vk::F(8)},
        {KEY_F12, vk::F(12)},
        {KEY_ESC, vk::Escape},
        {KEY_SPACE, vk::Space},
        {KEY_PAGEUP, vk::PageUp},
        {KEY_PAGEDOWN, vk::PageDown},
        {KEY_LEFT, vk::Left},
        {KEY_RIGHT, vk::Right},
        {KEY_UP, vk::Up},
        {KEY_DOWN, vk::Down},
        // The screen reader's modifiers: read so that what is pressed with them is left to it.
        {KEY_INSERT, vk::Insert},
        {KEY_CAPSLOCK, vk::CapsLock},
        // Look-alikes of bound keys and keys the player never uses are left out.
        {KEY_MINUS, std::nullopt},
        {KEY_EQUAL, std::nullopt},
        {KEY_DELETE, std::nullopt},
        {KEY_HOME, std::nullopt},
        {KEY_KPASTERISK, std::nullopt},
        {KEY_NUMLOCK, std::nullopt},
        {KEY_LEFTCTRL, std::nullopt},
        {KEY_RESERVED, std::nullopt},
        {KEY_MAX, std::nullopt},
        {100000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("evdev code " + std::to_string(c.code));
        EXPECT_EQ(VirtualKeyOfEvdevCode(c.code), c.key);
        EXPECT_EQ(VirtualKeyOfX11Keycode(c.code + 8), c.key);
    }
    EXPECT_EQ(VirtualKeyOfX11Keycode(0), std::nullopt);
    EXPECT_EQ(VirtualKeyOfX11Keycode(7), std::nullopt);
}

TEST(KeyboardCodes, EveryKeyThePlayerBindsHasAPlaceAndEveryMappedKeyAName) {
    std::map<VirtualKey, int> places;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        if (const auto key = VirtualKeyOfEvdevCode(code)) {
            ++places[*key];
            EXPECT_NE(VirtualKeyName(*key).substr(0, 3), "VK_") << "code " << code;
        }
    }
    std::vector<VirtualKey> bound = {
        vk::Up,      vk::Down,     vk::Left,    vk::Right,    Numpad(8),   Numpad(2),   Numpad(4),
        Numpad(6),   vk::Return,   vk::Space,   vk::Shift,    Letter('Z'), Letter('X'), vk::F(8),
        vk::Add,     vk::Subtract, vk::PageUp,  vk::PageDown, Letter('T'), Letter('S'), Letter('E'),
        Letter('A'), Letter('N'),  Letter('C'), Numpad(0),    vk::Decimal, vk::Escape};
    for (int n = 0; n < 10; ++n) bound.push_back(Digit(n));
    for (VirtualKey key : bound)
        EXPECT_GT(places[key], 0) << VirtualKeyName(key) << " cannot be pressed";
    EXPECT_EQ(places[vk::Shift], 2);
    EXPECT_EQ(places[vk::Return], 2);
}

TEST(KeyboardCodes, VirtualKeysHaveShortStableNames) {
    const std::pair<VirtualKey, std::string_view> cases[] = {
        {vk::Right, "Right"},     {Numpad(6), "Numpad6"}, {Letter('Z'), "Z"},
        {vk::F(8), "F8"},         {vk::Shift, "Shift"},   {Digit(5), "5"},
        {vk::Add, "Add"},         {vk::Return, "Return"}, {vk::Escape, "Escape"},
        {vk::Decimal, "Decimal"}, {0x5B, "VK_5B"},        {0, "VK_00"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(VirtualKeyName(key), name);
    EXPECT_EQ(VirtualKeyName(0x12345).substr(0, 3), "VK_");
}

// ---- The evdev reader ----------------------------------------------------------------------

// A keyboard as the kernel would deliver it: a pipe whose read end the reader gets.
class FakeEvdevKeyboard {
  public:
    FakeEvdevKeyboard() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readFd_ = fds[0];
        writeFd_ = fds[1];
    }
    ~FakeEvdevKeyboard() { Unplug(); }

    EvdevKeyboardReader::Device Device() const { return {readFd_, "fake keyboard"}; }
    int ReadFd() const { return readFd_; }

    // One record; `value` 1 press, 0 release, 2 auto-repeat.
    void Send(std::uint16_t type, std::uint16_t code, std::int32_t value) {
        const std::string bytes = Record(type, code, value);
        EXPECT_EQ(write(writeFd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // A key change followed by its report, as a keyboard sends it.
    void Key(std::uint16_t code, std::int32_t value) {
        Send(EV_KEY, code, value);
        Send(EV_SYN, SYN_REPORT, 0);
    }
    void SendBytes(const std::string& bytes) {
        EXPECT_EQ(write(writeFd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    static std::string Record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
        input_event record{};
        record.type = type;
        record.code = code;
        record.value = value;
        return std::string(reinterpret_cast<const char*>(&record), sizeof record);
    }
    // The device goes away: the reader reads the end of its stream.
    void Unplug() {
        if (writeFd_ >= 0)
            close(writeFd_);
        writeFd_ = -1;
    }

  private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

struct Step {
    std::uint16_t code;
    std::int32_t value;  // 1 press, 0 release, 2 repeat; code SYN_DROPPED: the kernel dropped
};

TEST(EvdevKeyboardReader, ReportsPressesAndReleasesOnceEach) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Events expected;
    };
    const Case cases[] = {
        {"a tap between two ticks is both events",
         {{KEY_Z, 1}, {KEY_Z, 0}},
         {Down(Letter('Z')), Up(Letter('Z'))}},
        {"auto-repeat is not reported",
         {{KEY_UP, 1}, {KEY_UP, 2}, {KEY_UP, 2}, {KEY_UP, 2}, {KEY_UP, 0}},
         {Down(vk::Up), Up(vk::Up)}},
        {"a second press without a release is a repeat",
         {{KEY_KP6, 1}, {KEY_KP6, 1}, {KEY_KP6, 0}},
         {Down(Numpad(6)), Up(Numpad(6))}},
        {"Shift stays down while either Shift is held",
         {{KEY_LEFTSHIFT, 1},
          {KEY_RIGHTSHIFT, 1},
          {KEY_LEFTSHIFT, 0},
          {KEY_X, 1},
          {KEY_RIGHTSHIFT, 0},
          {KEY_X, 0}},
         {Down(vk::Shift), Down(Letter('X')), Up(vk::Shift), Up(Letter('X'))}},
        {"both Enters are one Return",
         {{KEY_KPENTER, 1}, {KEY_ENTER, 1}, {KEY_KPENTER, 0}, {KEY_ENTER, 0}},
         {Down(vk::Return), Up(vk::Return)}},
        {"unbound keys and releases of keys never pressed are left out",
         {{KEY_LEFTCTRL, 1}, {KEY_A, 0}, {KEY_NUMLOCK, 1}, {KEY_KP1, 1}, {KEY_LEFTCTRL, 0}},
         {Down(Numpad(1))}},
        {"after dropped events a held key is asked for; one that was lost comes up",
         {{KEY_UP, 1}, {SYN_DROPPED, 0}, {KEY_DOWN, 1}},
         {Down(vk::Up), Up(vk::Up)}},
    };
    QWidget window;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEvdevKeyboard keyboard;
        EvdevKeyboardReader reader({keyboard.Device()}, window);
        for (const Step& step : c.steps) {
            if (step.code == SYN_DROPPED)
                keyboard.Send(EV_SYN, SYN_DROPPED, 0);
            else
                keyboard.Key(step.code, step.value);
        }
        EXPECT_EQ(reader.TakeEvents(), c.expected);
        EXPECT_EQ(reader.TakeEvents(), Events{}) << "events are taken once";
    }
}

TEST(EvdevKeyboardReader, ReadsWhileTheEventLoopRunsAndTracesEachPress) {
    QWidget window;
    FakeEvdevKeyboard keyboard;
    EvdevKeyboardReader reader({keyboard.Device()}, window);
    const TraceMark mark;
    keyboard.Key(KEY_F8, 1);
    keyboard.Key(KEY_F8, 2);
    keyboard.Key(KEY_F8, 0);
    keyboard.Key(KEY_RIGHT, 1);
    int waiting = 1;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting > 0 && std::chrono::steady_clock::now() < limit) {
        QTest::qWait(5);
        ASSERT_EQ(ioctl(keyboard.ReadFd(), FIONREAD, &waiting), 0);
    }
    EXPECT_EQ(waiting, 0) << "the socket notifier did not read the device";
    EXPECT_EQ(mark.Events(), (std::vector<std::string>{"key F8", "key Right"}));
    EXPECT_EQ(reader.TakeEvents(), (Events{Down(vk::F(8)), Up(vk::F(8)), Down(vk::Right)}));
}

TEST(EvdevKeyboardReader, PutsRecordsTogetherThatArriveInPieces) {
    QWidget window;
    FakeEvdevKeyboard keyboard;
    EvdevKeyboardReader reader({keyboard.Device()}, window);
    const std::string record = FakeEvdevKeyboard::Record(EV_KEY, KEY_SPACE, 1);
    keyboard.SendBytes(record.substr(0, 5));
    EXPECT_EQ(reader.TakeEvents(), Events{});
    keyboard.SendBytes(record.substr(5));
    EXPECT_EQ(reader.TakeEvents(), Events{Down(vk::Space)});
}

TEST(EvdevKeyboardReader, AKeyboardThatGoesAwayReleasesItsKeysAndTheOthersGoOn) {
    QWidget window;
    FakeEvdevKeyboard first;
    FakeEvdevKeyboard second;
    EvdevKeyboardReader reader({first.Device(), second.Device()}, window);
    first.Key(KEY_LEFTSHIFT, 1);
    second.Key(KEY_RIGHTSHIFT, 1);
    second.Key(KEY_RIGHT, 1);
    EXPECT_EQ(reader.TakeEvents(), (Events{Down(vk::Shift), Down(vk::Right)}));
    second.Unplug();
    EXPECT_EQ(reader.TakeEvents(), Events{Up(vk::Right)}) << "Shift is still held on the first";
    EXPECT_EQ(reader.DeviceCount(), 1u);
    first.Key(KEY_LEFTSHIFT, 0);
    first.Key(KEY_Z, 1);
    EXPECT_EQ(reader.TakeEvents(), (Events{Up(vk::Shift), Down(Letter('Z'))}));
}

TEST(EvdevKeyboardReader, ForegroundOnlyIgnoresPressesButNeverLosesAReleaseAndReleaseEnds) {
    QWidget window;  // never shown, so never the active window
    FakeEvdevKeyboard keyboard;
    EvdevKeyboardReader reader({keyboard.Device()}, window);
    EXPECT_TRUE(reader.SeesBackground());
    keyboard.Key(KEY_UP, 1);
    EXPECT_EQ(reader.TakeEvents(), Events{Down(vk::Up)});
    reader.SetBackground(false);
    keyboard.Key(KEY_Z, 1);
    keyboard.Key(KEY_UP, 0);
    keyboard.Key(KEY_Z, 0);
    EXPECT_EQ(reader.TakeEvents(), Events{Up(vk::Up)});
    reader.SetBackground(true);
    keyboard.Key(KEY_Z, 1);
    reader.Release();  // closes the device: nothing more is read, nothing pending is reported
    EXPECT_EQ(reader.TakeEvents(), Events{});
    EXPECT_EQ(reader.DeviceCount(), 0u);
}

TEST(EvdevKeyboardReader, EachEventSaysWhereTheFocusWasWhenItWasRead) {
    QWidget window;
    FakeEvdevKeyboard keyboard;
    EvdevKeyboardReader reader({keyboard.Device()}, window);
    FocusHolder focus = FocusHolder::OwnWindow;
    reader.SetFocusProbe([&] { return focus; });
    keyboard.Key(KEY_ESC, 1);
    EXPECT_EQ(reader.TakeEvents(), (Events{KeyEvent{vk::Escape, true, FocusHolder::OwnWindow}}));
    focus = FocusHolder::OtherProgram;
    keyboard.Key(KEY_ESC, 0);
    keyboard.Key(KEY_KP6, 1);
    EXPECT_EQ(reader.TakeEvents(), (Events{KeyEvent{vk::Escape, false, FocusHolder::OtherProgram},
                                           KeyEvent{Numpad(6), true, FocusHolder::OtherProgram}}));
}

TEST(EvdevKeyboardReader, KeysAlreadyDownWhenItOpensCountAsPressedFromTheStart) {
    QWidget window;
    FakeEvdevKeyboard first;
    FakeEvdevKeyboard second;
    EvdevKeyboardReader::Device held = first.Device();
    held.down = {KEY_RIGHT, KEY_LEFTCTRL, KEY_LEFTSHIFT};  // Ctrl is not one of the player's keys
    EvdevKeyboardReader::Device alsoShift = second.Device();
    alsoShift.down = {KEY_RIGHTSHIFT};
    EvdevKeyboardReader reader({held, alsoShift}, window);
    EXPECT_EQ(reader.TakeEvents(), (Events{Down(vk::Right), Down(vk::Shift)}));

    // Their releases come as for any key; Shift stays down while the other keyboard holds it.
    first.Key(KEY_RIGHT, 2);
    first.Key(KEY_RIGHT, 0);
    first.Key(KEY_LEFTSHIFT, 0);
    EXPECT_EQ(reader.TakeEvents(), Events{Up(vk::Right)});
    second.Key(KEY_RIGHTSHIFT, 0);
    EXPECT_EQ(reader.TakeEvents(), Events{Up(vk::Shift)});
}

TEST(EvdevKeyboardReader, OpenFindsNoKeyboardInAFolderWithoutOne) {
    QWidget window;
    test::TempDir folder;
    std::string whyNot;
    EXPECT_EQ(EvdevKeyboardReader::Open(window, whyNot, folder.path()), nullptr);
    EXPECT_EQ(whyNot, "no keyboard in " + folder.path().string());
    test::WriteFile(folder / "event0", "not a device");
    whyNot.clear();
    EXPECT_EQ(EvdevKeyboardReader::Open(window, whyNot, folder.path()), nullptr);
    EXPECT_EQ(whyNot, "no keyboard in " + folder.path().string());
}

// ---- The X11 reader ------------------------------------------------------------------------

class X11KeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb_.Display().empty()) << "Xvfb did not start";
        display_.emplace("DISPLAY", xvfb_.Display());
    }

    static void Run(const std::vector<std::string>& argv) {
        const ToolRun run = RunTool(argv, std::chrono::seconds(30));
        ASSERT_TRUE(run.Succeeded()) << argv[0] << ": " << run.startError << run.output;
    }

    // Runs the event loop until the reader has reported `count` events, at most 20 s.
    static Events Collect(KeyboardReader& reader, std::size_t count) {
        Events events;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (events.size() < count && std::chrono::steady_clock::now() < limit) {
            QTest::qWait(5);
            for (const KeyEvent& event : reader.TakeEvents()) events.push_back(event);
        }
        return events;
    }

    struct Injected {
        const char* keysym;  // what xdotool types
        VirtualKey key;      // what the player must see
    };

    // Types each key once and expects its press and its release.
    static void TypeAndExpect(KeyboardReader& reader, std::initializer_list<Injected> keys) {
        for (const Injected& injected : keys) {
            SCOPED_TRACE(injected.keysym);
            Run({"xdotool", "key", injected.keysym});
            EXPECT_EQ(Collect(reader, 2), (Events{Down(injected.key), Up(injected.key)}));
        }
    }

    test::XvfbServer xvfb_;
    std::optional<test::ScopedEnv> display_;
    QWidget window_;  // off screen: another program has the focus on the X display
};

TEST_F(X11KeyboardTest, ReadsKeysByPlaceInTheBackground) {
    std::string whyNot;
    auto reader = X11KeyboardReader::Open(window_, whyNot);
    ASSERT_NE(reader, nullptr) << whyNot;
    EXPECT_TRUE(reader->SeesBackground());
    const TraceMark mark;
    TypeAndExpect(*reader, {
                               {"z", Letter('Z')},
                               {"Right", vk::Right},
                               {"KP_Add", vk::Add},
                               {"KP_4", Numpad(4)},
                               {"KP_Left", Numpad(4)},  // the same key with Num Lock off
                               {"KP_Enter", vk::Return},
                               {"Shift_R", vk::Shift},
                               {"1", Digit(1)},
                               {"KP_End", Numpad(1)},
                               {"Escape", vk::Escape},
                               {"F8", vk::F(8)},
                               {"KP_Delete", vk::Decimal},
                           });
    EXPECT_EQ(mark.Events().front(), "key Z");

    // Foreground only: the player's window is not active, so presses are not for the player;
    // the release of a key pressed before still is.
    Run({"xdotool", "keydown", "Shift_L"});
    EXPECT_EQ(Collect(*reader, 1), Events{Down(vk::Shift)});
    reader->SetBackground(false);
    Run({"xdotool", "key", "x", "keyup", "Shift_L"});
    // X comes before the release, so it would be in what is collected up to it.
    EXPECT_EQ(Collect(*reader, 1), Events{Up(vk::Shift)});
}

TEST_F(X11KeyboardTest, KeysAlreadyDownWhenItOpensCountAsPressedFromTheStart) {
    Run({"xdotool", "keydown", "Right", "keydown", "Shift_L", "keydown", "Control_L"});
    std::string whyNot;
    auto reader = X11KeyboardReader::Open(window_, whyNot);
    ASSERT_NE(reader, nullptr) << whyNot;
    Events first = reader->TakeEvents();
    std::sort(first.begin(), first.end(),
              [](const KeyEvent& a, const KeyEvent& b) { return a.key < b.key; });
    EXPECT_EQ(first, (Events{Down(vk::Shift), Down(vk::Right)})) << "Ctrl is not the player's";

    // Their releases come from the keyboard device, which the keymap did not name.
    Run({"xdotool", "keyup", "Right"});
    EXPECT_EQ(Collect(*reader, 1), Events{Up(vk::Right)});
    Run({"xdotool", "keyup", "Shift_L", "keyup", "Control_L", "key", "z"});
    EXPECT_EQ(Collect(*reader, 3), (Events{Up(vk::Shift), Down(Letter('Z')), Up(Letter('Z'))}));
}

TEST_F(X11KeyboardTest, ARussianLayoutChangesNothing) {
    Run({"setxkbmap", "-display", xvfb_.Display(), "ru"});
    std::string whyNot;
    auto reader = X11KeyboardReader::Open(window_, whyNot);
    ASSERT_NE(reader, nullptr) << whyNot;
    TypeAndExpect(*reader, {
                               {"Cyrillic_ya", Letter('Z')},   // я sits where Z is
                               {"Cyrillic_che", Letter('X')},  // ч where X is
                               {"Cyrillic_es", Letter('C')},   // с where C is
                           });
    // Shift with the key at Z's place, as the beeps switch is pressed.
    Run({"xdotool", "keydown", "Shift_L", "keydown", "Cyrillic_ya", "keyup", "Cyrillic_ya", "keyup",
         "Shift_L"});
    EXPECT_EQ(Collect(*reader, 4),
              (Events{Down(vk::Shift), Down(Letter('Z')), Up(Letter('Z')), Up(vk::Shift)}));
}

TEST_F(X11KeyboardTest, ADisplayThatGoesAwayEndsTheReadingButNotTheProgram) {
    std::string whyNot;
    auto reader = X11KeyboardReader::Open(window_, whyNot);
    ASSERT_NE(reader, nullptr) << whyNot;
    Run({"xdotool", "keydown", "Up"});
    EXPECT_EQ(Collect(*reader, 1), Events{Down(vk::Up)});
    const TraceMark mark;
    xvfb_.Stop();
    EXPECT_EQ(Collect(*reader, 1), Events{Up(vk::Up)}) << "no key may stay down for the player";
    EXPECT_EQ(mark.Events(),
              std::vector<std::string>{"keyboard lost the X display: no more keys are read"});
    EXPECT_EQ(reader->TakeEvents(), Events{});
}

TEST(X11KeyboardReader, WithoutADisplayItSaysWhy) {
    QWidget window;
    std::string whyNot;
    {
        test::ScopedEnv noDisplay("DISPLAY", nullptr);
        EXPECT_EQ(X11KeyboardReader::Open(window, whyNot), nullptr);
        EXPECT_EQ(whyNot, "no X display (DISPLAY is not set)");
    }
}

// ---- The window's own keys -----------------------------------------------------------------

TEST(WindowKeyboardReader, ReadsTheWindowsKeysByPlaceWhateverNumLockSays) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(field);
    window.show();
    WindowKeyboardReader reader(window);
    EXPECT_FALSE(reader.SeesBackground());
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<VirtualKey> expected;
    };
    const Case cases[] = {
        {Qt::Key_4, Qt::KeypadModifier, Numpad(4)},
        {Qt::Key_Left, Qt::KeypadModifier, Numpad(4)},  // Num Lock off
        {Qt::Key_Left, Qt::NoModifier, vk::Left},
        {Qt::Key_Insert, Qt::KeypadModifier, Numpad(0)},
        {Qt::Key_Delete, Qt::KeypadModifier, vk::Decimal},
        {Qt::Key_Plus, Qt::KeypadModifier, vk::Add},
        {Qt::Key_Minus, Qt::KeypadModifier, vk::Subtract},
        {Qt::Key_Enter, Qt::KeypadModifier, vk::Return},
        {Qt::Key_Return, Qt::NoModifier, vk::Return},
        {Qt::Key_4, Qt::NoModifier, Digit(4)},
        {Qt::Key_Z, Qt::NoModifier, Letter('Z')},
        {Qt::Key_F8, Qt::NoModifier, vk::F(8)},
        {Qt::Key_Plus, Qt::NoModifier, std::nullopt},  // the main keyboard's + is not keypad +
        {Qt::Key_Control, Qt::NoModifier, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QTest::toString(c.key));
        // To the window and to the focused field (passed on to the window when not taken).
        for (QWidget* target : {&window, static_cast<QWidget*>(field)}) {
            QTest::keyClick(target, c.key, c.modifiers);
            const Events expected =
                c.expected ? Events{Down(*c.expected), Up(*c.expected)} : Events{};
            EXPECT_EQ(reader.TakeEvents(), expected);
        }
    }
}

TEST(WindowKeyboardReader, DropsRepeatsAndReleasesHeldKeysWhenTheWindowLosesTheFocus) {
    QWidget window;
    window.show();
    WindowKeyboardReader reader(window);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(&window, &press);
    QApplication::sendEvent(&window, &repeat);
    QApplication::sendEvent(&window, &repeat);
    EXPECT_EQ(reader.TakeEvents(), Events{Down(vk::Up)});
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&window, &deactivate);
    EXPECT_EQ(reader.TakeEvents(), Events{Up(vk::Up)});
    // A window elsewhere is none of the reader's business.
    QWidget other;
    QTest::keyClick(&other, Qt::Key_Z);
    EXPECT_EQ(reader.TakeEvents(), Events{});
    reader.Release();
    QTest::keyClick(&window, Qt::Key_Z);
    EXPECT_EQ(reader.TakeEvents(), Events{});
}

// ---- The choice ----------------------------------------------------------------------------

TEST(OpenKeyboardReader, TakesX11WhereItSeesTheBackgroundAndSaysWhyWhenItFallsBack) {
    QWidget window;
    test::XvfbServer xvfb;
    ASSERT_FALSE(xvfb.Display().empty());
    const bool evdevReadable = [&] {
        std::string whyNot;
        return EvdevKeyboardReader::Open(window, whyNot) != nullptr;
    }();
    struct Case {
        const char* what;
        bool display;
        const char* sessionType;
        std::string_view kind;
        std::string_view traced;  // the start of the trace line
    };
    const Case cases[] = {
        {"an X desktop", true, "x11", "x11", "keyboard x11"},
        {"no display at all", false, nullptr, "window",
         "keyboard window: no X display (DISPLAY is not set); no "},
        // Through XWayland X sees keys only while an X window has the focus, and the player's
        // window is none (here off screen; on a desktop a Wayland window).
        {"a Wayland desktop", true, "wayland", "window",
         "keyboard window: a Wayland window sees no X keys; no "},
    };
    test::ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind == "window" && evdevReadable)
            continue;  // this machine lets the tests read a keyboard: evdev wins
        test::ScopedEnv display("DISPLAY", c.display ? xvfb.Display().c_str() : nullptr);
        test::ScopedEnv sessionType("XDG_SESSION_TYPE", c.sessionType);
        const TraceMark mark;
        const auto reader = OpenKeyboardReader(window);
        EXPECT_EQ(reader->Kind(), c.kind);
        const std::vector<std::string> events = mark.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().substr(0, c.traced.size()), c.traced);
        if (c.kind == "window") {
            EXPECT_NE(events.back().find("/dev/input"), std::string::npos) << events.back();
        }
    }
}

}  // namespace
}  // namespace lumetra::platform

int main(int argc, char** argv) {
    // One trace for the whole program, in the sandbox, read by TraceMark.
    setenv("LUMETRA_TRACE", (lumetra::test::SandboxRoot() / "trace.log").c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
