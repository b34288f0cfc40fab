#pragma once
// A udisks2 double on a private bus that stands in for the system bus: python3-dbusmock with the
// template udisks2_double.py beside this file. Programs reach it through DBUS_SYSTEM_BUS_ADDRESS
// = Address() (SystemBusEnv() sets that for the test's own process). Media are added, mounted,
// unmounted and removed by the test; a mount only sets MountPoints to a folder the test chose,
// so nothing is ever mounted for real.

#include <filesystem>
#include <memory>
#include <string>

#include "SessionBus.h"
#include "TestSandbox.h"

// Kept out of the header: GLib's headers and Qt's do not mix.
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace lumetra::test {

// One drive with one block device on it.
struct MediumSpec {
    std::string bus = "usb";  // "usb": a stick; "sdio": a memory card; "ata": an internal disk
    bool removable = true;
    std::string label = "STICK";
    std::string usage = "filesystem";  // Block.IdUsage; "" for no file system
    bool hintSystem = false;
    bool hintIgnore = false;
    bool hasFilesystem = true;          // the Filesystem interface
    std::filesystem::path mountPoint;   // mounted there already; empty: not mounted
    std::filesystem::path mountTarget;  // where Filesystem.Mount "mounts" it
};

class UDisks2Double {
  public:
    enum class Service {
        Running,       // the double serves org.freedesktop.UDisks2
        Missing,       // a bus without it
        AccessDenied,  // the double runs, but the bus refuses every call to it
    };

    // Starts the bus and, unless Missing, the double, and waits until it serves (throws
    // std::runtime_error when it does not within 30 s).
    explicit UDisks2Double(Service service = Service::Running);
    ~UDisks2Double();
    UDisks2Double(const UDisks2Double&) = delete;
    UDisks2Double& operator=(const UDisks2Double&) = delete;

    // The value of DBUS_SYSTEM_BUS_ADDRESS for the double's clients.
    const std::string& Address() const { return bus_->Address(); }

    // Adds the drive and block objects `name` (InterfacesAdded); returns the block's path, the
    // medium's id.
    std::string Add(const std::string& name, const MediumSpec& spec);
    // Takes the medium out (InterfacesRemoved).
    void Remove(const std::string& name);
    // Mounts (a path) or unmounts (empty) the medium as another program would.
    void SetMountPoint(const std::string& name, const std::filesystem::path& path);
    // Mount fails with `message` from now on.
    void FailMounts(const std::string& name, const std::string& message);
    int MountCalls(const std::string& name);

  private:
    // Calls a method of the double's Mock interface (takes ownership of `arguments`).
    GVariant* Call(const char* method, GVariant* arguments);

    TempDir dir_;
    std::unique_ptr<SessionBus> bus_;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace lumetra::test
