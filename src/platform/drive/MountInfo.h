#pragma once
// The kernel's mount table as /proc/self/mountinfo gives it, one mount per line:
//   36 35 98:0 /root /mount/point rw,noatime master:1 - ext3 /dev/sda1 rw,errors=continue
// Blanks, tabs, line ends and backslashes inside the paths are written as octal escapes (\040).

#include <optional>
#include <string>
#include <string_view>

namespace lumetra::platform {

struct MountEntry {
    unsigned major = 0;  // device number of the mounted file system
    unsigned minor = 0;
    std::string root;        // the folder of that file system seen at the mount point ("/")
    std::string mountPoint;  // unescaped
    std::string fsType;      // "iso9660", "udf", ...
    std::string source;      // unescaped ("/dev/sr0")
};

// Replaces each backslash followed by three octal digits with the byte they give; anything else
// is kept as it is.
std::string DecodeMountEscapes(std::string_view field);

// One line of mountinfo; nullopt for a line that does not have that form.
std::optional<MountEntry> ParseMountInfoLine(std::string_view line);

// The first mount of the whole file system on block device major:minor (root "/") in a
// mountinfo text; nullopt when it is not mounted.
std::optional<MountEntry> FindDeviceMount(std::string_view mountInfo, unsigned major,
                                          unsigned minor);

// The text of /proc/self/mountinfo; empty when it cannot be read.
std::string ReadMountInfo();

}  // namespace lumetra::platform
