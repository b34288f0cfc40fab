#pragma once
// What a program's main window needs from the Qt event loop beyond Qt itself: being reachable on
// the window bus, and closing through its normal path when the session ends (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT).
// Shared by the player and the settings program.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/ipc/WindowBus.h"

#include <QString>

class QSocketNotifier;
class QWidget;

namespace lumetra::app {

// Our texts are UTF-8 everywhere; Qt's are QString.
inline QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A window on the window bus whose requests the GUI thread's event loop handles: while this
// object lives, other programs find the window by its class and caption, and the handlers run on
// the GUI thread from the event loop (also nested, when a handler processes pending events).
class BusPresence {
  public:
    // Throws platform::WindowBusError when the window cannot be registered.
    BusPresence(platform::WindowBus& bus, std::string_view windowClass, std::string_view caption,
                platform::WindowHandlers handlers);
    // Takes the window off the bus. Safe from inside one of its own handlers.
    ~BusPresence();
    BusPresence(const BusPresence&) = delete;
    BusPresence& operator=(const BusPresence&) = delete;

    // Handles what has arrived now, without waiting for the event loop (a bus without a
    // descriptor to watch, such as the in-memory one of the tests, is served only this way).
    void HandleReady();

  private:
    std::unique_ptr<platform::RegisteredWindow> window_;
    QSocketNotifier* notifier_ = nullptr;  // deleted later: it may be the one emitting now
};

// Brings a window to the front as far as the window system lets a program do that: shown
// (maximised when `maximised`, else restored from minimised), raised and activated.
void BringToFront(QWidget& window, bool maximised);

// Writes to the trace which control takes the keyboard focus (event `focus`, the control's object
// name), for a bug report of someone who works the program's windows without a screen.
void TraceFocusChanges();

// Turns SIGTERM, SIGINT, SIGHUP and SIGQUIT into a call of `onSignal` on the GUI thread, from
// the event loop (a session's log-out sends SIGTERM and then SIGHUP where Windows sends
// WM_ENDSESSION; a terminal that goes away sends SIGHUP). Every signal that arrives while this
// object lives takes that way, also one during the close that an earlier one started, so
// `onSignal` must bear being called again. One object per program; create it after the
// QCoreApplication. The signals' default actions come back when it goes.
class TerminationSignals {
  public:
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

  private:
    std::function<void()> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

// Makes Qt run GLib's default main context (the media device's notifications arrive there): the
// GLib event dispatcher is Qt's default on Linux unless QT_NO_GLIB switches it off. Call before
// the QApplication is made.
void PreferGlibEventLoop();

// After the QApplication is made: whether its event loop runs GLib's default main context.
bool RunsGlibEventLoop();

}  // namespace lumetra::app
