#include "common/InstallFiles.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/Manifest.h"
#include "common/Text.h"
#include "common/VersionStamp.h"
#include "platform/files/FileCopy.h"
#include "platform/files/OpenFile.h"
#include "platform/trace/Trace.h"

namespace lumetra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHelpPrefix = "Help";
constexpr std::string_view kHelpExtension = ".htm";

// "Help*.htm" as a file search matches it: the prefix and the extension in any letter case.
bool IsHelpFileName(std::string_view name) {
    return name.size() >= kHelpPrefix.size() + kHelpExtension.size() &&
           EqualsIgnoreAsciiCase(name.substr(0, kHelpPrefix.size()), kHelpPrefix) &&
           EqualsIgnoreAsciiCase(name.substr(name.size() - kHelpExtension.size()), kHelpExtension);
}

// The version number in a help file's name: its digits and dots, in their order.
long double HelpVersion(const fs::path& helpPath) {
    const std::string name = helpPath.filename().string();
    const std::string stem = name.substr(0, name.rfind('.'));
    std::string number;
    for (const char c : stem) {
        if ((c >= '0' && c <= '9') || c == '.')
            number += c;
    }
    long double version = 0;
    return ParseDecimal(number, version) ? version : 0;
}

// The access rights of installed files, whatever the source's.
constexpr fs::perms kProgramRights = fs::perms(0755);
constexpr fs::perms kDataRights = fs::perms(0644);

// Where the record of a failed update is kept in the settings store.
constexpr std::string_view kUpdateKey = "\\SOFTWARE\\Quandrel\\Lumetra\\Update";
constexpr std::string_view kFailedValue = "FailedDistribution";

struct CopyJob {
    fs::path source;
    fs::path target;
    fs::perms rights = kDataRights;
};

// Carries out copy jobs: opens every source once below the source root without links, reports
// progress, checks every file against the manifest while it is written, and notes the first
// failure.
class Copier {
  public:
    Copier(const fs::path& sourceRoot, const Manifest* manifest, const CopyProgressFn& progress,
           std::uint64_t bytesTotal)
        : sourceRoot_(sourceRoot), manifest_(manifest), progress_(progress) {
        state_.bytesTotal = bytesTotal;
    }

    // Writes the copy of `job` beside its target; null after a failure (noted).
    std::unique_ptr<platform::StagedFile> Stage(const CopyJob& job) {
        const std::string relative = RelativeManifestPath(sourceRoot_, job.source);
        if (relative.empty()) {
            Fail(job.source.string() + ": not inside the distribution");
            return nullptr;
        }
        const ManifestFile* line = nullptr;
        if (manifest_ != nullptr) {
            line = manifest_->Find(relative);
            if (line == nullptr) {
                Fail(job.source.string() + ": not listed in the manifest");
                return nullptr;
            }
        }
        std::string error;
        const std::optional<platform::OpenFile> source =
            platform::OpenFileBelow(sourceRoot_, relative, error);
        if (!source) {
            Fail(error);
            return nullptr;
        }
        if (line != nullptr && source->Size() != line->size) {
            Fail(job.source.string() + ": does not match the manifest", true);
            return nullptr;
        }
        state_.currentFile = job.source;
        Report();
        Sha256 written;
        std::uint64_t wrote = 0;
        // Never more than the listed size and one byte, which shows a file grown since.
        const std::uint64_t limit = line != nullptr ? line->size + 1 : source->Size();
        auto staged = platform::StageCopy(
            *source, limit, job.target, job.rights,
            [&](std::span<const unsigned char> bytes) {
                if (line != nullptr)
                    written.Add(bytes);
                wrote += bytes.size();
                state_.bytesDone += bytes.size();
                Report();
            },
            error);
        if (!staged) {
            Fail(error);
            return nullptr;
        }
        // Flushed to the disc by now.
        state_.bytesDone += wrote;
        Report();
        if (line != nullptr) {
            const std::uint64_t size = written.Size();
            if (written.Finish() != line->sha256 || size != line->size) {
                Fail(job.source.string() + ": does not match the manifest", true);
                return nullptr;
            }
        }
        return staged;
    }

