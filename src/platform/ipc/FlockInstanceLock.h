#pragma once
// Instance locks as flock(2) locks on files in the user's private runtime folder
// (RuntimeDir()/Quandrel/<name>.lock). The kernel drops a flock lock when the last descriptor of
// its open file goes, so a program that dies loses its locks at once.
//
// The lock files are opened close-on-exec, so a program started by the holder does not keep
// the lock alive. A child made by fork() without exec shares the holder's open file, and with it
// the lock, until it ends.

#include <map>
#include <string>

#include "platform/ipc/InstanceLock.h"

namespace lumetra::platform {

class FlockInstanceLock final : public InstanceLock {
  public:
    FlockInstanceLock() = default;
    ~FlockInstanceLock() override;
    FlockInstanceLock(const FlockInstanceLock&) = delete;
    FlockInstanceLock& operator=(const FlockInstanceLock&) = delete;

    bool TryAcquire(std::string_view name) override;
    bool IsHeld(std::string_view name) override;
    void Release(std::string_view name) override;

  private:
    std::map<std::string, int, std::less<>> held_;  // lock name -> descriptor holding it
};

}  // namespace lumetra::platform
