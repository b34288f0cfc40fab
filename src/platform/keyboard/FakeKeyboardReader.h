#pragma once
// A keyboard reader for tests: the test presses and releases keys, the keyboard step takes them
// as a real reader would hand them over.

#include <string_view>
#include <utility>
#include <vector>

#include "platform/keyboard/Keyboard.h"

namespace lumetra::platform {

class FakeKeyboardReader final : public KeyboardReader {
  public:
    void Press(VirtualKey key) { events_.push_back({key, true, focus}); }
    void Lift(VirtualKey key) { events_.push_back({key, false, focus}); }
    // Pressed and released before the next tick.
    void Tap(VirtualKey key) {
        Press(key);
        Lift(key);
    }

    bool background = true;
    bool released = false;
    // Where the focus is for the keys pressed from now on (the probe, when one is set, is not
    // asked: the test says it).
    FocusHolder focus = FocusHolder::Nobody;

    std::string_view Kind() const override { return "fake"; }
    bool SeesBackground() const override { return true; }
    void SetBackground(bool value) override { background = value; }
    void SetFocusProbe(std::function<FocusHolder()> probe) override {
        this->probe = std::move(probe);
    }
    std::function<FocusHolder()> probe;
    std::vector<KeyEvent> TakeEvents() override {
        if (released)
            return {};
        return std::exchange(events_, {});
    }
    void Release() override { released = true; }

  private:
    std::vector<KeyEvent> events_;
};

}  // namespace lumetra::platform
