#include "platform/drive/FirstCdDrive.h"

#include <cstdlib>

#include "platform/drive/OpticalDrive.h"
#include "platform/drive/VirtualDrive.h"

namespace lumetra::platform {

std::unique_ptr<DiscDrive> ChooseCdDrive(
    const char* tray, const std::function<std::vector<std::string>()>& listDrives) {
    if (tray != nullptr && *tray != '\0')
        return std::make_unique<VirtualDrive>(tray);
    const std::vector<std::string> names = listDrives();
    if (names.empty())
        return nullptr;
    return std::make_unique<OpticalDrive>("/dev/" + names.front());
}

std::unique_ptr<DiscDrive> FirstCdDrive() {
    return ChooseCdDrive(std::getenv("LUMETRA_CDROM"), [] {
        return OpticalDriveNames("/proc/sys/dev/cdrom/info", "/sys/class/block");
    });
}

}  // namespace lumetra::platform
