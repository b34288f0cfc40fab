#pragma once
// USB sticks and memory cards as udisks2 (org.freedesktop.UDisks2 on the system bus) reports
// them: everything comes from its objects and their signals (InterfacesAdded, InterfacesRemoved,
// PropertiesChanged), never from device nodes, sysfs or the mount table, so that it works under
// every desktop and against a double in tests.
//
// A medium counts when its block device carries a file system (Block.IdUsage "filesystem", with
// the Filesystem interface), is neither HintSystem nor HintIgnore, and belongs to a drive that
// is Removable or MediaRemovable and no optical drive (those are the disc drive's). Its mount
// point is the first of Filesystem.MountPoints, or the path that Filesystem.Mount returned until
// udisks2 tells otherwise.
//
// The watcher runs on a thread of its own with its own GLib main context and its own connection
// to the system bus; the calls below only take a lock, so they never block the caller's thread
// for longer than that.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive/RemovableMedia.h"

namespace lumetra::platform {

class UDisks2Drives final : public RemovableMedia {
  public:
    // How long a mount may take (udisks2 checks the file system first).
    static constexpr std::chrono::seconds kMountTimeout{30};
    // The pause after a failed mount before the same medium is tried again; it doubles with each
    // further failure, up to kMaxMountRetryPause.
    static constexpr std::chrono::seconds kMountRetryPause{10};
    static constexpr std::chrono::seconds kMaxMountRetryPause{320};

    UDisks2Drives();
    // Stops the watcher and waits for its thread.
    ~UDisks2Drives() override;
    UDisks2Drives(const UDisks2Drives&) = delete;
    UDisks2Drives& operator=(const UDisks2Drives&) = delete;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) on the
    // watcher's thread, asks udisks2 (starting it when the bus can) for its objects and follows
    // their signals from then on.
    void Start() override;
    std::vector<RemovableMedium> Present() const override;
    // Filesystem.Mount with auth.no_user_interaction: nobody is asked for a password.
    void Mount(const std::string& id) override;
    std::string Unavailable() const override;

  private:
    class Watcher;
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace lumetra::platform
