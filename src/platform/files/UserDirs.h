#pragma once
// The per-user folders of the XDG base directories, the only place where the platform layer
// decides where things live. Tests point HOME and XDG_* into a sandbox.

#include <filesystem>

namespace lumetra::platform {

// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path ConfigHome();

// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path DataHome();

// $XDG_RUNTIME_DIR; where it is unset (as in CI) /tmp/quandrel-<uid>, created with mode 0700.
// Throws std::runtime_error when that folder exists but belongs to another user or is open to
// others, since locks and sockets in it would then be open to tampering.
std::filesystem::path RuntimeDir();

// The folder of the running executable.
std::filesystem::path ExecutableDir();

}  // namespace lumetra::platform