    bool Commit(platform::StagedFile& staged) {
        std::string error;
        if (staged.Commit(error)) {
            state_.bytesDone += kPlacingBytes;
            Report();
            return true;
        }
        Fail(error);
        return false;
    }

    // Copies one file into place at once.
    bool Copy(const CopyJob& job) {
        auto staged = Stage(job);
        return staged && Commit(*staged);
    }

    bool MakeFolders(const fs::path& folder) {
        std::string error;
        if (platform::MakeFolders(folder, error))
            return true;
        Fail(error);
        return false;
    }

    // `sourceChanged`: a source file did not hold the bytes of its manifest line.
    void Fail(const std::string& error, bool sourceChanged = false) {
        platform::Trace("error", "copy " + error);
        if (firstFailure_.empty()) {
            firstFailure_ = error;
            firstFailureChanged_ = sourceChanged;
        }
    }
    const std::string& FirstFailure() const { return firstFailure_; }
    bool FirstFailureChanged() const { return firstFailureChanged_; }

  private:
    void Report() {
        if (progress_)
            progress_(state_);
    }

    const fs::path& sourceRoot_;
    const Manifest* manifest_;
    CopyProgressFn progress_;
    CopyProgress state_;
    std::string firstFailure_;
    bool firstFailureChanged_ = false;
};

std::uint64_t SizeOf(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

std::string VersionText(long double version) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3Lf", version);
    return text;
}

// The program files of the source as the copy weighs them: those the manifest lists with the
// versions it stamps, when there is one (never what lies at the paths by now).
TFileAr SourcePrograms(const TFileAr& source, const fs::path& sourceRoot,
                       const Manifest* manifest) {
    if (manifest == nullptr)
        return source;
    TFileAr listed = source;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        listed[i].FileName = sourceRoot / ProgramFileNames[i];
        listed[i].Version = manifest->ListedVersion(ProgramFileNames[i]);
        listed[i].Exists = listed[i].Version > 0;
    }
    return listed;
}

// Whether the program file i goes into the installation in `mode`; a program left out so as
// not to replace a higher version is traced.
bool Qualifies(CopyMode mode, const TMyFileInfo& installed, const TMyFileInfo& source) {
    if (!source.Exists)
        return false;
    switch (mode) {
        case CopyMode::CopyAll:
            return true;
        case CopyMode::CopyNewer:
            return !installed.Exists || source.Version > installed.Version;
        case CopyMode::CopyUpgrade:
            if (installed.Exists && source.Version < installed.Version) {
                platform::Trace(
                    "copy", "left out, older than the installed one: " + source.FileName.string() +
                                " " + VersionText(source.Version) + " < " +
                                VersionText(installed.Version));
                return false;
            }
            return true;
    }
    return false;
}

// The help page of the source: with a manifest, the first one it lists in the source's root
// (never an unlisted file found first); otherwise the first the folder gives.
long double SourceHelpFile(const fs::path& sourceRoot, const Manifest* manifest,
                           fs::path& helpPath) {
    if (manifest == nullptr)
        return FindHelpFile(sourceRoot, helpPath);
    helpPath.clear();
    for (const ManifestFile& file : manifest->Files()) {
        if (file.path.find('/') == std::string::npos && IsHelpFileName(file.path)) {
            helpPath = sourceRoot / file.path;
            return HelpVersion(helpPath);
        }
    }
    return 0;
}

bool CopiesHelp(CopyMode mode, const fs::path& newHelp, long double newVersion,
                long double oldVersion) {
    if (newHelp.empty())
        return false;
    switch (mode) {
        case CopyMode::CopyAll:
            return true;
        case CopyMode::CopyNewer:
            return newVersion > oldVersion;
        case CopyMode::CopyUpgrade:
            return newVersion >= oldVersion;
    }
    return false;
}

// Stages every job, so that a failure leaves all targets as they were.
bool StageAll(const std::vector<CopyJob>& jobs, Copier& copier,
              std::vector<std::unique_ptr<platform::StagedFile>>& staged) {
    for (const CopyJob& job : jobs) {
        staged.push_back(copier.Stage(job));
        if (!staged.back())
            return false;
    }
    return true;
}

