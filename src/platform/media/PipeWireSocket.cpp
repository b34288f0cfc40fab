#include "platform/media/PipeWireSocket.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/ipc/UnixSocket.h"

namespace lumetra::platform {

std::vector<std::filesystem::path> PipeWireSockets() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    if (name.front() == '/')
        return {name};
    std::vector<std::filesystem::path> sockets;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        const char* folder = std::getenv(variable);
        if (folder != nullptr && *folder != '\0') {
            sockets.push_back(std::filesystem::path(folder) / name);
            break;
        }
    }
    sockets.push_back(std::filesystem::path("/run/pipewire") / name);
    return sockets;
}

bool PipeWireGone() {
    const std::vector<std::filesystem::path> sockets = PipeWireSockets();
    return std::all_of(sockets.begin(), sockets.end(),
                       [](const std::filesystem::path& socket) { return NobodyListensOn(socket); });
}

}  // namespace lumetra::platform
