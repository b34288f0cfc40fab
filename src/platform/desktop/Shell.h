#pragma once
// Starting other programs and opening documents, as the desktop's shell does: the player starts
// the updater, the updater and the settings program start the player, the settings program opens
// the help page and the maker's web page.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/OpenFile.h"

namespace lumetra::platform {

// Starts the executable file `program` as a separate process, without arguments, with this
// process's environment and working folder. The new process runs in a session of its own and is
// not a child of the caller, so it outlives the caller and never needs to be waited for; it
// inherits standard input, output and error but no other open file (so it never holds the
// caller's locks). Returns true once the program has really been started (its exec succeeded);
// false for a missing, non-executable or unloadable file, or when the system refuses a new
// process. The reason of a failure goes to the trace. Never throws.
bool StartProgram(const std::filesystem::path& program);

// Starts the program held by the open file `program` as StartProgram does, from that very file
// (whatever lies at its path by now), so that only bytes checked on that open file run, with
// `arguments` after its name (its Path). The file must be a compiled program: a script cannot be
// started from an open file. A sealed memory copy (platform::SealedMemoryCopy) is the file to
// give: an open file of a medium can still be written to in place until the program runs.
bool StartOpenProgram(const OpenFile& program, const std::vector<std::string>& arguments = {});

// Opens a document file or a web address with the desktop's default application (xdg-open,
// started as by StartProgram with the one argument), without waiting for it: the call returns at
// once, and `verdict` learns later whether the document opened. An opener that ends with an exit
// code other than 0 within three seconds (it found no application, "no method available") counts
// as a failure, one still running then as a success (it is showing the document); `verdict` is
// called with the answer on a thread of the shell's own, from which the caller hands it to its own
// thread. A failure found at once (an empty argument, no opener installed, no new process to be
// had) calls `verdict` with false on the caller's thread before the call returns. The reason of a
// failure goes to the trace. `verdict` is called exactly once, except when the program ends
// before the watch does (then the opener goes on unwatched and nothing is told). Never throws.
void OpenDocument(std::string_view path_or_url, std::function<void(bool opened)> verdict);

}  // namespace lumetra::platform
