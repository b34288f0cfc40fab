#pragma once
// The settings that the player and the settings program share (the fifteen of the first version,
// then the ones added since, at the end of the table), and the rules by which each program loads
// them into its own copy and stores them from it.

#include <array>
#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/Text.h"

namespace lumetra {

namespace platform {
class Registry;
class RegistryKey;
}  // namespace platform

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
    // Added since, at the end so that the values before keep their order and a store written
    // before one existed reads its default. USB sticks and memory cards play as discs:
    RemovableDrives,
    // A medium that comes back plays on where it stopped:
    ResumePlay,
    // The player names each track as it starts:
    AnnounceTrack,
};

enum class SettingKind { Text, Bool };

struct SettingDef {
    SettingId id;
    std::string_view name;  // the stored value name
    SettingKind kind;
    std::string_view textDefault;
    bool boolDefault;
};

inline constexpr std::size_t kSettingCount = 18;
extern const std::array<SettingDef, kSettingCount> kSettings;

// The row of `id` in kSettings.
const SettingDef& Setting(SettingId id);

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

// A set of settings, one bit per row of kSettings.
using SettingsMask = std::bitset<kSettingCount>;

// What a load of the settings found.
struct SettingsLoad {
    // The key was opened and every value handed over: GetMyReg's result.
    bool opened = false;
    // The store could not be read at all (another program held it past the wait): nothing was
    // handed over, though the key may well hold values.
    bool unavailable = false;
    // Values the store held but could not give (held meanwhile): their defaults were handed over
    // in their place, which are not what the user stored.
    SettingsMask unread;
};

// Loads all the values into `copy`, and tells which of them stand for what is stored. When the
// key cannot be opened for reading `copy` stays untouched. An exception thrown by `copy` leaves
// after the key has been closed.
SettingsLoad LoadMyReg(platform::Registry& registry, SettingsCopy& copy);

// LoadMyReg's `opened`: false (and `copy` untouched) when the key cannot be opened for reading.
bool GetMyReg(platform::Registry& registry, SettingsCopy& copy);

// Stores all the values of `copy`, except those in `leave`, whose stored values stay as they
// are. False when the key cannot be opened or created (nothing written). A value that cannot be
// written throws platform::RegistryError "Failed to set data for '<name>'" after the key has been
// closed; the values after it are not written.
bool SetMyReg(platform::Registry& registry, const SettingsCopy& copy, SettingsMask leave = {});

// A copy of the settings as plain values, taken from another copy: what a writer on another
// thread stores while the program's own copy goes on changing.
class SettingsValues final : public SettingsCopy {
  public:
    explicit SettingsValues(const SettingsCopy& from);
    void PutText(SettingId id, const std::string& value) override;
    void PutBool(SettingId id, bool value) override;
    std::string GetText(SettingId id) const override;
    bool GetBool(SettingId id) const override;

  private:
    std::array<std::string, kSettingCount> texts_;
    SettingsMask flags_;
};

// The text of the value `name`: up to its first NUL when it is a REG_SZ or REG_EXPAND_SZ (never
// expanded), empty when the value is missing or its data is empty, `fallback` for a value of any
// other type or one that cannot be read.
std::string ReadStrDef(platform::RegistryKey& key, std::string_view name,
                       std::string_view fallback);

// The REG_DWORD value `name` as a boolean, any nonzero number being true; `fallback` when the
// value is missing, of another type, longer than 4 bytes or cannot be read.
bool ReadBoolDef(platform::RegistryKey& key, std::string_view name, bool fallback);

// Splits an extension list at runs of '.', ',', ';' and ' '; items in reverse order of the text.
TArString SplitList(std::string_view text);

}  // namespace lumetra