bool CommitAll(std::vector<std::unique_ptr<platform::StagedFile>>& staged, Copier& copier) {
    for (auto& file : staged) {
        if (!copier.Commit(*file))
            return false;
    }
    return true;
}

// The files of the prompts' folder `from` that go below `to`: with a manifest those it lists
// there, otherwise the regular files found (links not followed). Folders are made only for them.
std::vector<CopyJob> PlanFolderCopy(const fs::path& sourceRoot, const fs::path& from,
                                    const fs::path& to, const Manifest* manifest) {
    std::vector<CopyJob> files;
    if (manifest != nullptr) {
        const std::string prefix = RelativeManifestPath(sourceRoot, from) + "/";
        for (const ManifestFile& file : manifest->Files()) {
            if (prefix.size() > 1 && file.path.starts_with(prefix))
                files.push_back({sourceRoot / file.path, to / file.path.substr(prefix.size())});
        }
        return files;
    }
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_regular_file() && !it->is_symlink())
            files.push_back({it->path(), to / it->path().lexically_relative(from)});
    }
    return files;
}

bool CopyFolder(const std::vector<CopyJob>& files, Copier& copier) {
    for (const CopyJob& job : files) {
        if (!copier.MakeFolders(job.target.parent_path()) || !copier.Copy(job))
            return false;
    }
    return true;
}

}  // namespace

long double FindHelpFile(const fs::path& folder, fs::path& helpPath) {
    helpPath.clear();
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        if (IsHelpFileName(it->path().filename().string())) {
            helpPath = it->path();
            return HelpVersion(helpPath);
        }
    }
    return 0;
}

std::string_view CopyResultName(CopyResult result) {
    switch (result) {
        case CopyResult::CopyFailed:
            return "CopyFailed";
        case CopyResult::CopyError:
            return "CopyError";
        case CopyResult::CopyDone:
            return "CopyDone";
        case CopyResult::CopyDoneSoundsFailed:
            return "CopyDoneSoundsFailed";
    }
    return "CopyError";
}

