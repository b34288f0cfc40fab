#include "common/InstallFiles.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/Manifest.h"
#include "common/Text.h"
#include "platform/files/FileCopy.h"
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

struct CopyJob {
    fs::path source;
    fs::path target;
};

// Carries out copy jobs: reports progress, checks every file against the manifest while it is
// written, and notes the first failure.
class Copier {
  public:
    Copier(const fs::path& sourceRoot, const Manifest* manifest, const CopyProgressFn& progress,
           std::uint64_t bytesTotal)
        : sourceRoot_(sourceRoot), manifest_(manifest), progress_(progress) {
        state_.bytesTotal = bytesTotal;
    }

    // Writes the copy of `job` beside its target; null after a failure (noted).
    std::unique_ptr<platform::StagedFile> Stage(const CopyJob& job) {
        const ManifestFile* line = nullptr;
        if (manifest_ != nullptr) {
            line = manifest_->Find(RelativeManifestPath(sourceRoot_, job.source));
            if (line == nullptr) {
                Fail(job.source.string() + ": not listed in the manifest");
                return nullptr;
            }
        }
        state_.currentFile = job.source;
        Report();
        Sha256 written;
        std::string error;
        auto staged = platform::StageCopy(
            job.source, job.target,
            [&](std::span<const unsigned char> bytes) {
                if (line != nullptr)
                    written.Add(bytes);
                state_.bytesDone += bytes.size();
                Report();
            },
            error);
        if (!staged) {
            Fail(error);
            return nullptr;
        }
        if (line != nullptr) {
            const std::uint64_t size = written.Size();
            if (written.Finish() != line->sha256 || size != line->size) {
                Fail(job.source.string() + ": does not match the manifest");
                return nullptr;
            }
        }
        return staged;
    }

    bool Commit(platform::StagedFile& staged) {
        std::string error;
        if (staged.Commit(error))
            return true;
        Fail(error);
        return false;
    }

    // Copies one file into place at once.
    bool Copy(const CopyJob& job) {
        auto staged = Stage(job);
        return staged && Commit(*staged);
    }

    bool Listed(const fs::path& source) const {
        return manifest_ == nullptr ||
               manifest_->Find(RelativeManifestPath(sourceRoot_, source)) != nullptr;
    }

    void Fail(const std::string& error) {
        platform::Trace("error", "copy " + error);
        if (firstFailure_.empty())
            firstFailure_ = error;
    }
    const std::string& FirstFailure() const { return firstFailure_; }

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
};

std::uint64_t SizeOf(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

bool MakeFoldersTraced(const fs::path& folder, Copier& copier) {
    std::string error;
    if (platform::MakeFolders(folder, error))
        return true;
    copier.Fail(error);
    return false;
}

// Stages every job before it replaces any, so that a failure leaves all targets as they were.
bool CopyAllOrNothing(const std::vector<CopyJob>& jobs, Copier& copier) {
    std::vector<std::unique_ptr<platform::StagedFile>> staged;
    for (const CopyJob& job : jobs) {
        staged.push_back(copier.Stage(job));
        if (!staged.back())
            return false;
    }
    for (auto& file : staged) {
        if (!copier.Commit(*file))
            return false;
    }
    return true;
}

// The files of the prompts' folder `from` and where they go below `to`; folders too.
struct FolderCopy {
    std::vector<fs::path> folders;
    std::vector<CopyJob> files;
};

FolderCopy PlanFolderCopy(const fs::path& from, const fs::path& to) {
    FolderCopy plan;
    plan.folders.push_back(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path target = to / it->path().lexically_relative(from);
        if (it->is_directory()) {
            plan.folders.push_back(target);
        } else if (it->is_regular_file()) {
            plan.files.push_back({it->path(), target});
        }
    }
    return plan;
}

bool CopyFolder(const FolderCopy& plan, Copier& copier) {
    for (const fs::path& folder : plan.folders) {
        if (!MakeFoldersTraced(folder, copier))
            return false;
    }
    for (const CopyJob& job : plan.files) {
        if (!copier.Listed(job.source)) {
            platform::Trace("copy", "left out, not in the manifest: " + job.source.string());
            continue;
        }
        if (!copier.Copy(job))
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
                            const Manifest* manifest, std::string* failure) {
    std::string noted;
    const auto result = [&]() -> CopyResult {
        // Total bytes are only known once the jobs are; progress starts after that.
        std::uint64_t bytesTotal = 0;
        Copier planning(sourceRoot, manifest, {}, 0);
        std::vector<CopyJob> jobs;
        for (std::size_t i = 0; i < source.size(); ++i) {
            const bool qualifies =
                source[i].Exists && (mode == CopyMode::CopyAll || !installed[i].Exists ||
                                     source[i].Version > installed[i].Version);
            if (!qualifies)
                continue;
            jobs.push_back({source[i].FileName, installed[i].FileName});
            if (!MakeFoldersTraced(installed[i].FileName.parent_path(), planning)) {
                noted = planning.FirstFailure();
                return CopyResult::CopyFailed;
            }
        }
        if (jobs.empty()) {
            noted = "no program file to copy";
            platform::Trace("copy", noted);
            return CopyResult::CopyFailed;
        }

        fs::path newHelp;
        fs::path oldHelp;
        const long double newHelpVersion = FindHelpFile(sourceRoot, newHelp);
        const long double oldHelpVersion = FindHelpFile(installDir, oldHelp);
        const bool copyHelp =
            newHelpVersion > oldHelpVersion || (mode == CopyMode::CopyAll && !newHelp.empty());
        if (copyHelp) {
            jobs.push_back({newHelp, installDir / newHelp.filename()});
            if (!MakeFoldersTraced(installDir, planning)) {
                noted = planning.FirstFailure();
                return CopyResult::CopyFailed;
            }
        }

        const fs::path sounds = sourceResource / SoundsFolderName;
        std::error_code error;
        FolderCopy soundsPlan;
        const bool hasSounds = fs::is_directory(sounds, error);
        if (hasSounds)
            soundsPlan = PlanFolderCopy(sounds, installDir / ResourceFolderName / SoundsFolderName);
        for (const CopyJob& job : jobs) bytesTotal += SizeOf(job.source);
        for (const CopyJob& job : soundsPlan.files) bytesTotal += SizeOf(job.source);

        Copier copier(sourceRoot, manifest, progress, bytesTotal);
        if (!CopyAllOrNothing(jobs, copier)) {
            noted = copier.FirstFailure();
            return CopyResult::CopyFailed;
        }
        if (copyHelp && !oldHelp.empty() &&
            // Names that differ in letter case only are two files on this file system.
            oldHelp.filename() != newHelp.filename() && fs::is_regular_file(oldHelp, error)) {
            std::string removeError;
            if (!platform::RemoveFile(oldHelp, removeError))
                platform::Trace("copy", "old help page stays: " + removeError);
        }
        if (!hasSounds)
            return CopyResult::CopyDone;
        if (!CopyFolder(soundsPlan, copier)) {
            noted = copier.FirstFailure();
            return CopyResult::CopyDoneSoundsFailed;
        }
        return CopyResult::CopyDone;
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
    return outcome;
}

}  // namespace lumetra
