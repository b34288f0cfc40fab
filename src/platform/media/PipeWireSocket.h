#pragma once
// PipeWire's own sink says nothing when its server goes away, and a new one in the same process
// still opens through the connection it shares with the old: whether the server is there is
// asked of its socket instead.

#include <filesystem>
#include <vector>

namespace lumetra::platform {

// The sockets a PipeWire client of this process tries, by PipeWire's rules: PIPEWIRE_REMOTE when
// it is a path; else that name ("pipewire-0" when unset) in the user's runtime folder
// (PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR or USERPROFILE, the first that is set), then in the
// system-wide one, /run/pipewire.
std::vector<std::filesystem::path> PipeWireSockets();

// Whether the PipeWire server of this process has gone: nobody listens on any of its sockets.
// A server that is only stopped for a while has not gone. Never blocks, never throws.
bool PipeWireGone();

}  // namespace lumetra::platform
