#pragma once
// A window bus in memory, for tests of the logic: windows registered on it can be found, sent,
// posted and asked to the front like real ones, and the bus keeps a log of every request it
// delivered.
//
// It differs from a real bus in one point, since it has no second process to wait for: a sent
// message runs the window's handler inside Send, and the answer is what the handler gave before
// it returned; a handler that keeps its reply to answer later leaves the send unanswered, as a
// hung window would. Posted messages and requests to come to the front wait in the window's
// queue until its HandleReady, as on a real bus.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/WindowBus.h"

namespace lumetra::platform {

class FakeWindowBus final : public WindowBus {
  public:
    enum class Kind { Send, Post, BringToFront };

    // One request the bus delivered to a window.
    struct Delivery {
        Kind kind;
        std::string windowClass;
        std::string caption;
        WindowMessage message;  // empty for BringToFront
    };

    FakeWindowBus();

    // A second live window of the same class and caption throws WindowBusError.
    std::unique_ptr<RegisteredWindow> Register(std::string_view windowClass,
                                               std::string_view caption,
                                               WindowHandlers handlers) override;
    std::optional<WindowRef> Find(std::string_view windowClass, std::string_view caption) override;
    std::optional<std::int64_t> Send(const WindowRef& window,
                                     const WindowMessage& message) override;
    bool Post(const WindowRef& window, const WindowMessage& message) override;
    bool BringToFront(const WindowRef& window) override;

    // Every request delivered so far, oldest first.
    const std::vector<Delivery>& Log() const;

  private:
    struct Window;
    struct State {
        std::map<std::string, std::shared_ptr<Window>> windows;  // by WindowRef id
        std::vector<Delivery> log;
    };
    class Registration;

    std::shared_ptr<Window> Lookup(const WindowRef& window) const;

    std::shared_ptr<State> state_;
};

}  // namespace lumetra::platform
