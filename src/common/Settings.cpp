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

std::string ReadStrDef(RegistryKey& key, std::string_view name, std::string_view fallback) {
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
        return std::string(fallback);
    }
}

bool ReadBoolDef(RegistryKey& key, std::string_view name, bool fallback) {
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
        return fallback;
    }
}

bool GetMyReg(platform::Registry& registry, SettingsCopy& copy) {
    const auto key = registry.OpenKeyForRead(kSettingsKey);
    if (!key) {
        platform::Trace("registry", "no settings to read");
        return false;
    }
    for (const SettingDef& setting : kSettings) {
        if (setting.kind == SettingKind::Text) {
            copy.PutText(setting.id, ReadStrDef(*key, setting.name, setting.textDefault));
        } else {
            copy.PutBool(setting.id, ReadBoolDef(*key, setting.name, setting.boolDefault));
        }
    }
    return true;
}

bool SetMyReg(platform::Registry& registry, const SettingsCopy& copy) {
    const auto key = registry.OpenKeyForWrite(kSettingsKey);
    if (!key) {
        platform::Trace("registry", "settings key cannot be written");
        return false;
    }
    // A value that cannot be written throws out of here, leaving the later ones as they were.
    for (const SettingDef& setting : kSettings) {
        if (setting.kind == SettingKind::Text) {
            WriteText(*key, setting.name, copy.GetText(setting.id));
        } else {
            WriteBool(*key, setting.name, copy.GetBool(setting.id));
        }
    }
    return true;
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