CopyResult CopyProductFiles(CopyMode mode, const TFileAr& installed, const TFileAr& source,
                            const fs::path& sourceRoot, const fs::path& sourceResource,
                            const fs::path& installDir, const CopyProgressFn& progress,
                            const Manifest* manifest, std::string* failure, bool* sourceChanged) {
    std::string noted;
    bool changed = false;
    const auto result = [&]() -> CopyResult {
        // What an interrupted run left half written goes first.
        platform::RemoveStagingLeftovers(installDir);
        Copier planning(sourceRoot, manifest, {}, 0);
        const TFileAr programs = SourcePrograms(source, sourceRoot, manifest);
        std::vector<CopyJob> programJobs;
        for (std::size_t i = 0; i < programs.size(); ++i) {
            if (!Qualifies(mode, installed[i], programs[i]))
                continue;
            programJobs.push_back({programs[i].FileName, installed[i].FileName, kProgramRights});
            if (!planning.MakeFolders(installed[i].FileName.parent_path())) {
                noted = planning.FirstFailure();
                return CopyResult::CopyFailed;
            }
        }
        if (programJobs.empty()) {
            noted = "no program file to copy";
            platform::Trace("copy", noted);
            return CopyResult::CopyFailed;
        }

        fs::path newHelp;
        fs::path oldHelp;
        const long double newHelpVersion = SourceHelpFile(sourceRoot, manifest, newHelp);
        const long double oldHelpVersion = FindHelpFile(installDir, oldHelp);
        std::vector<CopyJob> helpJobs;
        if (CopiesHelp(mode, newHelp, newHelpVersion, oldHelpVersion)) {
            helpJobs.push_back({newHelp, installDir / newHelp.filename(), kDataRights});
            if (!planning.MakeFolders(installDir)) {
                noted = planning.FirstFailure();
                return CopyResult::CopyFailed;
            }
        }

        const fs::path sounds = sourceResource / SoundsFolderName;
        std::error_code error;
        const bool hasSounds = fs::is_directory(sounds, error);
        const std::vector<CopyJob> soundJobs =
            hasSounds ? PlanFolderCopy(sourceRoot, sounds,
                                       installDir / ResourceFolderName / SoundsFolderName, manifest)
                      : std::vector<CopyJob>{};
        std::uint64_t bytesTotal = 0;
        for (const auto* jobs : std::initializer_list<const std::vector<CopyJob>*>{
                 &programJobs, &helpJobs, &soundJobs}) {
            for (const CopyJob& job : *jobs) bytesTotal += 2 * SizeOf(job.source) + kPlacingBytes;
        }

        // Everything of the program files and the help page is checked before any is replaced.
        Copier copier(sourceRoot, manifest, progress, bytesTotal);
        std::vector<std::unique_ptr<platform::StagedFile>> stagedHelp;
        std::vector<std::unique_ptr<platform::StagedFile>> stagedPrograms;
        if (!StageAll(programJobs, copier, stagedPrograms) ||
            !StageAll(helpJobs, copier, stagedHelp) || !CommitAll(stagedHelp, copier)) {
            noted = copier.FirstFailure();
            changed = copier.FirstFailureChanged();
            return CopyResult::CopyFailed;
        }
        if (!helpJobs.empty() && !oldHelp.empty() &&
            // Names that differ in letter case only are two files on this file system.
            oldHelp.filename() != newHelp.filename() && fs::is_regular_file(oldHelp, error)) {
            std::string removeError;
            if (!platform::RemoveFile(oldHelp, removeError))
                platform::Trace("copy", "old help page stays: " + removeError);
        }
        const bool soundsCopied = CopyFolder(soundJobs, copier);
        if (!soundsCopied)
            noted = copier.FirstFailure();
        // The program files last: once they are new, the update is complete.
        if (!CommitAll(stagedPrograms, copier)) {
            // A rename in the installation: its side, whatever the prompts met before.
            noted = copier.FirstFailure();
            return CopyResult::CopyFailed;
        }
        return soundsCopied ? CopyResult::CopyDone : CopyResult::CopyDoneSoundsFailed;
    };
    CopyResult outcome = CopyResult::CopyError;
    try {
        outcome = result();
    } catch (const std::exception& error) {
        noted = error.what();
        platform::Trace("error", "copy stopped: " + noted);
    } catch (...) {
        noted = "copy stopped by an unknown error";
        platform::Trace("error", noted);
    }
    if (failure != nullptr)
        *failure = noted;
    if (sourceChanged != nullptr)
        *sourceChanged = changed && outcome == CopyResult::CopyFailed;
    return outcome;
}

std::string ReadFailedDistribution(platform::Registry& registry) {
    try {
        const auto key = registry.OpenKeyForRead(kUpdateKey);
        if (!key)
            return {};
        const std::optional<platform::RegValue> value = key->ReadValue(kFailedValue);
        if (!value || value->type != platform::ValueType::Sz)
            return {};
        std::string digest = value->data;
        while (!digest.empty() && digest.back() == '\0') digest.pop_back();
        return digest;
    } catch (const std::exception& error) {
        platform::Trace(
            "upgrade", std::string("the record of failed updates cannot be read: ") + error.what());
        return {};
    }
}

void NoteUpdateOutcome(platform::Registry& registry, const std::string& digest, bool failed) {
    try {
        if (!failed && ReadFailedDistribution(registry).empty())
            return;
        const auto key = registry.OpenKeyForWrite(kUpdateKey);
        if (!key) {
            platform::Trace("upgrade", "the record of failed updates cannot be written");
            return;
        }
        key->WriteValue(kFailedValue, platform::ValueType::Sz, failed ? digest : std::string());
        if (failed)
            platform::Trace("upgrade", "noted as failed, not handed over to again: " + digest);
    } catch (const std::exception& error) {
        platform::Trace("upgrade", std::string("the record of failed updates cannot be written: ") +
                                       error.what());
    }
}

}  // namespace lumetra
