#include "player/keys/KeyTable.h"

namespace lumetra::player::keys {

namespace {

namespace vk = platform::vk;

constexpr VirtualKey Letter(char letter) {
    return vk::LetterA + static_cast<VirtualKey>(letter - 'A');
}

constexpr KeyTable MakePlayerTable() {
    KeyTable table{};
    table[FirstTrackKey] = {vk::Up, vk::Numpad0 + 8};
    table[LastTrackKey] = {vk::Down, vk::Numpad0 + 2};
    table[PreviousKey] = {vk::Left, vk::Numpad0 + 4};
    table[NextKey] = {vk::Right, vk::Numpad0 + 6};
    for (int n = 0; n <= 9; ++n) table[DigitState(n)] = {vk::Digit0 + static_cast<VirtualKey>(n)};
    table[EnterKey] = {vk::Return};
    table[SpaceKey] = {vk::Space};
    table[ShiftKey] = {vk::Shift};
    table[ZKey] = {Letter('Z')};
    table[XKey] = {Letter('X')};
    table[F8Key] = {vk::F1 + 7};
    table[VolumeUpKey] = {vk::Add};
    table[VolumeDownKey] = {vk::Subtract};
    table[PageUpKey] = {vk::PageUp};
    table[PageDownKey] = {vk::PageDown};
    table[TKey] = {Letter('T')};
    table[SKey] = {Letter('S')};
    table[EKey] = {Letter('E')};
    table[AKey] = {Letter('A')};
    table[NKey] = {Letter('N')};
    table[CKey] = {Letter('C')};
    table[ShuffleKey] = {vk::Numpad0};
    table[SortKey] = {vk::Decimal};
    table[SayKey] = {vk::Numpad0 + 5};
    table[EscapeKey] = {vk::Escape};
    return table;
}

constexpr KeyTable kPlayerTable = MakePlayerTable();

}  // namespace

const KeyTable& PlayerKeyTable() {
    return kPlayerTable;
}

}  // namespace lumetra::player::keys
