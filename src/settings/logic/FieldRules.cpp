#include "settings/logic/FieldRules.h"

namespace lumetra::settings {

char32_t SizeFieldKey(char32_t typed) {
    constexpr char32_t kBackspace = 8;
    constexpr char32_t kTab = 9;
    constexpr char32_t kUndo = 26;  // Ctrl+Z
    if ((typed >= U'0' && typed <= U'9') || typed == kBackspace || typed == kUndo)
        return typed;
    return kTab;
}

std::optional<std::string> EmptyFieldDefault(SettingId setting, std::string_view text) {
    if (!text.empty())
        return std::nullopt;
    switch (setting) {
        case SettingId::FileTypes:
        case SettingId::SizeLess:
        case SettingId::SizeMore:
            return std::string(Setting(setting).textDefault);
        default:
            return std::nullopt;
    }
}

FilterFields FilterFieldsFor(const FilterBoxes& boxes) {
    // A bound's own box decides its field only while the size filter is on; with the filter off
    // both bound boxes are out of reach and both fields out of use, whatever the boxes hold.
    return FilterFields{
        .boundBoxes = boxes.sizeFilter,
        .lessField = boxes.sizeFilter && boxes.sizeLess,
        .moreField = boxes.sizeFilter && boxes.sizeMore,
        .skipTypesField = boxes.typeFilter,
    };
}

}  // namespace lumetra::settings
