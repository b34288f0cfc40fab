#include <cstdlib>

#include "platform/Drive.h"
#include "platform/linux/OpticalDrive.h"
#include "platform/linux/VirtualDrive.h"

namespace lumetra::platform {

std::unique_ptr<DiscDrive> FirstCdDrive() {
    if (const char* tray = std::getenv("LUMETRA_CDROM"); tray != nullptr && *tray != '\0') {
        return std::make_unique<VirtualDrive>(tray);
    }
    return FirstOpticalDrive();
}

}  // namespace lumetra::platform
