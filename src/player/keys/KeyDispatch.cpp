#include "player/keys/KeyDispatch.h"

#include <array>

#include "player/logic/MainMedi.h"

namespace lumetra::player::keys {

namespace {

// Rows 1 to 13 of the dispatch table, then keypad 5; the condition of each is CanCarryOut's.
struct Row {
    InputState key;
    KeyCommand command;
    bool consumes;
};

constexpr std::array<Row, 14> kRows{{
    {EscapeKey, KeyCommand::PowerOff, false},
    {VolumeUpKey, KeyCommand::VolumeUp, false},
    {VolumeDownKey, KeyCommand::VolumeDown, false},
    {NextKey, KeyCommand::NextTrack, true},
    {PreviousKey, KeyCommand::PreviousTrack, true},
    {FirstTrackKey, KeyCommand::FirstTrack, false},
    {LastTrackKey, KeyCommand::LastTrack, false},
    {PageUpKey, KeyCommand::PreviousFolder, true},
    {PageDownKey, KeyCommand::NextFolder, true},
    {SpaceKey, KeyCommand::PauseOrContinue, true},
    {EnterKey, KeyCommand::PlayOrStop, true},
    {ShuffleKey, KeyCommand::Shuffle, true},
    {SortKey, KeyCommand::Sort, true},
    // Ours: once a press, so that a held key does not start the sentence over and over.
    {SayKey, KeyCommand::SayWhatPlays, true},
}};

// Row 14, in its order; the digit (already consumed) sits between C and A.
constexpr std::array<Row, 9> kShiftGroup{{
    {ZKey, KeyCommand::SwitchBeeps, true},
    {XKey, KeyCommand::SwitchPrompts, true},
    {F8Key, KeyCommand::UpgradeNow, true},
    {TKey, KeyCommand::SwitchTypeFilter, true},
    {SKey, KeyCommand::SwitchSizeFilter, true},
    {EKey, KeyCommand::SwitchEndless, true},
    {CKey, KeyCommand::SwitchRandomSort, true},
    {AKey, KeyCommand::SwitchAutoPlay, true},
    {NKey, KeyCommand::SwitchAutoSave, true},
}};
constexpr std::size_t kDigitPlaceInShiftGroup = 7;

Dispatch FromRow(const Row& row) {
    return {row.command, row.consumes ? std::optional<InputState>(row.key) : std::nullopt};
}

std::optional<Dispatch> ChooseInShiftGroup(const TInputStates& states, int digit) {
    for (std::size_t i = 0; i < kShiftGroup.size(); ++i) {
        if (i == kDigitPlaceInShiftGroup && digit != -1)
            return Dispatch{KeyCommand::KeepPosition, std::nullopt};
        if (states.Contains(kShiftGroup[i].key))
            return FromRow(kShiftGroup[i]);
    }
    return std::nullopt;
}

}  // namespace

int GetDigButton(TInputStates& states, const TMainMedi* engine) {
    if (engine == nullptr || !engine->Active)
        return -1;
    for (int digit = 0; digit <= 9; ++digit) {
        if (states.Contains(DigitState(digit))) {
            states.Consume(DigitState(digit));
            return digit;
        }
    }
    return -1;
}

std::optional<Dispatch> ChooseCommand(const TInputStates& states, const TMainMedi& engine,
                                      int digit) {
    for (const Row& row : kRows) {
        if (states.Contains(row.key) && CanCarryOut(row.command, engine))
            return FromRow(row);
    }
    if (states.Contains(ShiftKey))
        return ChooseInShiftGroup(states, digit);
    if (states.Contains(F8Key))
        return Dispatch{KeyCommand::SwitchAutoUpgrade, F8Key};
    if (digit != -1)
        return Dispatch{KeyCommand::ReturnToPosition, std::nullopt};
    return std::nullopt;
}

}  // namespace lumetra::player::keys
