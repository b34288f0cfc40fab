#include "platform/ipc/UnixSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumetra::platform {

bool NobodyListensOn(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    // A connection that is taken at once, or queued (EAGAIN), meets a listener; either way it
    // closes again at once.
    int result = 0;
    do {
        result = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    const bool nobody = result != 0 && (errno == ECONNREFUSED || errno == ENOENT);
    close(probe);
    return nobody;
}

}  // namespace lumetra::platform
