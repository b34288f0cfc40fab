#include "platform/ipc/FlockInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/ipc/RuntimeFolder.h"

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

// Someone who only looks at a lock holds it shared for a moment; a taker that meets such a
// look tries again for this long before it believes the lock is held.
constexpr auto kLookerPatience = std::chrono::milliseconds(200);
constexpr auto kRetryPause = std::chrono::milliseconds(1);

fs::path LockFile(std::string_view name) {
    if (name.empty())
        throw InstanceLockError("a lock needs a name");
    try {
        return QuandrelRuntimeFolder() / (EscapedFileName(name) + ".lock");
    } catch (const std::exception& error) {
        throw InstanceLockError(error.what());
    }
}

InstanceLockError Failure(const char* what, const fs::path& file) {
    return InstanceLockError(std::string(what) + " " + file.string() + ": " + std::strerror(errno));
}

// flock, retried when a signal interrupts it. True when the lock was granted; false when it is
// held in a conflicting way. Throws on any other failure.
bool TryFlock(int fd, int operation, const fs::path& file) {
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            throw Failure("cannot lock", file);
    }
}

}  // namespace

FlockInstanceLock::~FlockInstanceLock() {
    for (const auto& [name, fd] : held_) close(fd);
}

bool FlockInstanceLock::TryAcquire(std::string_view name) {
    if (held_.contains(name))
        return true;
    const fs::path file = LockFile(name);
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw Failure("cannot open", file);
    try {
        // A holder holds the lock exclusively, a looker (IsHeld) shared and only for a moment.
        // When the exclusive try fails but a shared one succeeds, nobody holds it for real: a
        // looker was in the way, so try again rather than give up the start.
        const auto deadline = std::chrono::steady_clock::now() + kLookerPatience;
        for (;;) {
            if (TryFlock(fd, LOCK_EX, file)) {
                held_.emplace(std::string(name), fd);
                return true;
            }
            if (!TryFlock(fd, LOCK_SH, file) || std::chrono::steady_clock::now() > deadline) {
                close(fd);
                return false;
            }
            flock(fd, LOCK_UN);
            std::this_thread::sleep_for(kRetryPause);
        }
    } catch (...) {
        close(fd);
        throw;
    }
}

bool FlockInstanceLock::IsHeld(std::string_view name) {
    if (held_.contains(name))
        return true;
    const fs::path file = LockFile(name);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;  // never taken since the folder was made
        throw Failure("cannot open", file);
    }
    bool free = false;
    try {
        free = TryFlock(fd, LOCK_SH, file);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);  // drops the shared look, if it was granted
    return !free;
}

void FlockInstanceLock::Release(std::string_view name) {
    const auto found = held_.find(name);
    if (found == held_.end())
        return;
    // Closing the only descriptor of the open file drops the lock; no explicit unlock, which
    // would also take the lock from a forked child still sharing the open file.
    close(found->second);
    held_.erase(found);
}

}  // namespace lumetra::platform
