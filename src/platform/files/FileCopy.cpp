#include "platform/files/FileCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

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

std::unique_ptr<StagedFile> StageCopy(const fs::path& source, const fs::path& target,
                                      const CopiedBytesFn& onBytes, std::string& error) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        error = SystemError(source, "cannot open", errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        error = SystemError(source, "cannot read", errno);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error = source.string() + ": not a file";
        return nullptr;
    }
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
    const mode_t mode = (info.st_mode & 07777 & ~(S_ISUID | S_ISGID)) | S_IRUSR | S_IWUSR;
    if (::fchmod(out.get(), mode) != 0) {
        error = SystemError(target, "cannot set its rights", errno);
        return nullptr;
    }
    std::vector<unsigned char> buffer(kChunkBytes);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = SystemError(source, "cannot read", errno);
            return nullptr;
        }
        if (got == 0)
            break;
        if (!WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(got))) {
            error = SystemError(target, "cannot write", errno);
            return nullptr;
        }
        if (onBytes)
            onBytes(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(got)));
    }
    if (::fsync(out.get()) != 0 || out.Close() != 0) {
        error = SystemError(target, "cannot write", errno);
        return nullptr;
    }
    return staged;
}

bool MakeFolders(const fs::path& folder, std::string& error) {
    std::error_code code;
    fs::create_directories(folder, code);
    std::error_code ignored;
    if (fs::is_directory(folder, ignored))
        return true;
    error = folder.string() + ": cannot create the folder" +
            (code ? ": " + code.message() : std::string(": a file of that name is in the way"));
    return false;
}

bool RemoveFile(const fs::path& file, std::string& error) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT)
        return true;
    error = SystemError(file, "cannot remove", errno);
    return false;
}

}  // namespace lumetra::platform
