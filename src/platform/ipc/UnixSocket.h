#pragma once
// Questions about a Unix socket file that other programs listen on.

#include <filesystem>

namespace lumetra::platform {

// Whether nobody listens on the Unix socket at `socket`: no file there, or a leftover file that
// no process accepts connections on. A listener that is alive but behind (its queue full, the
// process stopped) still listens; so does a path too long for a socket or one that cannot be
// asked (no right to it): nobody is taken for gone on a guess. Never blocks, never throws.
bool NobodyListensOn(const std::filesystem::path& socket);

}  // namespace lumetra::platform
