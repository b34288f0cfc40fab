#include "platform/files/FileCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/trace/Trace.h"

namespace lumetra::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 1 << 20;
// Temporary files are named ".<target name>.lumetra-part-XXXXXX" beside their target.
constexpr std::string_view kPartMarker = ".lumetra-part-";

std::string SystemError(const fs::path& file, std::string_view doing, int error) {
    return file.string() + ": " + std::string(doing) + ": " + std::strerror(error);
}

// A descriptor closed when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close's own error (a delayed write error shows up here).
    int Close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

bool WriteAll(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void FlushFolder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

// Removes the temporaries of earlier copies to `target` that were cut off before their rename.
void RemoveLeftovers(const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + std::string(kPartMarker);
    DIR* dir = ::opendir(target.parent_path().c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6)
            stale.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) ::unlink((target.parent_path() / name).c_str());
}

class LinuxStagedFile final : public StagedFile {
  public:
    LinuxStagedFile(fs::path temporary, fs::path target)
        : temporary_(std::move(temporary)), target_(std::move(target)) {}
    ~LinuxStagedFile() override {
        if (!committed_)
            ::unlink(temporary_.c_str());
    }

    bool Commit(std::string& error) override {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            error = SystemError(target_, "cannot replace", errno);
            return false;
        }
        committed_ = true;
        FlushFolder(target_.parent_path());
        return true;
    }

    const fs::path& Target() const override { return target_; }

  private:
    fs::path temporary_;
    fs::path target_;
    bool committed_ = false;
};

}  // namespace

std::unique_ptr<StagedFile> StageCopy(const OpenFile& source, std::uint64_t maxBytes,
                                      const fs::path& target, fs::perms mode,
                                      const CopiedBytesFn& onBytes, std::string& error) {
    RemoveLeftovers(target);
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + std::string(kPartMarker)))
            .string() +
        "XXXXXX";
    Fd out(::mkstemp(pattern.data()));
    if (out.get() < 0) {
        error = SystemError(target, "cannot write", errno);
        return nullptr;
    }
    // From here on the temporary file goes again on every failure.
    auto staged = std::make_unique<LinuxStagedFile>(fs::path(pattern), target);
    if (::fchmod(out.get(), static_cast<mode_t>(mode) & 0777) != 0) {
        error = SystemError(target, "cannot set its rights", errno);
        return nullptr;
    }
    std::vector<unsigned char> buffer(kChunkBytes);
    for (std::uint64_t done = 0; done < maxBytes;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), maxBytes - done));
        std::size_t got = 0;
        if (!source.ReadAt(done, std::span(buffer.data(), want), got, error))
            return nullptr;
        if (got == 0)
            break;
        if (!WriteAll(out.get(), buffer.data(), got)) {
            error = SystemError(target, "cannot write", errno);
            return nullptr;
        }
        done += got;
        if (onBytes)
            onBytes(std::span<const unsigned char>(buffer.data(), got));
    }
    if (::fsync(out.get()) != 0 || out.Close() != 0) {
        error = SystemError(target, "cannot write", errno);
        return nullptr;
    }
    return staged;
}

void RemoveStagingLeftovers(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> stale;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::size_t marker = name.rfind(kPartMarker);
        if (name.starts_with('.') && marker != std::string::npos &&
            name.size() == marker + kPartMarker.size() + 6 && it->is_regular_file(error)) {
            stale.push_back(it->path());
        }
    }
    for (const fs::path& file : stale) {
        if (::unlink(file.c_str()) != 0)
            Trace("copy", SystemError(file, "cannot remove a cut-off copy", errno));
    }
    if (!stale.empty())
        Trace("copy", "removed " + std::to_string(stale.size()) + " cut-off copies below " +
                          folder.string());
}

bool MakeFolders(const fs::path& folder, std::string& error) {
    fs::path made;
    for (const fs::path& name : folder.lexically_normal()) {
        if (name.empty())
            continue;
        const fs::path parent = made.empty() ? fs::path(".") : made;
        made /= name;
        if (name == made.root_directory())
            continue;
        struct stat info {};
        if (::stat(made.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode))
                continue;
            error = made.string() + ": cannot create the folder: a file of that name is in the way";
            return false;
        }
        if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
            error = SystemError(made, "cannot create the folder", errno);
            return false;
        }
        // The umask may have taken rights away (or a looser one left more): 0755 exactly.
        ::chmod(made.c_str(), 0755);
        FlushFolder(parent);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return true;
    error = folder.string() + ": cannot create the folder";
    return false;
}

bool RemoveFile(const fs::path& file, std::string& error) {
    if (::unlink(file.c_str()) == 0) {
        FlushFolder(file.parent_path());
        return true;
    }
    if (errno == ENOENT)
        return true;
    error = SystemError(file, "cannot remove", errno);
    return false;
}

}  // namespace lumetra::platform
