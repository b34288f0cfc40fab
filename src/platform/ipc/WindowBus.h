#pragma once
// The per-user window bus by which the programs find each other's main windows and signal them:
// a window registers under its class and caption; another program finds it by the same two
// names and sends it a message (and waits for the answer), posts it one (and does not wait), or
// asks it to come to the front, which the window then does itself.
//
// Only programs of the same user reach each other's windows. Messages reach a window only when
// its owner lets it handle what has arrived (RegisteredWindow::HandleReady), from its own event
// loop; Post and BringToFront never run a handler inside the call. (The in-memory double, having
// no second process, runs a sent message's handler inside Send.)

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumetra::platform {

// What Register raises when the window cannot be registered (the bus folder is unusable, the
// names are too long for the bus, a live window of the same class and caption exists already).
class WindowBusError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A window message as the programs exchange them: the message number and its two parameters.
struct WindowMessage {
    std::uint32_t msg = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;

    friend bool operator==(const WindowMessage&, const WindowMessage&) = default;
};

// The answer to one message. A handler may keep it and answer after it has returned (a window
// that must finish something first answers when that is done).
class MessageReply {
  public:
    // A sent message whose reply goes without having been completed gets no answer: its sender
    // sees a failed send at once rather than after its time limit.
    virtual ~MessageReply() = default;

    // Whether a sender waits for this answer: false for a posted message, whose Complete does
    // nothing.
    virtual bool Expected() const = 0;

    // Gives the sender `result` as the message's answer. Only the first call counts; later ones
    // do nothing. Safe to call from any thread, also after the window has been unregistered. A
    // sender that has given up waiting simply never sees it. Never throws.
    virtual void Complete(std::int64_t result) = 0;
};

// What a registered window does with what reaches it. Both run inside HandleReady.
struct WindowHandlers {
    // A sent or posted message. `reply` is never null; for a posted message it expects nothing.
    std::function<void(const WindowMessage& message, std::shared_ptr<MessageReply> reply)>
        onMessage;
    // Another program asks the window to come to the front (SetForegroundWindow).
    std::function<void()> onBringToFront;
};

// A window on the bus. It stays findable until this object is destroyed.
class RegisteredWindow {
  public:
    // Takes the window off the bus. Messages that arrived and were not handled yet are dropped
    // (a sender of one sees a failed send); replies already handed to the handler keep working.
    virtual ~RegisteredWindow() = default;

    // A file descriptor that becomes readable when there is something for HandleReady to do;
    // the owner's event loop watches it (a QSocketNotifier for reading). -1 for a bus that needs
    // no watching (the in-memory double, where the owner calls HandleReady itself).
    virtual int ReadyFd() const = 0;

    // Handles what has arrived, running the handlers for complete messages, and returns without
    // ever waiting for a slow or silent sender. May be re-entered from a handler (a handler that
    // processes pending events) and the handler may destroy this window, in which case the call
    // returns as soon as that handler has. An exception from a handler passes through; the
    // message that raised it is used up.
    virtual void HandleReady() = 0;
};

// A window found on the bus, to address messages to.
struct WindowRef {
    std::string id;
};

class WindowBus {
  public:
    virtual ~WindowBus() = default;

    // Puts a window with `windowClass` and `caption` on the bus; from now on other programs of
    // this user can find it and signal it. The names are any text (blanks, slashes and all).
    // A dead window's leftovers under the same names are replaced. Throws WindowBusError when
    // the window cannot be registered.
    virtual std::unique_ptr<RegisteredWindow> Register(std::string_view windowClass,
                                                       std::string_view caption,
                                                       WindowHandlers handlers) = 0;

    // The window with exactly this class and caption, when one is registered and its program is
    // alive; nothing otherwise (also for what a program that died left behind). A window whose
    // program hangs is still found; a send to it then fails at the time limit. Never throws.
    virtual std::optional<WindowRef> Find(std::string_view windowClass,
                                          std::string_view caption) = 0;

    // Sends `message` and waits for the window's answer, at most the bus's send time limit.
    // Nothing when the window is gone, refuses it, drops the reply or does not answer in time.
    // Never throws.
    virtual std::optional<std::int64_t> Send(const WindowRef& window,
                                             const WindowMessage& message) = 0;

    // Hands `message` to the window without waiting for it to be handled. True when the message
    // was delivered to the window's queue; false when the window is gone. Never throws.
    virtual bool Post(const WindowRef& window, const WindowMessage& message) = 0;

    // Asks the window to come to the front; the window does that itself when it handles the
    // request. True when the request was delivered. Never throws.
    virtual bool BringToFront(const WindowRef& window) = 0;
};

}  // namespace lumetra::platform
