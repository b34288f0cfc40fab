#include "platform/media/PipeWireSocket.h"

#include <cstdlib>
#include <string>

#include "platform/ipc/UnixSocket.h"

namespace lumetra::platform {

std::filesystem::path PipeWireSocket() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    if (name.front() == '/')
        return name;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        const char* folder = std::getenv(variable);
        if (folder != nullptr && *folder != '\0')
            return std::filesystem::path(folder) / name;
    }
    return {};
}

bool PipeWireGone() {
    const std::filesystem::path socket = PipeWireSocket();
    return !socket.empty() && NobodyListensOn(socket);
}

}  // namespace lumetra::platform
