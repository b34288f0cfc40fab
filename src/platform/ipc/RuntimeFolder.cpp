#include "platform/ipc/RuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/files/UserDirs.h"

namespace fs = std::filesystem;

namespace lumetra::platform {

fs::path QuandrelRuntimeFolder() {
    const fs::path folder = RuntimeDir() / "Quandrel";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + folder.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        throw std::runtime_error(folder.string() + " is not a folder of this user");
    }
    if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        throw std::runtime_error(folder.string() + " is open to others and cannot be closed");
    }
    return folder;
}

std::string EscapedFileName(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '_';
        if (kept) {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0xf];
        }
    }
    return name;
}

}  // namespace lumetra::platform
