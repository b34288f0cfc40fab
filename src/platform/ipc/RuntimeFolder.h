#pragma once
// The private folder of this user in which the instance locks and the window bus's sockets
// live: RuntimeDir()/Quandrel. Whoever can write there could fake a running program or answer
// for one, so it must be a real folder of this user, closed to everybody else.

#include <filesystem>
#include <string>
#include <string_view>

namespace lumetra::platform {

// The folder, created with mode 0700 when missing; a folder of ours that is open to others is
// closed again. Throws std::runtime_error when it cannot be made, is not a folder (a symbolic
// link counts as not one) or belongs to another user.
std::filesystem::path QuandrelRuntimeFolder();

// A file-name form of any text that can never name another folder or a hidden file: ASCII
// letters, digits and '_' stay, every other byte becomes "%xx" (two lowercase hex digits). Two
// different texts never give the same form.
std::string EscapedFileName(std::string_view text);

}  // namespace lumetra::platform
