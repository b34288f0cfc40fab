#include "common/Settings.h"

#include <algorithm>

#include "platform/registry/Registry.h"
#include "platform/trace/Trace.h"

namespace lumetra {

using platform::RegistryKey;
using platform::ValueType;

namespace {

constexpr SettingDef Text(SettingId id, std::string_view name, std::string_view fallback) {
    return {id, name, SettingKind::Text, fallback, false};
}
constexpr SettingDef Bool(SettingId id, std::string_view name, bool fallback) {
    return {id, name, SettingKind::Bool, {}, fallback};
}

constexpr bool IsListSeparator(char c) {
    return c == '.' || c == ',' || c == ';' || c == ' ';
}

void WriteText(RegistryKey& key, std::string_view name, const std::string& text) {
    // The terminating NUL is part of a REG_SZ's data.
    key.WriteValue(name, ValueType::Sz, std::string_view(text.c_str(), text.size() + 1));
}

void WriteBool(RegistryKey& key, std::string_view name, bool value) {
    const char dword[4] = {value ? '\1' : '\0', '\0', '\0', '\0'};
    key.WriteValue(name, ValueType::Dword, std::string_view(dword, sizeof dword));
}

void TraceFallback(std::string_view name, std::string_view reason) {
    platform::Trace("registry", "default for '" + std::string(name) + "': " + std::string(reason));
}

}  // namespace

// The one table both programs' copies are read and written by, in their fixed order.
const std::array<SettingDef, kSettingCount> kSettings = {{
    Text(SettingId::FileTypes, "FileTypes", "mp3,wav,midi,mid,rmi"),
    Bool(SettingId::notPlayWithSize, "notPlayWithSize", true),
    Bool(SettingId::doSizeLess, "doSizeLess", true),
    Text(SettingId::SizeLess, "SizeLess", "200"),
    Bool(SettingId::doSizeMore, "doSizeMore", true),
    Text(SettingId::SizeMore, "SizeMore", "30000"),
    Bool(SettingId::notPlayWithType, "notPlayWithType", false),
    Text(SettingId::NotFileTypes, "NotFileTypes", "midi,mid,rmi"),
    Bool(SettingId::EndLessPlay, "EndLessPlay", false),
    Bool(SettingId::AutoUpgrade, "AutoUpgrade", true),
    Bool(SettingId::doBeep, "doBeep", false),
    Bool(SettingId::doMessage, "doMessage", true),
    Bool(SettingId::doRandomSort, "doRandomSort", false),
    Bool(SettingId::AutoSave, "AutoSave", true),
    Bool(SettingId::AutoPlay, "AutoPlay", true),
    Bool(SettingId::RemovableDrives, "RemovableDrives", true),
    Bool(SettingId::ResumePlay, "ResumePlay", false),
    Bool(SettingId::AnnounceTrack, "AnnounceTrack", false),
}};

const SettingDef& Setting(SettingId id) {
    return kSettings[static_cast<std::size_t>(id)];
}

namespace {

// The text of a value as ReadStrDef gives it; `unread` set (and the fallback given) when the value
// could not be read at all.
std::string ReadText(RegistryKey& key, std::string_view name, std::string_view fallback,
                     bool& unread) {
    try {
        const auto value = key.ReadValue(name);
        // A missing or empty value reads as empty text, not as the default.
        if (!value || value->data.empty())
            return {};
        if (value->type != ValueType::Sz && value->type != ValueType::ExpandSz) {
            TraceFallback(name, "not a text");
            return std::string(fallback);
        }
        return value->data.substr(0, value->data.find('\0'));
    } catch (const platform::RegistryError& error) {
        TraceFallback(name, error.what());
        unread = true;
        return std::string(fallback);
    }
}

bool ReadFlag(RegistryKey& key, std::string_view name, bool fallback, bool& unread) {
    try {
        const auto value = key.ReadValue(name);
        if (!value)
            return fallback;
        if (value->type != ValueType::Dword || value->data.size() > 4) {
            TraceFallback(name, "not a 4-byte number");
            return fallback;
        }
        // A shorter DWORD counts with the bytes it has: nonzero in any of them is true.
        return std::any_of(value->data.begin(), value->data.end(), [](char c) { return c != 0; });
    } catch (const platform::RegistryError& error) {
        TraceFallback(name, error.what());
        unread = true;
        return fallback;
    }
}

}  // namespace

std::string ReadStrDef(RegistryKey& key, std::string_view name, std::string_view fallback) {
    bool unread = false;
    return ReadText(key, name, fallback, unread);
}

bool ReadBoolDef(RegistryKey& key, std::string_view name, bool fallback) {
    bool unread = false;
    return ReadFlag(key, name, fallback, unread);
}

SettingsLoad LoadMyReg(platform::Registry& registry, SettingsCopy& copy) {
    SettingsLoad load;
    const auto opening = registry.TryOpenKeyForRead(kSettingsKey);
    if (!opening.key) {
        load.unavailable = opening.unavailable;
        platform::Trace("registry", opening.unavailable ? "settings cannot be read now"
                                                        : "no settings to read");
        return load;
    }
    for (const SettingDef& setting : kSettings) {
        bool unread = false;
        if (setting.kind == SettingKind::Text) {
            copy.PutText(setting.id,
                         ReadText(*opening.key, setting.name, setting.textDefault, unread));
        } else {
            copy.PutBool(setting.id,
                         ReadFlag(*opening.key, setting.name, setting.boolDefault, unread));
        }
        load.unread[static_cast<std::size_t>(setting.id)] = unread;
    }
    load.opened = true;
    return load;
}

bool GetMyReg(platform::Registry& registry, SettingsCopy& copy) {
    return LoadMyReg(registry, copy).opened;
}

bool SetMyReg(platform::Registry& registry, const SettingsCopy& copy, SettingsMask leave) {
    const auto key = registry.OpenKeyForWrite(kSettingsKey);
    if (!key) {
        platform::Trace("registry", "settings key cannot be written");
        return false;
    }
    // A value that cannot be written throws out of here, leaving the later ones as they were.
    for (const SettingDef& setting : kSettings) {
        if (leave[static_cast<std::size_t>(setting.id)]) {
            platform::Trace("registry", "'" + std::string(setting.name) +
                                            "' left as stored: it was never read");
            continue;
        }
        if (setting.kind == SettingKind::Text) {
            WriteText(*key, setting.name, copy.GetText(setting.id));
        } else {
            WriteBool(*key, setting.name, copy.GetBool(setting.id));
        }
    }
    return true;
}

SettingsValues::SettingsValues(const SettingsCopy& from) {
    for (const SettingDef& setting : kSettings) {
        const auto at = static_cast<std::size_t>(setting.id);
        if (setting.kind == SettingKind::Text) {
            texts_[at] = from.GetText(setting.id);
        } else {
            flags_[at] = from.GetBool(setting.id);
        }
    }
}

void SettingsValues::PutText(SettingId id, const std::string& value) {
    texts_[static_cast<std::size_t>(id)] = value;
}

void SettingsValues::PutBool(SettingId id, bool value) {
    flags_[static_cast<std::size_t>(id)] = value;
}

std::string SettingsValues::GetText(SettingId id) const {
    return texts_[static_cast<std::size_t>(id)];
}

bool SettingsValues::GetBool(SettingId id) const {
    return flags_[static_cast<std::size_t>(id)];
}

TArString SplitList(std::string_view text) {
    // Walks from the end, so the items come out last first.
    TArString items;
    std::size_t end = text.size();
    while (end > 0) {
        if (IsListSeparator(text[end - 1])) {
            --end;
            continue;
        }
        std::size_t begin = end;
        while (begin > 0 && !IsListSeparator(text[begin - 1])) --begin;
        items.emplace_back(text.substr(begin, end - begin));
        end = begin;
    }
    return items;
}

}  // namespace lumetra
