#pragma once
// Removable media: USB sticks and memory cards whose file system the player may play, as the
// desktop's disk service reports them. The player plays them as discs (CombinedDrive); this is
// the source it asks, a watcher that never blocks its caller.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::platform {

enum class MediumKind {
    UsbStick,    // a drive on the USB bus
    MemoryCard,  // an SD/MMC card, in a card slot or a card reader
    Removable,   // another removable drive (FireWire, Thunderbolt, ...)
};

// The word traces use for a kind ("stick", "card", "removable").
std::string_view MediumKindName(MediumKind kind);

struct RemovableMedium {
    // Stable while the medium stays present, and never shared with another medium present at
    // the same time.
    std::string id;
    MediumKind kind = MediumKind::Removable;
    std::string label;       // the file system's label; may be empty
    std::string fileSystem;  // the file system's type as the service names it ("vfat")
    // Where its files are; empty while it is not mounted.
    std::filesystem::path mountPoint;
    // Not mounted, and the last mount asked for failed: Mount() is not tried again before its
    // pause has passed.
    bool mountFailed = false;
};

class RemovableMedia {
  public:
    virtual ~RemovableMedia() = default;

    // Starts watching (the first call only; later calls do nothing). Never blocks: what the
    // service says arrives later, and Present() shows it.
    virtual void Start() = 0;

    // The media present now that carry a file system the player may read, in the order they
    // arrived, the earliest first. A medium that was mounted and is unmounted again counts as
    // gone until it is mounted again or taken out and put back. Empty while the service cannot
    // be reached. Never blocks, never throws.
    virtual std::vector<RemovableMedium> Present() const = 0;

    // Asks the service to mount the medium `id` for the user, without asking anyone for a
    // password. Never blocks: the mount point shows in Present() once it is done, and a failure
    // as mountFailed (with the reason traced). Does nothing for a medium that is mounted, whose
    // mount is under way, whose pause after a failure runs, or that is not present.
    virtual void Mount(const std::string& id) = 0;

    // Why media cannot be watched (no system bus, the service missing, access refused); empty
    // while they are watched, or before Start().
    virtual std::string Unavailable() const = 0;
};

}  // namespace lumetra::platform
