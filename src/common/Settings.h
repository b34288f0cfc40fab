#pragma once
// The fifteen settings that the player and the settings program share, and the rules by which
// each program loads them into its own copy and stores them from it.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/Text.h"

namespace lumetra {

namespace platform {
class Registry;
}

// In the fixed order in which both programs read and write them.
enum class SettingId : std::size_t {
    FileTypes,
    notPlayWithSize,
    doSizeLess,
    SizeLess,
    doSizeMore,
    SizeMore,
    notPlayWithType,
    NotFileTypes,
    EndLessPlay,
    AutoUpgrade,
    doBeep,
    doMessage,
    doRandomSort,
    AutoSave,
    AutoPlay,
};

enum class SettingKind { Text, Bool };

struct SettingDef {
    SettingId id;
    std::string_view name;  // the stored value name
    SettingKind kind;
    std::string_view textDefault;
    bool boolDefault;
};

inline constexpr std::size_t kSettingCount = 15;
extern const std::array<SettingDef, kSettingCount> kSettings;

// The key that holds the settings in the per-user registry.
inline constexpr std::string_view kSettingsKey = "\\SOFTWARE\\Quandrel\\Lumetra";

// A program's in-memory copy of the settings: the player's engine and the settings window each
// implement it. GetMyReg hands values over in table order; SetMyReg asks for them in table order.
class SettingsCopy {
public:
    virtual ~SettingsCopy() = default;
    virtual void PutText(SettingId id, const std::string& value) = 0;
    virtual void PutBool(SettingId id, bool value) = 0;
    virtual std::string GetText(SettingId id) const = 0;
    virtual bool GetBool(SettingId id) const = 0;
};

// Loads all fifteen values into `copy`. False (and `copy` untouched) when the key cannot be opened
// for reading.
bool GetMyReg(platform::Registry& registry, SettingsCopy& copy);

// Stores all fifteen values of `copy`. False when the key cannot be opened or created (nothing
// written). A value that cannot be written throws "Failed to set data for '<name>'" after the
// key has been closed; the values after it are not written.
bool SetMyReg(platform::Registry& registry, const SettingsCopy& copy);

// Splits an extension list at runs of '.', ',', ';' and ' '; items in reverse order of the text.
TArString SplitList(std::string_view text);

}  // namespace lumetra
