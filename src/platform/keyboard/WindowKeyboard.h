#pragma once
// The window keyboard reader, for when neither X11 raw events nor /dev/input can be read: the key
// events of the player's own window, so keys count only while it has the focus. Keys are told
// apart by the native scan code where the window system gives an X key code (xcb, Wayland), and
// by Qt's key and its keypad flag elsewhere (offscreen, for instance). The window goes on
// handling its keys as before: the reader only looks.

#include <QObject>
#include <string_view>

#include "platform/keyboard/KeyboardReaderBase.h"

namespace lumetra::platform {

class WindowKeyboardReader final : public QObject, public KeyboardReaderBase {
  public:
    explicit WindowKeyboardReader(QWidget& window);
    ~WindowKeyboardReader() override;

    std::string_view Kind() const override { return "window"; }
    bool SeesBackground() const override { return false; }
    void SetBackground(bool) override {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void ReadPending() override {}
    void StopReading() override;

    bool scanCodesAreX11_;  // the window system's scan codes are X key codes
};

}  // namespace lumetra::platform
