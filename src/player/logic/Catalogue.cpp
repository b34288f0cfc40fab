// The engine's track catalogue: the scan of the disc, the filters, the orders and the folder runs.
//
// The scan lists folders with getdents64 and takes each entry's type from the listing itself
// (d_type): a catalogue of a hundred thousand files must not cost a hundred thousand stat calls.
// This is the one place where the engine talks POSIX directly; it lists, it never changes files.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/VersionStamp.h"
#include "platform/Trace.h"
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

// Reads the entries of one folder straight from the kernel, in large batches: no stat and no
// other call per folder beyond open, getdents64 and close. Closes the folder on every path.
class FolderReader {
  public:
    // Only the root may be reached through a symbolic link; any other folder was listed as a
    // real folder, and a link that replaced it since is not followed.
    FolderReader(const std::string& folder, bool followLink)
        : fd_(open(folder.c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW))) {}
    ~FolderReader() {
        if (fd_ >= 0)
            close(fd_);
    }
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // The next entry, or nullptr at the end or on a read error (then errno is set).
    const dirent64* Next() {
        if (position_ >= filled_) {
            errno = 0;
            const ssize_t read = getdents64(fd_, buffer_, sizeof buffer_);
            if (read <= 0)
                return nullptr;
            filled_ = static_cast<std::size_t>(read);
            position_ = 0;
        }
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + position_);
        position_ += entry->d_reclen;
        return entry;
    }

  private:
    int fd_;
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    alignas(dirent64) char buffer_[64 * 1024];
};

// What an entry of a listing is. A symbolic link to a folder is neither file nor folder: it is
// never entered (links may loop on a disc); a link to anything else counts as a file.
enum class EntryType { File, Folder, Skip };

EntryType TypeOf(int folder, const dirent64& entry) {
    unsigned char type = entry.d_type;
    struct stat facts {};
    if (type == DT_UNKNOWN) {
        if (fstatat(folder, entry.d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0)
            return EntryType::File;
        if (S_ISDIR(facts.st_mode))
            return EntryType::Folder;
        type = S_ISLNK(facts.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR)
        return EntryType::Folder;
    if (type == DT_LNK && fstatat(folder, entry.d_name, &facts, 0) == 0 && S_ISDIR(facts.st_mode)) {
        return EntryType::Skip;
    }
    return EntryType::File;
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
    FileList.clear();
    NewerUpdater.clear();
    UpdaterPath.clear();
    CatalogueRoot = RootFolder(drive_.Root().string());
    if (CatalogueRoot.empty()) {
        Trace("error", "the ready disc has no mount point to scan");
    } else {
        FolderQueue queue{CatalogueRoot};
        while (!queue.empty()) ScanFolder(queue);
    }
    if (doRandomSort) {
        ShuffleTracks(FileList);
    } else {
        SortTracks();
    }
    ShowList();
    if (!NewerUpdater.empty() && AutoUpgrade) {
        // Nothing of the disc is played: the next tick hands over to the updater.
        unit_.UpgradeRequest.clear();
        UpgradePending = true;
        UpdaterPath = NewerUpdater;
        FileList.clear();
        host_.ClearTrackList();
    }
}

void TMainMedi::ScanFolder(FolderQueue& Queue) {
    if (Queue.empty())
        return;
    const std::string& folder = Queue.front();
    FolderReader reader(folder, folder == CatalogueRoot);
    if (!reader.IsOpen()) {
        // Gone, no folder, or unreadable: dropped, the scan goes on.
        Trace("error", "cannot list " + folder + ": " + std::strerror(errno));
        Queue.pop_front();
        return;
    }
    const bool skipFiles = IsPromptFolder(folder);
    while (const dirent64* entry = reader.Next()) {
        const EntryType type = TypeOf(reader.Fd(), *entry);
        if (type == EntryType::Skip)
            continue;
        TakeEntry(FolderEntry{entry->d_name, type == EntryType::Folder ? FolderEntry::Kind::Folder
                                                                       : FolderEntry::Kind::File},
                  Queue, skipFiles);
    }
    if (errno != 0)
        Trace("error", "listing " + folder + " broke off: " + std::strerror(errno));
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
    FolderReader reader(std::string(parent), true);
    if (!reader.IsOpen())
        return false;
    while (const dirent64* entry = reader.Next()) {
        if (EqualsIgnoreAsciiCase(entry->d_name, kUpdaterName) &&
            ProductFileVersion(JoinPath(parent, entry->d_name), StampReader::Player) > 0) {
            return true;
        }
    }
    return false;
}

int TMainMedi::CompareTracks(const std::vector<std::string>& List, int I, int J) const {
    return CompareTrackPaths(List[I], List[J], CatalogueRoot, collator_);
}

void TMainMedi::SortTracks() {
    ApplyOrder(FileList, TrackOrder(FileList, CatalogueRoot, collator_));
}

void TMainMedi::ShuffleTracks(std::vector<std::string>& List) {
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
    struct stat facts {};
    if (stat(Path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) || IsHiddenName(Path)) {
        return false;
    }
    if (!notPlayWithSize)
        return true;
    const std::int64_t size = facts.st_size;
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

void TMainMedi::ConsiderUpdater(const std::string& /*Path*/) {
    // The weighing of a distribution on the disc arrives with the self-upgrade.
}

void TMainMedi::ReadInstalledInfo() {
    // The installed programs' versions arrive with the self-upgrade.
}

}  // namespace lumetra::player
