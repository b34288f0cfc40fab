#include "platform/ipc/FakeWindowBus.h"

#include <deque>

namespace lumetra::platform {
namespace {

std::string IdOf(std::string_view windowClass, std::string_view caption) {
    // The unit separator cannot be confused with anything a test puts into a name.
    return std::string(windowClass) + '\x1f' + std::string(caption);
}

class FakeReply final : public MessageReply {
  public:
    explicit FakeReply(bool expected) : expected_(expected) {}
    bool Expected() const override { return expected_; }
    void Complete(std::int64_t result) override {
        if (expected_ && !result_)
            result_ = result;
    }
    const std::optional<std::int64_t>& Result() const { return result_; }

  private:
    const bool expected_;
    std::optional<std::int64_t> result_;
};

}  // namespace

struct FakeWindowBus::Window {
    std::string windowClass;
    std::string caption;
    WindowHandlers handlers;
    std::deque<Delivery> queue;  // posted messages and front requests not yet handled
};

class FakeWindowBus::Registration final : public RegisteredWindow {
  public:
    Registration(std::shared_ptr<State> state, std::string id, std::shared_ptr<Window> window)
        : state_(std::move(state)), id_(std::move(id)), window_(std::move(window)) {}

    ~Registration() override {
        *alive_ = false;
        state_->windows.erase(id_);
    }

    int ReadyFd() const override { return -1; }

    void HandleReady() override {
        const std::shared_ptr<bool> alive = alive_;
        const std::shared_ptr<Window> window = window_;
        while (*alive && !window->queue.empty()) {
            const Delivery next = window->queue.front();
            window->queue.pop_front();
            if (next.kind == Kind::BringToFront) {
                if (window->handlers.onBringToFront)
                    window->handlers.onBringToFront();
            } else if (window->handlers.onMessage) {
                window->handlers.onMessage(next.message, std::make_shared<FakeReply>(false));
            }
        }
    }

  private:
    std::shared_ptr<State> state_;
    std::string id_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

FakeWindowBus::FakeWindowBus() : state_(std::make_shared<State>()) {}

std::unique_ptr<RegisteredWindow> FakeWindowBus::Register(std::string_view windowClass,
                                                          std::string_view caption,
                                                          WindowHandlers handlers) {
    const std::string id = IdOf(windowClass, caption);
    if (state_->windows.contains(id)) {
        throw WindowBusError("a window of this class and caption is registered already");
    }
    auto window = std::make_shared<Window>(
        Window{std::string(windowClass), std::string(caption), std::move(handlers), {}});
    state_->windows.emplace(id, window);
    return std::make_unique<Registration>(state_, id, std::move(window));
}

std::optional<WindowRef> FakeWindowBus::Find(std::string_view windowClass,
                                             std::string_view caption) {
    const std::string id = IdOf(windowClass, caption);
    if (!state_->windows.contains(id))
        return std::nullopt;
    return WindowRef{id};
}

std::shared_ptr<FakeWindowBus::Window> FakeWindowBus::Lookup(const WindowRef& window) const {
    const auto found = state_->windows.find(window.id);
    return found == state_->windows.end() ? nullptr : found->second;
}

std::optional<std::int64_t> FakeWindowBus::Send(const WindowRef& ref,
                                                const WindowMessage& message) {
    const std::shared_ptr<Window> window = Lookup(ref);
    if (!window)
        return std::nullopt;
    state_->log.push_back({Kind::Send, window->windowClass, window->caption, message});
    if (!window->handlers.onMessage)
        return std::nullopt;
    const auto reply = std::make_shared<FakeReply>(true);
    window->handlers.onMessage(message, reply);
    return reply->Result();
}

bool FakeWindowBus::Post(const WindowRef& ref, const WindowMessage& message) {
    const std::shared_ptr<Window> window = Lookup(ref);
    if (!window)
        return false;
    Delivery delivery{Kind::Post, window->windowClass, window->caption, message};
    state_->log.push_back(delivery);
    window->queue.push_back(std::move(delivery));
    return true;
}

bool FakeWindowBus::BringToFront(const WindowRef& ref) {
    const std::shared_ptr<Window> window = Lookup(ref);
    if (!window)
        return false;
    Delivery delivery{Kind::BringToFront, window->windowClass, window->caption, {}};
    state_->log.push_back(delivery);
    window->queue.push_back(std::move(delivery));
    return true;
}

const std::vector<FakeWindowBus::Delivery>& FakeWindowBus::Log() const {
    return state_->log;
}

}  // namespace lumetra::platform
