#pragma once
// The player's start at log-on: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/Lumetra.desktop,
// whose Exec line names the installed player. Reading decides whether the entry starts that player;
// writing lays down a complete entry in one step (temporary file, then rename).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::settings {

// Where the player's autostart entry lives below the user's configuration folder.
std::filesystem::path AutostartEntryPath(const std::filesystem::path& configHome);

// The program path as one argument of an Exec line: quoted with '"' when it holds a blank or
// another reserved character, '"', '`', '$' and '\' escaped inside the quotes, and '%' doubled.
// The result is still to be written as a string value (see DesktopEntryText).
std::string QuoteExecArgument(std::string_view argument);

// The arguments of an Exec value (after the value's own escapes were undone): unquoted words end
// at a blank, quoted ones keep everything up to the closing '"', "%%" gives '%'. Nothing for an
// unclosed quote or a stray escape.
std::optional<std::vector<std::string>> SplitExecLine(std::string_view exec);

// The complete entry that starts `player` at log-on. Nothing when the path cannot be written in a
// desktop entry at all (it holds a control character or is no UTF-8).
std::optional<std::string> DesktopEntryText(const std::filesystem::path& player);

// The Exec value of the "[Desktop Entry]" group of an entry's text, its escapes (\s \n \t \r \\)
// undone; nothing when the group or the key is missing. Nothing too for an entry that says it is
// not to be started (Hidden=true), since the desktop then ignores it.
std::optional<std::string> ExecOfEntry(std::string_view entryText);

// Whether the entry at `entry` starts `player`: its Exec is exactly that one program, compared
// ignoring the case of the letters A to Z. An entry that cannot be read or understood counts as
// not set; the reason goes to the trace.
bool EntryStartsPlayer(const std::filesystem::path& entry, const std::filesystem::path& player);

// Writes the entry that starts `player`. False when the autostart folder cannot be made or the
// path cannot be written in an entry; throws std::runtime_error when the file cannot be written
// (a former entry then stays as it was).
bool WriteAutostartEntry(const std::filesystem::path& entry, const std::filesystem::path& player);

// Removes the entry; whether that worked shows in a later read. The reason of a failure goes to
// the trace.
void RemoveAutostartEntry(const std::filesystem::path& entry);

}  // namespace lumetra::settings
