#pragma once
// Switching the computer off, for the player's power-off command (Esc).

#include <string>

namespace lumetra::platform {

// Whether the system would switch the computer off if asked now.
struct PowerOffCheck {
    bool allowed = false;
    std::string reason;  // why not, when not
};

// Asked before the user is told that the computer goes off, so that a refusal is never announced
// as a switch-off. With LUMETRA_POWEROFF_COMMAND set: allowed (the command gives its answer only
// when it runs). Otherwise systemd-logind's CanPowerOff over the system D-Bus: allowed on "yes"
// only ("challenge" would ask for a password nobody is there to type; "no" and "na" refuse); no
// system bus, or no answer within a few seconds (connecting to the bus included), counts as a
// refusal. The answer and its reason go
// to the trace (`poweroff`). Never throws.
PowerOffCheck CanPowerOff();

// Asks the system to power the machine off and returns at once with the answer: true when the
// request was accepted (the machine is going down), false when it was refused or could not be
// made; the reason of a refusal goes to the trace. Never throws.
//
// When LUMETRA_POWEROFF_COMMAND is set and not empty, that command is run instead, through
// /bin/sh -c, and waited for (a minute at most): true when it exits with status 0. Whoever starts
// the program sets it (tests, the demo, kiosk setups with their own shutdown tool), so nothing else
// is ever tried then. Otherwise systemd-logind is asked over the system D-Bus (PowerOff, not
// interactive): it accepts when the user may switch the machine off without being asked for a
// password. No answer within about twenty seconds (connecting to the bus included) counts as a
// refusal.
bool PowerOff();

}  // namespace lumetra::platform
