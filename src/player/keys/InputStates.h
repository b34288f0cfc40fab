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
// - A key pressed while a screen reader's modifier is held (Insert, Caps Lock, the keypad's Ins)
//   belongs to the screen reader: its press and its release are ignored. The keypad's Ins is
//   also the shuffle key: it counts as pressed when it is released without another key pressed
//   while it was held.
// - A key pressed while another window holds the focus belongs to that window unless it is one
//   of the keys that stay the player's there (KeyBelongsToPlayer): its press and its release are
//   ignored.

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
    // Whether `key`, pressed while `focus` holds the keyboard focus, is the player's: every key
    // while the player's window or no window holds it, but Space on the player's check box, which
    // ticks it; only the keypad's keys while another
    // program holds it (the player is worked without looking, whatever runs in front); none while
    // a window of the product's own holds it, whose fields take the keypad's digits too.
    static bool KeyBelongsToPlayer(platform::VirtualKey key, platform::FocusHolder focus);

  private:
    struct HeldKey {
        platform::VirtualKey key;
        bool ours;  // its press counts for the player
    };

    void Take(const platform::KeyEvent& event);
    // A key of the table goes down or up for the player.
    void Press(platform::VirtualKey key);
    void Unpress(platform::VirtualKey key);
    bool ScreenReaderModifierHeld() const;

    const KeyTable& table_;
    std::bitset<kStateCount> set_;
    // States that were down at some moment since the last update.
    std::bitset<kStateCount> downSinceUpdate_;
    // How many of each state's keys are down now.
    std::array<int, kStateCount> keysDown_{};
    // Presses of each state not yet added to the set.
    std::array<int, kStateCount> waitingPresses_{};
    // The keys that are down now and were taken in, bound or not (a release of a key not seen
    // going down is ignored).
    std::vector<HeldKey> heldKeys_;
    // Another key went down while the screen reader's modifier held now was down.
    bool chorded_ = false;
};

}  // namespace lumetra::player::keys
