#include "platform/files/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumetra::platform {
namespace {

// Reads the entries of one folder straight from the kernel in large batches: open, getdents64
// and close, nothing per entry. Closes the folder on every path.
class FolderReader {
  public:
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

enum class EntryType { File, Folder, LinkToFolder };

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
    if (type == DT_LNK && fstatat(folder, entry.d_name, &facts, 0) == 0 && S_ISDIR(facts.st_mode))
        return EntryType::LinkToFolder;
    return EntryType::File;
}

}  // namespace

bool ListFolder(const std::string& folder, bool followLink, const FolderVisitor& visit,
                std::string& error) {
    FolderReader reader(folder, followLink);
    if (!reader.IsOpen()) {
        error = std::strerror(errno);
        return false;
    }
    while (const dirent64* entry = reader.Next()) {
        const EntryType type = TypeOf(reader.Fd(), *entry);
        if (type == EntryType::LinkToFolder)
            continue;
        visit(entry->d_name,
              type == EntryType::Folder ? FolderEntryKind::Folder : FolderEntryKind::File);
    }
    if (errno != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace lumetra::platform
