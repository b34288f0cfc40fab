#include "platform/files/UserDirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

fs::path Home() {
    const char* home = std::getenv("HOME");
    return (home != nullptr && *home != '\0') ? fs::path(home) : fs::path("/");
}

// An XDG variable counts only when it holds an absolute path.
fs::path XdgOr(const char* variable, const fs::path& fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
    return fallback;
}

}  // namespace

fs::path ConfigHome() { return XdgOr("XDG_CONFIG_HOME", Home() / ".config"); }

fs::path DataHome() { return XdgOr("XDG_DATA_HOME", Home() / ".local/share"); }

fs::path RuntimeDir() {
    const fs::path fromEnvironment = XdgOr("XDG_RUNTIME_DIR", {});
    if (!fromEnvironment.empty()) return fromEnvironment;
    const fs::path dir = "/tmp/quandrel-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + dir.string());
    }
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0) {
        throw std::runtime_error(dir.string() + " is not a private folder of this user");
    }
    return dir;
}

fs::path ExecutableDir() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::current_path() : self.parent_path();
}

}  // namespace lumetra::platform
