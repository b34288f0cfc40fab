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
    const auto held = std::find_if(heldKeys_.begin(), heldKeys_.end(),
                                   [&](const HeldKey& key) { return key.key == event.key; });
    const bool wasDown = held != heldKeys_.end();
    if (event.down == wasDown)
        return;  // a repeat, the release of a key pressed before reading began, or of one the
                 // screen reader or another window took
    if (!event.down) {
        const HeldKey released = *held;
        heldKeys_.erase(held);
        if (!released.ours)
            return;
        if (!IsScreenReaderModifier(released.key)) {
            Unpress(released.key);
        } else if (!chorded_) {
            // Pressed and released alone: the player's key after all.
            Press(released.key);
            Unpress(released.key);
        }
        return;
    }
    if (ScreenReaderModifierHeld()) {
        // The screen reader's command, not ours: neither the key nor its release counts.
        chorded_ = true;
        return;
    }
    const bool ours = KeyBelongsToPlayer(event.key, event.focus);
    if (IsScreenReaderModifier(event.key)) {
        // Held as the screen reader's modifier wherever the focus is; it counts for the player
        // only when it comes up again alone.
        heldKeys_.push_back({event.key, ours});
        chorded_ = false;
        return;
    }
    if (!ours)
        return;  // the key of the window that holds the focus
    heldKeys_.push_back({event.key, true});
    Press(event.key);
}

void TInputStates::Press(platform::VirtualKey key) {
    for (std::size_t state = 0; state < kStateCount; ++state) {
        const auto& keys = table_[state];
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            continue;
        downSinceUpdate_.set(state);
        if (keysDown_[state]++ == 0)
            ++waitingPresses_[state];
    }
}

void TInputStates::Unpress(platform::VirtualKey key) {
    for (std::size_t state = 0; state < kStateCount; ++state) {
        const auto& keys = table_[state];
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            --keysDown_[state];
    }
}

bool TInputStates::IsScreenReaderModifier(platform::VirtualKey key) {
    // Orca's keys: Insert and the keypad's Ins in its desktop layout, Caps Lock in its laptop
    // layout.
    return key == platform::vk::Insert || key == platform::vk::CapsLock ||
           key == platform::vk::Numpad0;
}

bool TInputStates::KeyBelongsToPlayer(platform::VirtualKey key, platform::FocusHolder focus) {
    using platform::FocusHolder;
    switch (focus) {
        case FocusHolder::Nobody:
            return true;
        case FocusHolder::OwnCheckBox:
            return key != platform::vk::Space;
        case FocusHolder::OwnWindow:
            return false;
        case FocusHolder::OtherProgram:
        case FocusHolder::OtherDialog:
            break;
    }
    namespace vk = platform::vk;
    // The keypad's Enter is Enter, which belongs to the window in front like the other one.
    return (key >= vk::Numpad0 && key <= vk::Numpad(9)) || key == vk::Add || key == vk::Subtract ||
           key == vk::Decimal;
}

bool TInputStates::ScreenReaderModifierHeld() const {
    return std::any_of(heldKeys_.begin(), heldKeys_.end(),
                       [](const HeldKey& key) { return IsScreenReaderModifier(key.key); });
}

void TInputStates::Clear() {
    set_.reset();
    downSinceUpdate_.reset();
    keysDown_.fill(0);
    waitingPresses_.fill(0);
    heldKeys_.clear();
    chorded_ = false;
}

}  // namespace lumetra::player::keys
