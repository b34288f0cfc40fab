#include "player/keys/InputStates.h"

#include <algorithm>

namespace lumetra::player::keys {

void TInputStates::Update(const std::vector<platform::KeyEvent>& events) {
    for (const auto& event : events) Take(event);
    for (std::size_t state = 0; state < kStateCount; ++state) {
        // Shift released since the last update still holds for this one: a chord typed across
        // the moment of an update keeps its Shift.
        const bool stillHeld =
            keysDown_[state] > 0 || (state == ShiftKey && downSinceUpdate_.test(state));
        if (waitingPresses_[state] > 0) {
            --waitingPresses_[state];
            set_.set(state);
        } else if (!stillHeld) {
            set_.reset(state);
        }
        downSinceUpdate_.set(state, keysDown_[state] > 0);
    }
}

void TInputStates::Take(const platform::KeyEvent& event) {
    const auto held = std::find(heldKeys_.begin(), heldKeys_.end(), event.key);
    const bool wasDown = held != heldKeys_.end();
    if (event.down == wasDown)
        return;  // a repeat, the release of a key pressed before reading began, or of one the
                 // screen reader took
    if (event.down && ScreenReaderModifierHeld())
        return;  // the screen reader's command, not ours: neither it nor its release counts
    if (event.down) {
        heldKeys_.push_back(event.key);
    } else {
        heldKeys_.erase(held);
    }
    for (std::size_t state = 0; state < kStateCount; ++state) {
        const auto& keys = table_[state];
        if (std::find(keys.begin(), keys.end(), event.key) == keys.end())
            continue;
        if (event.down) {
            downSinceUpdate_.set(state);
            if (keysDown_[state]++ == 0)
                ++waitingPresses_[state];
        } else {
            --keysDown_[state];
        }
    }
}

bool TInputStates::IsScreenReaderModifier(platform::VirtualKey key) {
    // Orca's keys: Insert in its desktop layout, Caps Lock in its laptop layout. The keypad's Ins,
    // which the desktop layout also takes, stays the player's shuffle key and keeps its chords.
    return key == platform::vk::Insert || key == platform::vk::CapsLock;
}

bool TInputStates::ScreenReaderModifierHeld() const {
    return std::any_of(heldKeys_.begin(), heldKeys_.end(), IsScreenReaderModifier);
}

void TInputStates::Clear() {
    set_.reset();
    downSinceUpdate_.reset();
    keysDown_.fill(0);
    waitingPresses_.fill(0);
    heldKeys_.clear();
}

}  // namespace lumetra::player::keys
