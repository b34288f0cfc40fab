#pragma once
// Switching the computer off, for the player's power-off command (Esc).

namespace lumetra::platform {

// Asks the system to power the machine off and returns at once with the answer: true when the
// request was accepted (the machine is going down), false when it was refused or could not be
// made; the reason of a refusal goes to the trace. Never throws.
//
// When LUMETRA_POWEROFF_COMMAND is set and not empty, that command is run instead, through
// /bin/sh -c, and waited for (a minute at most): true when it exits with status 0. Whoever starts
// the program sets it (tests, the demo, kiosk setups with their own shutdown tool), so nothing else
// is ever tried then. Otherwise systemd-logind is asked over the system D-Bus (PowerOff, not
// interactive): it accepts when the user may switch the machine off without being asked for a
// password.
bool PowerOff();

}  // namespace lumetra::platform
