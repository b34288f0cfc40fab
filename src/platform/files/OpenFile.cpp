#include "platform/files/OpenFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace lumetra::platform {

namespace fs = std::filesystem;

namespace {

std::string SystemError(const fs::path& file, int error) {
    return file.string() + ": cannot open: " + std::strerror(error);
}

}  // namespace

OpenFile::OpenFile(int fd, std::uint64_t size, fs::path path)
    : fd_(fd), size_(size), path_(std::move(path)) {}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        path_ = std::move(other.path_);
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool OpenFile::ReadAt(std::uint64_t offset, std::span<unsigned char> into, std::size_t& got,
                      std::string& error) const {
    for (;;) {
        const ssize_t read = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
        if (read >= 0) {
            got = static_cast<std::size_t>(read);
            return true;
        }
        if (errno != EINTR) {
            error = path_.string() + ": cannot read: " + std::strerror(errno);
            return false;
        }
    }
}

std::optional<OpenFile> OpenFileBelow(const fs::path& root, std::string_view relative,
                                      std::string& error) {
    const fs::path full = root / fs::path(relative);
    int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        error = SystemError(root, errno);
        return std::nullopt;
    }
    // Name by name, so that a link anywhere below the root is refused (ELOOP, ENOTDIR).
    std::string_view rest = relative;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        const bool last = slash == std::string_view::npos;
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        const int next = name.empty() ? -1 : ::openat(folder, name.c_str(), flags);
        const int openError = name.empty() ? ENOENT : errno;
        ::close(folder);
        if (next < 0) {
            error = openError == ELOOP || openError == ENOTDIR
                        ? full.string() + ": a link or not a plain file"
                        : SystemError(full, openError);
            return std::nullopt;
        }
        if (!last) {
            folder = next;
            rest.remove_prefix(slash + 1);
            continue;
        }
        struct stat info {};
        if (::fstat(next, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(next);
            error = full.string() + ": not a plain file";
            return std::nullopt;
        }
        // A regular file never blocks; reads go on in the ordinary way.
        ::fcntl(next, F_SETFL, ::fcntl(next, F_GETFL) & ~O_NONBLOCK);
        return OpenFile(next, static_cast<std::uint64_t>(info.st_size), full);
    }
}

std::optional<OpenFile> SealedMemoryCopy(const OpenFile& source, std::uint64_t maxBytes,
                                         std::string& error) {
    // Named after the source, as the process list will show a program started from it.
    const std::string name = source.Path().filename().string().substr(0, 200);
    // Kernels that tell executable memory files apart want to be told; older ones refuse the
    // flag, and their memory files are executable anyway.
#ifdef MFD_EXEC
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (fd < 0 && errno == EINVAL)
        fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
#else
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
#endif
    if (fd < 0) {
        error = source.Path().string() + ": no memory file for its copy: " + std::strerror(errno);
        return std::nullopt;
    }
    OpenFile copy(fd, 0, source.Path());
    std::vector<unsigned char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(maxBytes, std::uint64_t{1} << 20)));
    std::uint64_t done = 0;
    while (done < maxBytes) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), maxBytes - done));
        std::size_t got = 0;
        if (!source.ReadAt(done, std::span(buffer.data(), want), got, error))
            return std::nullopt;
        if (got == 0)
            break;
        for (std::size_t written = 0; written < got;) {
            const ssize_t now = ::pwrite(fd, buffer.data() + written, got - written,
                                         static_cast<off_t>(done + written));
            if (now < 0 && errno == EINTR)
                continue;
            if (now <= 0) {
                error = source.Path().string() +
                        ": cannot copy into memory: " + std::strerror(now < 0 ? errno : ENOSPC);
                return std::nullopt;
            }
            written += static_cast<std::size_t>(now);
        }
        done += got;
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        error = source.Path().string() + ": cannot seal its copy: " + std::strerror(errno);
        return std::nullopt;
    }
    copy.size_ = done;
    return copy;
}

bool AnythingBelow(const fs::path& root, std::string_view relative) {
    std::error_code error;
    return fs::symlink_status(root / fs::path(relative), error).type() != fs::file_type::not_found;
}

}  // namespace lumetra::platform
