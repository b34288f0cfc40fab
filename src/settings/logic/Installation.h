#pragma once
// What the settings program knows about the installation and does to it: the two file tables,
// whether the product is installed (three program files and the autostart entry) and whether
// the folder it runs from holds newer program files; installing, updating and removing.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/Identities.h"
#include "common/InstallFiles.h"

namespace lumetra::settings {

// The messages of installing, updating and removing.
namespace messages {
inline constexpr std::string_view kCopyFailed = "Не удалось скопировать файлы программы Lumetra!";
inline constexpr std::string_view kAutostartFailed =
    "Ошибка! Не удалось поместить программу плеера в автозагрузку!";
inline constexpr std::string_view kInstallError = "Ошибка при установке программы Lumetra";
inline constexpr std::string_view kUpdateSoundsFailed =
    "Обновление завершено. Не удалось скопировать необязательные файлы речевых сообщений, что "
    "не помешает нормальной работе плеера";
inline constexpr std::string_view kInstallSoundsFailed =
    "Установка завершена. Не удалось скопировать необязательные файлы речевых сообщений, что "
    "не помешает нормальной работе плеера";
inline constexpr std::string_view kUpdateDone = "Обновление успешно завершено";
inline constexpr std::string_view kInstallDone = "Установка успешно завершена";
inline constexpr std::string_view kInstallFailed = "Не удалось установить программу Lumetra";
inline constexpr std::string_view kUpdateFailed = "Не удалось обновить программу Lumetra";
inline constexpr std::string_view kRemoveFailed = "Не удалось деинсталлировать программу Lumetra";
inline constexpr std::string_view kRemoveDone = "Деинсталляция успешно завершена";
// Asked before a removal: one stray key must not remove the installation.
inline constexpr std::string_view kRemoveQuestion = "Удалить программу Lumetra?";
}  // namespace messages

// Copies the distribution into the installation (CopyProductFiles with the places of the
// Installation filled in); may throw, which counts as CopyError.
using InstallCopyFn =
    std::function<CopyResult(CopyMode mode, const TFileAr& installed, const TFileAr& source,
                             const CopyProgressFn& progress)>;

struct InstallPlaces {
    std::filesystem::path sourceRoot;      // the folder the settings program runs from
    std::filesystem::path dataHome;        // below which the installation lies (InstallDir)
    std::filesystem::path autostartEntry;  // the player's autostart entry
};

class Installation {
  public:
    Installation(InstallPlaces places, InstallCopyFn copy);

    const InstallPlaces& Places() const { return places_; }

    // Whether the autostart entry starts the installed player.
    bool IsAutoRun() const;
    // Refills InstalledTable, then AutoRunOn and Installed; returns Installed.
    bool IsInsall();
    // Refills SourceTable, then UpdateFound (against InstalledTable as it stands); returns it.
    bool GetSelfFileInfo();
    // Writes the autostart entry (remove false; nothing to do when AutoRunOn) or removes it.
    // True when the autostart folder could be used; otherwise the current AutoRunOn. Throws when
    // the entry cannot be written.
    bool SetAutoRun(bool remove);
    // Copies (everything, or in an update what is missing or newer), then puts the player into
    // autostart; `message` is what the user is told. True on success.
    bool InstallOrUpdate(bool isUpdate, std::string& message, const CopyProgressFn& progress);

    TFileAr InstalledTable{};
    TFileAr SourceTable{};
    bool Installed = false;
    bool AutoRunOn = false;
    bool UpdateFound = false;

  private:
    InstallPlaces places_;
    InstallCopyFn copy_;
};

}  // namespace lumetra::settings
