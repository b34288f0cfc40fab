#pragma once
// The input rules of the settings window's fields: which typed characters the two size fields
// take, what an emptied field is refilled with, and which fields are in use for the states of the
// filter boxes.

#include <optional>
#include <string>
#include <string_view>

#include "common/Settings.h"

namespace lumetra::settings {

// The character typed into a size field, or Tab (9) in its place, which a one-line field does not
// insert: only the digits, Backspace (8) and Ctrl+Z (26, undo) pass. The clipboard's typed
// shortcuts (Ctrl+C, Ctrl+V, Ctrl+X arrive as control characters) are stopped too.
char32_t SizeFieldKey(char32_t typed);

// The text an emptied field gets back when the focus leaves it: the default of FileTypes,
// SizeLess and SizeMore; nothing for a field that keeps what it holds (a text of blanks is not
// empty, and NotFileTypes may stay empty).
std::optional<std::string> EmptyFieldDefault(SettingId setting, std::string_view text);

// Which controls of the two filters can be used, for the states of their boxes: the size filter
// (CheckBox1) with its two bounds (CheckBox2, CheckBox3) and the type filter (CheckBox4). A field
// that cannot be used also shows the colour of a field out of use.
struct FilterBoxes {
    bool sizeFilter = true;   // notPlayWithSize
    bool sizeLess = true;     // doSizeLess
    bool sizeMore = true;     // doSizeMore
    bool typeFilter = false;  // notPlayWithType
};
struct FilterFields {
    bool boundBoxes = true;       // CheckBox2, CheckBox3 and the labels Label2, Label3
    bool lessField = true;        // Edit2
    bool moreField = true;        // Edit3
    bool skipTypesField = false;  // Edit4

    friend bool operator==(const FilterFields&, const FilterFields&) = default;
};
FilterFields FilterFieldsFor(const FilterBoxes& boxes);

}  // namespace lumetra::settings
