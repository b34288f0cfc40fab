// The engine's track catalogue: the scan of the disc, the filters, the orders and the folder runs.

#include <filesystem>
#include <system_error>

#include "common/VersionStamp.h"
#include "platform/files/FolderListing.h"
#include "platform/trace/Trace.h"
#include "player/logic/MainMedi.h"
#include "player/logic/TrackOrder.h"

namespace lumetra::player {

using platform::Trace;

namespace {

std::string_view LastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    path.append(name);
    return path;
}

// A hidden file or folder: its name starts with '.'.
bool IsHiddenName(std::string_view path) {
    return LastComponent(path).starts_with('.');
}

// The mount point as the catalogue's root: no trailing '/', except for "/" itself.
std::string RootFolder(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

}  // namespace

void TMainMedi::SetFileTypes(const std::string& Value) {
    if (EqualsIgnoreAsciiCase(Value, FileTypes))
        return;
    FileTypes = Value;
    TypeList = SplitList(Value);
    // Released now, taken in again with the new types by the next drive check.
    if (DiscLoaded && !AudioCD)
        SetDiscLoaded(false);
}

void TMainMedi::SetNotFileTypes(const std::string& Value) {
    if (EqualsIgnoreAsciiCase(Value, NotFileTypes))
        return;
    NotFileTypes = Value;
    NotTypeList = SplitList(Value);
}

void TMainMedi::LoadTracks() {
    ListChanged();
    FileList.clear();
    NewerUpdater.clear();
    UpdaterPath.clear();
    DropChecks();
    CatalogueRoot = RootFolder(drive_.Root().string());
    if (CatalogueRoot.empty()) {
        Trace("error", "the ready disc has no mount point to scan");
    } else {
        FolderQueue queue{CatalogueRoot};
        while (!queue.empty()) ScanFolder(queue);
    }
    CheckCandidates();
    if (doRandomSort) {
        ShuffleTracks(FileList);
    } else {
        SortTracks();
    }
    ShowList();
    // Checks made at once are weighed here, and an automatic upgrade is armed before anything
    // of the disc plays; checks that take their time are weighed by a later control tick.
    TakeDistributionVerdicts();
}

void TMainMedi::ScanFolder(FolderQueue& Queue) {
    if (Queue.empty())
        return;
    const std::string& folder = Queue.front();
    const bool skipFiles = IsPromptFolder(folder);
    std::string error;
    // Only the root may be reached through a symbolic link: any other folder was listed as a
    // real folder, and a link that replaced it since is not followed.
    const bool listed = platform::ListFolder(
        folder, folder == CatalogueRoot,
        [&](std::string_view name, platform::FolderEntryKind kind) {
            TakeEntry(FolderEntry{name, kind == platform::FolderEntryKind::Folder
                                            ? FolderEntry::Kind::Folder
                                            : FolderEntry::Kind::File},
                      Queue, skipFiles);
        },
        error);
    // A folder that is gone or unreadable is dropped; the scan goes on.
    if (!listed)
        Trace("error", "cannot list " + folder + ": " + error);
    Queue.pop_front();
}

void TMainMedi::TakeEntry(const FolderEntry& Entry, FolderQueue& Queue, bool SkipFiles) {
    if (Entry.Name == "." || Entry.Name == "..")
        return;
    const std::string& folder = Queue.front();
    if (Entry.Type == FolderEntry::Kind::Folder) {
        // Also inside a skipped prompt folder: its subfolders are scanned.
        Queue.push_back(JoinPath(folder, Entry.Name));
        return;
    }
    if (SkipFiles)
        return;
    if (HasType(Entry.Name, TypeList)) {
        FileList.push_back(JoinPath(folder, Entry.Name));
    } else if (EqualsIgnoreAsciiCase(Entry.Name, kUpdaterName)) {
        ConsiderUpdater(JoinPath(folder, Entry.Name));
    }
}

bool TMainMedi::IsPromptFolder(const std::string& Folder) const {
    if (!EqualsIgnoreAsciiCase(LastComponent(Folder), "Sounds"))
        return false;
    const std::string_view parent = FolderPart(Folder);
    if (parent.empty() || !EqualsIgnoreAsciiCase(LastComponent(parent), "Resource"))
        return false;
    // The updater's name in any letter case, as a disc written elsewhere may spell it.
    bool stampedUpdater = false;
    std::string error;
    platform::ListFolder(
        std::string(parent), true,
        [&](std::string_view name, platform::FolderEntryKind kind) {
            if (!stampedUpdater && kind == platform::FolderEntryKind::File &&
                EqualsIgnoreAsciiCase(name, kUpdaterName) &&
                ProductFileVersion(JoinPath(parent, name), StampReader::Player) > 0) {
                stampedUpdater = true;
            }
        },
        error);
    return stampedUpdater;
}

int TMainMedi::CompareTracks(const std::vector<std::string>& List, int I, int J) const {
    return CompareTrackPaths(List[I], List[J], CatalogueRoot, collator_);
}

void TMainMedi::SortTracks() {
    ListChanged();
    ApplyOrder(FileList, TrackOrder(FileList, CatalogueRoot, collator_));
}

void TMainMedi::ShuffleTracks(std::vector<std::string>& List) {
    ListChanged();
    MoveShuffle(List, clock_.MillisecondsSinceMidnight());
}

void TMainMedi::ShowList() {
    host_.ShowTrackList(FileList);
    Trace("list", std::to_string(FileList.size()));
}

bool TMainMedi::IsPlayable(const std::string& Path, std::int64_t MinBytes,
                           std::int64_t MaxBytes) const {
    if (notPlayWithType && HasType(Path, NotTypeList))
        return false;
    // A plain file: links to files followed, folders and hidden files refused.
    std::error_code error;
    if (IsHiddenName(Path) || !std::filesystem::is_regular_file(Path, error))
        return false;
    if (!notPlayWithSize)
        return true;
    const auto bytes = std::filesystem::file_size(Path, error);
    if (error)
        return false;
    const auto size = static_cast<std::int64_t>(bytes);
    if (doSizeLess && !HasType(Path, unit_.MidiTypes) && MinBytes > 0 && size < MinBytes) {
        return false;
    }
    if (doSizeMore && MaxBytes > 0 && size > MaxBytes)
        return false;
    return true;
}

int TMainMedi::NextFolderStart(int Index) const {
    if (!IsValidEntry(Index))
        return -1;
    const std::string_view folder = FolderPart(FileList[Index]);
    for (int i = Index + 1; i < static_cast<int>(FileList.size()); ++i) {
        if (!EqualsIgnoreAsciiCase(FolderPart(FileList[i]), folder))
            return i;
    }
    return -1;
}

int TMainMedi::PrevFolderStart(int Index) const {
    if (!IsValidEntry(Index))
        return -1;
    const std::string_view folder = FolderPart(FileList[Index]);
    int i = Index - 1;
    while (i >= 0 && EqualsIgnoreAsciiCase(FolderPart(FileList[i]), folder)) --i;
    if (i < 0)
        return -1;
    const std::string_view previous = FolderPart(FileList[i]);
    while (i > 0 && EqualsIgnoreAsciiCase(FolderPart(FileList[i - 1]), previous)) --i;
    return i;
}

}  // namespace lumetra::player
