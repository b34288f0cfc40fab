#pragma once
// File names may hold any byte but '/' and NUL: line breaks (LF, CR, U+2028, U+2029), other
// control characters, and bytes that are no UTF-8. Where a name is shown on one line (the track
// list, the status line) or written into the line-based trace, these must neither break the line
// nor vanish. Both forms below keep every other character as it is.

#include <string>
#include <string_view>

namespace lumetra::platform {

// `text` for showing on one line: C0 controls and DEL as their control pictures (LF as U+240A),
// NEL and the line and paragraph separators as U+2424, other C1 controls and bytes that are no
// UTF-8 as U+FFFD. The result is valid UTF-8.
std::string MarkControls(std::string_view text);

// `text` for one line of the trace: LF, CR and tab as \n, \r and \t, other C0 controls, DEL and
// bytes that are no UTF-8 as \xHH, C1 controls and the line and paragraph separators as \uHHHH.
// The result holds no control character and is valid UTF-8. A backslash of the text is kept as
// it is: the trace is read by people and tests, not parsed back into names.
std::string EscapeForTrace(std::string_view text);

// True when `text` holds nothing that the two forms above would change.
bool IsPlainLine(std::string_view text);

}  // namespace lumetra::platform
