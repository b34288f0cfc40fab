#pragma once
// The input-state set the keyboard step works on, updated once per control tick from the key
// presses and releases the reader collected since the previous update.
//
// - A state is down while at least one of its keys is down.
// - Each press of a state (it goes down from all keys up) is added to the set at the next
//   update; a state that is up at an update and was not pressed since the previous one is
//   removed. A state held down stays in the set, so an unconsumed command acts on every tick.
// - Consume removes a state: it comes back only with a new press, so a consuming command runs
//   once per press.
// - A press never goes unseen: one pressed and released between two updates is still in the set
//   at the next one (and removed at the update after), and presses that come faster than the
//   ticks are added one per update, in turn. Shift, the modifier, stays in the set for the
//   update after its release, so that Shift with a key typed across an update still counts.
// - A key pressed while a screen reader's modifier is held (Insert, Caps Lock) belongs to the
//   screen reader: its press and its release are ignored.

#include <array>
#include <bitset>
#include <vector>

#include "platform/keyboard/Keyboard.h"
#include "player/keys/KeyTable.h"

namespace lumetra::player::keys {

class TInputStates {
  public:
    explicit TInputStates(const KeyTable& table = PlayerKeyTable()) : table_(table) {}

    // Takes in the events since the last update, oldest first, then updates the set. Keys that
    // the table does not bind are ignored.
    void Update(const std::vector<platform::KeyEvent>& events);

    bool Contains(InputState state) const { return set_.test(state); }
    // Removes `state` from the set until it is pressed again.
    void Consume(InputState state) { set_.reset(state); }
    // Empties the set and forgets every held key and waiting press.
    void Clear();

    // Whether `key` is one of a screen reader's modifiers.
    static bool IsScreenReaderModifier(platform::VirtualKey key);

  private:
    void Take(const platform::KeyEvent& event);
    bool ScreenReaderModifierHeld() const;

    const KeyTable& table_;
    std::bitset<kStateCount> set_;
    // States that were down at some moment since the last update.
    std::bitset<kStateCount> downSinceUpdate_;
    // How many of each state's keys are down now.
    std::array<int, kStateCount> keysDown_{};
    // Presses of each state not yet added to the set.
    std::array<int, kStateCount> waitingPresses_{};
    // The keys that are down now, bound or not (a release of a key not seen going down is
    // ignored).
    std::vector<platform::VirtualKey> heldKeys_;
};

}  // namespace lumetra::player::keys
