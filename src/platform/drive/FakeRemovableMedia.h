#pragma once
// Removable media for tests: what is present is whatever the test sets; mount requests are
// recorded, and mount a medium only when the test says they should.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/drive/RemovableMedia.h"

namespace lumetra::platform {

class FakeRemovableMedia final : public RemovableMedia {
  public:
    std::vector<RemovableMedium> media;    // present, in the order they arrived
    std::string unavailable;               // what Unavailable() says
    int starts = 0;                        // calls of Start()
    std::vector<std::string> mountsAsked;  // ids, in the order Mount() was called
    // A medium named here is mounted on this folder as soon as Mount() asks for it; one not
    // named here stays unmounted, and with failMounts set its mount fails.
    std::map<std::string, std::filesystem::path> mountTargets;
    bool failMounts = false;

    void Add(RemovableMedium medium) { media.push_back(std::move(medium)); }
    void Remove(const std::string& id) {
        std::erase_if(media, [&](const RemovableMedium& m) { return m.id == id; });
    }

    void Start() override { ++starts; }
    std::vector<RemovableMedium> Present() const override { return media; }
    void Mount(const std::string& id) override {
        mountsAsked.push_back(id);
        for (RemovableMedium& medium : media) {
            if (medium.id != id || !medium.mountPoint.empty())
                continue;
            if (const auto target = mountTargets.find(id); target != mountTargets.end())
                medium.mountPoint = target->second;
            else if (failMounts)
                medium.mountFailed = true;
        }
    }
    std::string Unavailable() const override { return unavailable; }
};

}  // namespace lumetra::platform
