#pragma once
// From the input-state set to at most one command per tick: GetDigButton and the dispatch
// table. The rows are examined from the top; the first row whose key is in the set and whose
// condition holds wins. While Shift is held the Shift group is the last row examined.

#include <optional>

#include "player/keys/InputStates.h"
#include "player/keys/KeyCommands.h"

namespace lumetra::player::keys {

// The digit pressed (0 to 9), consuming its state, or -1. Only while the engine is active; the
// digit 0 is looked at first, then 1 to 9, and one digit is taken per tick.
int GetDigButton(TInputStates& states, const TMainMedi* engine);

struct Dispatch {
    KeyCommand command;
    // The state the command consumes, if any.
    std::optional<InputState> consumes;
};

// The command of the first matching row for this tick, or none. `digit` is GetDigButton's
// result of the same tick.
std::optional<Dispatch> ChooseCommand(const TInputStates& states, const TMainMedi& engine,
                                      int digit);

}  // namespace lumetra::player::keys
