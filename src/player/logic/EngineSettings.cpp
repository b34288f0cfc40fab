// The player's copy of the fifteen settings: the engine's fields, loaded in table order.

#include "player/logic/MainMedi.h"

namespace lumetra::player {

void TMainMedi::PutText(SettingId id, const std::string& value) {
    switch (id) {
        case SettingId::FileTypes:
            SetFileTypes(value);
            // An empty or missing list always ends as the default one.
            if (FileTypes.empty())
                SetFileTypes(std::string(Setting(SettingId::FileTypes).textDefault));
            break;
        case SettingId::SizeLess:
            SizeLess = value;
            break;
        case SettingId::SizeMore:
            SizeMore = value;
            break;
        case SettingId::NotFileTypes:
            SetNotFileTypes(value);
            break;
        default:
            break;
    }
}

void TMainMedi::PutBool(SettingId id, bool value) {
    switch (id) {
        case SettingId::notPlayWithSize:
            notPlayWithSize = value;
            break;
        case SettingId::doSizeLess:
            doSizeLess = value;
            break;
        case SettingId::doSizeMore:
            doSizeMore = value;
            break;
        case SettingId::notPlayWithType:
            notPlayWithType = value;
            break;
        case SettingId::EndLessPlay:
            EndLessPlay = value;
            break;
        case SettingId::AutoUpgrade:
            AutoUpgrade = value;
            break;
        case SettingId::doBeep:
            doBeep = value;
            break;
        case SettingId::doMessage:
            doMessage = value;
            break;
        case SettingId::doRandomSort:
            doRandomSort = value;
            break;
        case SettingId::AutoSave:
            AutoSave = value;
            break;
        case SettingId::AutoPlay:
            SetAutoPlay(value);
            break;
        default:
            break;
    }
}

std::string TMainMedi::GetText(SettingId id) const {
    switch (id) {
        case SettingId::FileTypes:
            return FileTypes;
        case SettingId::SizeLess:
            return SizeLess;
        case SettingId::SizeMore:
            return SizeMore;
        case SettingId::NotFileTypes:
            return NotFileTypes;
        default:
            return {};
    }
}

bool TMainMedi::GetBool(SettingId id) const {
    switch (id) {
        case SettingId::notPlayWithSize:
            return notPlayWithSize;
        case SettingId::doSizeLess:
            return doSizeLess;
        case SettingId::doSizeMore:
            return doSizeMore;
        case SettingId::notPlayWithType:
            return notPlayWithType;
        case SettingId::EndLessPlay:
            return EndLessPlay;
        case SettingId::AutoUpgrade:
            return AutoUpgrade;
        case SettingId::doBeep:
            return doBeep;
        case SettingId::doMessage:
            return doMessage;
        case SettingId::doRandomSort:
            return doRandomSort;
        case SettingId::AutoSave:
            return AutoSave;
        case SettingId::AutoPlay:
            return AutoPlay;
        default:
            return false;
    }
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
