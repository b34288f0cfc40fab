// The player's copy of the settings: the engine's fields, loaded in table order.

#include "player/logic/MainMedi.h"

namespace lumetra::player {
namespace {

// The engine's field of each boolean setting; null for the texts.
bool TMainMedi::*BoolField(SettingId id) {
    switch (id) {
        case SettingId::notPlayWithSize:
            return &TMainMedi::notPlayWithSize;
        case SettingId::doSizeLess:
            return &TMainMedi::doSizeLess;
        case SettingId::doSizeMore:
            return &TMainMedi::doSizeMore;
        case SettingId::notPlayWithType:
            return &TMainMedi::notPlayWithType;
        case SettingId::EndLessPlay:
            return &TMainMedi::EndLessPlay;
        case SettingId::AutoUpgrade:
            return &TMainMedi::AutoUpgrade;
        case SettingId::doBeep:
            return &TMainMedi::doBeep;
        case SettingId::doMessage:
            return &TMainMedi::doMessage;
        case SettingId::doRandomSort:
            return &TMainMedi::doRandomSort;
        case SettingId::AutoSave:
            return &TMainMedi::AutoSave;
        case SettingId::AutoPlay:
            return &TMainMedi::AutoPlay;
        case SettingId::RemovableDrives:
            return &TMainMedi::RemovableDrives;
        case SettingId::ResumePlay:
            return &TMainMedi::ResumePlay;
        case SettingId::AnnounceTrack:
            return &TMainMedi::AnnounceTrack;
        default:
            return nullptr;
    }
}

// The engine's field of each text setting; null for the booleans.
std::string TMainMedi::*TextField(SettingId id) {
    switch (id) {
        case SettingId::FileTypes:
            return &TMainMedi::FileTypes;
        case SettingId::SizeLess:
            return &TMainMedi::SizeLess;
        case SettingId::SizeMore:
            return &TMainMedi::SizeMore;
        case SettingId::NotFileTypes:
            return &TMainMedi::NotFileTypes;
        default:
            return nullptr;
    }
}

}  // namespace

void TMainMedi::PutText(SettingId id, const std::string& value) {
    switch (id) {
        case SettingId::FileTypes:
            SetFileTypes(value);
            // An empty or missing list always ends as the default one.
            if (FileTypes.empty())
                SetFileTypes(std::string(Setting(SettingId::FileTypes).textDefault));
            break;
        case SettingId::NotFileTypes:
            SetNotFileTypes(value);
            break;
        default:
            if (auto field = TextField(id))
                this->*field = value;
            break;
    }
}

void TMainMedi::PutBool(SettingId id, bool value) {
    if (id == SettingId::AutoPlay) {
        SetAutoPlay(value);
    } else if (id == SettingId::RemovableDrives) {
        SetRemovableDrives(value);
    } else if (auto field = BoolField(id)) {
        this->*field = value;
    }
}

std::string TMainMedi::GetText(SettingId id) const {
    const auto field = TextField(id);
    return field ? this->*field : std::string();
}

bool TMainMedi::GetBool(SettingId id) const {
    const auto field = BoolField(id);
    return field ? this->*field : false;
}

void TMainMedi::ApplyDefaults() {
    for (const SettingDef& setting : kSettings) {
        if (setting.kind == SettingKind::Text) {
            PutText(setting.id, std::string(setting.textDefault));
        } else {
            PutBool(setting.id, setting.boolDefault);
        }
    }
}

}  // namespace lumetra::player
