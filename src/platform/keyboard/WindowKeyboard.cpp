#include "platform/keyboard/WindowKeyboard.h"

#include <QApplication>
#include <QKeyEvent>
#include <optional>

#include "platform/keyboard/KeyboardCodes.h"

namespace lumetra::platform {
namespace {

std::optional<VirtualKey> KeypadKey(int key) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return vk::Numpad(key - Qt::Key_0);
    // The same keys with Num Lock off.
    switch (key) {
        case Qt::Key_Insert:
            return vk::Numpad(0);
        case Qt::Key_End:
            return vk::Numpad(1);
        case Qt::Key_Down:
            return vk::Numpad(2);
        case Qt::Key_PageDown:
            return vk::Numpad(3);
        case Qt::Key_Left:
            return vk::Numpad(4);
        case Qt::Key_Clear:
            return vk::Numpad(5);
        case Qt::Key_Right:
            return vk::Numpad(6);
        case Qt::Key_Home:
            return vk::Numpad(7);
        case Qt::Key_Up:
            return vk::Numpad(8);
        case Qt::Key_PageUp:
            return vk::Numpad(9);
        case Qt::Key_Plus:
            return vk::Add;
        case Qt::Key_Minus:
            return vk::Subtract;
        case Qt::Key_Period:
        case Qt::Key_Comma:
        case Qt::Key_Delete:
            return vk::Decimal;
        case Qt::Key_Enter:
            return vk::Return;
        default:
            return std::nullopt;
    }
}

std::optional<VirtualKey> MainKey(int key) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return vk::Digit(key - Qt::Key_0);
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return vk::Letter(static_cast<char>('A' + (key - Qt::Key_A)));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return vk::F(1 + key - Qt::Key_F1);
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return vk::Return;
        case Qt::Key_Shift:
            return vk::Shift;
        case Qt::Key_CapsLock:
            return vk::CapsLock;
        case Qt::Key_Insert:
            return vk::Insert;
        case Qt::Key_Escape:
            return vk::Escape;
        case Qt::Key_Space:
            return vk::Space;
        case Qt::Key_PageUp:
            return vk::PageUp;
        case Qt::Key_PageDown:
            return vk::PageDown;
        case Qt::Key_Left:
            return vk::Left;
        case Qt::Key_Up:
            return vk::Up;
        case Qt::Key_Right:
            return vk::Right;
        case Qt::Key_Down:
            return vk::Down;
        default:
            return std::nullopt;
    }
}

// Qt's key as a virtual key, for window systems that give no scan codes. Letters follow what
// the layout makes of them here: there is nothing else to go by.
std::optional<VirtualKey> VirtualKeyOfQtKey(const QKeyEvent& event) {
    if (event.modifiers() & Qt::KeypadModifier)
        return KeypadKey(event.key());
    return MainKey(event.key());
}

}  // namespace

WindowKeyboardReader::WindowKeyboardReader(QWidget& window)
    : KeyboardReaderBase(window, /*needsForeground=*/false) {
    const QString platform = QGuiApplication::platformName();
    scanCodesAreX11_ = platform == "xcb" || platform.startsWith("wayland");
    qApp->installEventFilter(this);
}

WindowKeyboardReader::~WindowKeyboardReader() {
    StopReading();
}

void WindowKeyboardReader::StopReading() {
    if (qApp != nullptr)
        qApp->removeEventFilter(this);
}

// Sees every delivery of a key event to a widget of the player's window. An event that a widget
// passes on to its parent is delivered again: the second delivery finds the key already down
// (or up) and is dropped.
bool WindowKeyboardReader::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || Window() == nullptr || widget->window() != Window())
        return false;
    if (type == QEvent::WindowDeactivate && widget == Window()) {
        // The window hears no release once it has lost the focus.
        UnpressAll();
        return false;
    }
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    const auto& keyEvent = static_cast<const QKeyEvent&>(*event);
    if (keyEvent.isAutoRepeat())
        return false;
    std::optional<VirtualKey> key;
    std::uint64_t physical = 0;
    if (scanCodesAreX11_ && keyEvent.nativeScanCode() != 0) {
        key = VirtualKeyOfX11Keycode(keyEvent.nativeScanCode());
        physical = PhysicalKey(0, keyEvent.nativeScanCode());
    } else {
        key = VirtualKeyOfQtKey(keyEvent);
        physical = PhysicalKey(1, key.value_or(0));
    }
    if (!key)
        return false;
    if (type == QEvent::KeyPress)
        Press(physical, *key);
    else
        Unpress(physical);
    return false;
}

}  // namespace lumetra::platform
