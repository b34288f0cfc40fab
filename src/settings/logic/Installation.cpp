#include "settings/logic/Installation.h"

#include <exception>

#include "platform/trace/Trace.h"
#include "settings/logic/Autostart.h"

namespace lumetra::settings {

Installation::Installation(InstallPlaces places, InstallCopyFn copy)
    : places_(std::move(places)), copy_(std::move(copy)) {}

bool Installation::IsAutoRun() const {
    return EntryStartsPlayer(places_.autostartEntry, PlayerPath(places_.dataHome));
}

bool Installation::IsInsall() {
    Installed = false;
    AutoRunOn = false;
    bool allThere = true;
    for (std::size_t i = 0; i < ProgramFileNames.size(); ++i) {
        const bool exists = GetInstallFileInfo(InstallDir(places_.dataHome) / ProgramFileNames[i],
                                               InstalledTable, i);
        allThere = allThere && exists;
    }
    AutoRunOn = IsAutoRun();
    Installed = allThere && AutoRunOn;
    return Installed;
}

bool Installation::GetSelfFileInfo() {
    UpdateFound = false;
    for (std::size_t i = 0; i < ProgramFileNames.size(); ++i)
        GetInstallFileInfo(places_.sourceRoot / ProgramFileNames[i], SourceTable, i);
    UpdateFound = SourceIsNewer(SourceTable, InstalledTable);
    return UpdateFound;
}

bool Installation::SetAutoRun(bool remove) {
    if (AutoRunOn && !remove)
        return true;
    if (remove) {
        RemoveAutostartEntry(places_.autostartEntry);
        return true;
    }
    if (!WriteAutostartEntry(places_.autostartEntry, PlayerPath(places_.dataHome)))
        return AutoRunOn;
    return true;
}

bool Installation::InstallOrUpdate(bool isUpdate, std::string& message,
                                   const CopyProgressFn& progress) {
    message = messages::kCopyFailed;
    try {
        const CopyResult result = copy_(isUpdate ? CopyMode::CopyNewer : CopyMode::CopyAll,
                                        InstalledTable, SourceTable, progress);
        if (result == CopyResult::CopyFailed)
            return false;
        if (result == CopyResult::CopyError) {
            message = messages::kInstallError;
            return false;
        }
        if (!SetAutoRun(false)) {
            message = messages::kAutostartFailed;
            return false;
        }
        const bool soundsFailed = result == CopyResult::CopyDoneSoundsFailed;
        if (isUpdate)
            message = soundsFailed ? messages::kUpdateSoundsFailed : messages::kUpdateDone;
        else
            message = soundsFailed ? messages::kInstallSoundsFailed : messages::kInstallDone;
        return true;
    } catch (const std::exception& error) {
        platform::Trace("install", std::string("error: ") + error.what());
        message = messages::kInstallError;
        return false;
    }
}

}  // namespace lumetra::settings
