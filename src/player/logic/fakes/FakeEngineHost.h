#pragma once
// The engine's view of the main window, for tests: it keeps the track list it was shown and the
// status line, and its ProcessPendingMessages delivers the queued notifications of a fake device,
// as the window's event loop delivers the real device's. A test can also have a handler run
// inside a chosen pump (a settings reload, a track click, a disc release, a close), as the
// window's handlers run nested inside engine work.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/media/FakeMediaDevice.h"
#include "player/logic/EngineHost.h"

namespace lumetra::player {

class FakeEngineHost final : public EngineHost {
  public:
    explicit FakeEngineHost(platform::FakeMediaDevice* device = nullptr) : device_(device) {}
    void SetDevice(platform::FakeMediaDevice* device) { device_ = device; }

    // Runs `handler` inside the pump that comes after `pumpsBefore` further pumps, once the
    // device's notifications of that pump have been delivered.
    void RunInPump(std::function<void()> handler, int pumpsBefore = 0) {
        nested_.push_back(Nested{pumps + pumpsBefore + 1, std::move(handler)});
    }
    bool NestedPending() const { return !nested_.empty(); }

    // The rows shown now: the entries the list was last shown with, as they read now.
    std::vector<std::string> TrackList() const {
        return list_ == nullptr ? std::vector<std::string>{} : *list_;
    }
    const std::vector<std::string>* shownList() const { return list_; }

    std::size_t rows = 0;  // rows of the list when it was last shown
    int listsShown = 0;
    int listsCleared = 0;
    std::string status;
    std::vector<std::string> statuses;  // every status written, in order
    int pumps = 0;

    void ShowTrackList(const std::vector<std::string>& entries) override {
        list_ = &entries;
        rows = entries.size();
        ++listsShown;
    }
    void ClearTrackList() override {
        list_ = nullptr;
        rows = 0;
        ++listsCleared;
    }
    void SetStatus(const std::string& text) override {
        status = text;
        statuses.push_back(text);
    }
    void ProcessPendingMessages() override {
        const int pump = ++pumps;
        if (device_ != nullptr)
            device_->DeliverNotifications();
        std::vector<std::function<void()>> due;
        for (auto it = nested_.begin(); it != nested_.end();) {
            if (it->pump == pump) {
                due.push_back(std::move(it->handler));
                it = nested_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& handler : due) handler();
    }

  private:
    struct Nested {
        int pump = 0;
        std::function<void()> handler;
    };

    platform::FakeMediaDevice* device_;
    const std::vector<std::string>* list_ = nullptr;
    std::deque<Nested> nested_;
};

}  // namespace lumetra::player
