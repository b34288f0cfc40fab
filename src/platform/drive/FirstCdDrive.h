#pragma once
// The choice behind FirstCdDrive, apart from where its two inputs come from.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive/Drive.h"

namespace lumetra::platform {

// `tray` is the value of LUMETRA_CDROM (null when unset). A tray that is set and not empty gives
// the virtual drive on it, and the system's drives are not asked for. Otherwise `listDrives`
// gives the optical drive names ("sr0") in counting order, and the first of them is the drive;
// null when it lists none.
std::unique_ptr<DiscDrive> ChooseCdDrive(
    const char* tray, const std::function<std::vector<std::string>()>& listDrives);

}  // namespace lumetra::platform
