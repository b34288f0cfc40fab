#pragma once
// What the three Linux keyboard readers share: the physical keys each holds down, so that
// auto-repeat and a second delivery of the same press are dropped; the events collected until the
// next TakeEvents; the foreground-only rule; the "key <name>" trace; and the close.
//
// A physical key is named by the reader (a device and its code); several physical keys may give
// the same virtual key (both Shifts, both Enters, the same key on two keyboards). The virtual key
// goes down with the first of them and comes up only with the last, so the player never sees
// Shift released while the other Shift is still held.
//
// The foreground-only rule filters presses only: a key pressed while another program is active
// is not reported, and neither is its release; a key that was reported down is always reported
// up again, wherever the focus has gone meanwhile, so no key ever stays down for the player.

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/keyboard/Keyboard.h"

namespace lumetra::platform {

class KeyboardReaderBase : public KeyboardReader {
  public:
    // `window` is the player's window: in foreground-only mode keys count only while it is the
    // active window. `needsForeground` is false for a reader whose keys come from that window
    // itself. A reader starts in background mode.
    KeyboardReaderBase(QWidget& window, bool needsForeground);

    void SetBackground(bool background) override { background_ = background; }
    void SetFocusProbe(std::function<FocusHolder()> probe) override { probe_ = std::move(probe); }
    std::vector<KeyEvent> TakeEvents() final;
    void Release() final;

  protected:
    // A watch on a readable fd that may end inside its own signal (a device that went away is
    // noticed there): it is switched off at once and deleted later.
    struct LaterDeleter {
        void operator()(QSocketNotifier* notifier) const;
    };
    using SocketWatch = std::unique_ptr<QSocketNotifier, LaterDeleter>;
    static SocketWatch WatchSocket(int fd, std::function<void()> onReadable);

    // A reader's name for one physical key: its source (device) and its code there.
    static std::uint64_t PhysicalKey(std::uint32_t source, std::uint32_t code) {
        return (std::uint64_t{source} << 32) | code;
    }

    // The physical key went down (`key` is what it means to the player) or up. A press of a key
    // already down (a repeat) is dropped, as is a release of a key that is not down.
    void Press(std::uint64_t physical, VirtualKey key);
    void Unpress(std::uint64_t physical);
    // Every key of `source` goes up (its device went away or stopped telling us).
    void UnpressSource(std::uint32_t source);
    // Every key goes up (the reader lost sight of the keyboard, e.g. its window lost the focus).
    void UnpressAll();
    bool Held(std::uint64_t physical) const { return held_.count(physical) != 0; }

    // Reads what the reader's sources have ready now, without waiting; called by TakeEvents so a
    // tick sees everything that happened before it, and by the reader's own notifiers.
    virtual void ReadPending() = 0;
    // Stops reading for good (Release): closes devices and connections.
    virtual void StopReading() = 0;
    bool Released() const { return released_; }
    QWidget* Window() const { return window_; }

  private:
    bool Reporting() const;
    FocusHolder FocusNow() const { return probe_ ? probe_() : FocusHolder::Nobody; }

    QPointer<QWidget> window_;
    bool background_ = true;
    bool needsForeground_;
    bool released_ = false;
    std::set<std::uint64_t> held_;                  // every physical key down
    std::map<std::uint64_t, VirtualKey> reported_;  // those whose press was reported
    std::map<VirtualKey, int> reportedCount_;       // reported keys down per virtual key
    std::vector<KeyEvent> events_;
    std::function<FocusHolder()> probe_;
};

}  // namespace lumetra::platform
