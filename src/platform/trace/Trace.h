#pragma once
// The event trace that tests and bug reports read: when LUMETRA_TRACE names a file, every
// event is appended there as one line "<milliseconds since start> <event> <detail>" and flushed
// at once. Control characters and bytes that are no UTF-8 are escaped (EscapeForTrace), so that
// every event is exactly one line. Without LUMETRA_TRACE nothing is written. Never throws; a trace file that cannot be
// written is given up silently, since tracing must never change what a program does.

#include <string_view>

namespace lumetra::platform {

// Appends one event line. `event` is one word (open, play, stop, notify, prompt, status, ...).
void Trace(std::string_view event, std::string_view detail = {});

// Milliseconds since the program started (the first number of every trace line).
long long MillisecondsSinceStart();

}  // namespace lumetra::platform
