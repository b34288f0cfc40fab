#pragma once
// The engine's view of the main window, for tests: it keeps the track list and the status line,
// and its ProcessPendingMessages delivers the queued notifications of a fake device, as the
// window's event loop delivers the real device's.

#include <functional>
#include <string>
#include <vector>

#include "platform/fakes/FakeMediaDevice.h"
#include "player/logic/EngineHost.h"

namespace lumetra::player {

class FakeEngineHost final : public EngineHost {
  public:
    explicit FakeEngineHost(platform::FakeMediaDevice* device = nullptr) : device_(device) {}
    void SetDevice(platform::FakeMediaDevice* device) { device_ = device; }

    std::vector<std::string> trackList;
    int listsShown = 0;
    int listsCleared = 0;
    std::string status;
    std::vector<std::string> statuses;  // every status written, in order
    int pumps = 0;

    void ShowTrackList(const std::vector<std::string>& entries) override {
        trackList = entries;
        ++listsShown;
    }
    void ClearTrackList() override {
        trackList.clear();
        ++listsCleared;
    }
    void SetStatus(const std::string& text) override {
        status = text;
        statuses.push_back(text);
    }
    void ProcessPendingMessages() override {
        ++pumps;
        if (device_ != nullptr)
            device_->DeliverNotifications();
    }

  private:
    platform::FakeMediaDevice* device_;
};

}  // namespace lumetra::player
