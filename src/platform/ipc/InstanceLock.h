#pragma once
// Named per-user locks that mark a running program: the single-instance start of the player and
// the settings program, and the question "is a player running?" that the settings program and
// the updater ask. A lock only marks presence: nobody ever waits for one.
//
// A lock is held by a process, not by a thread. It is let go when its holder releases it, when
// the InstanceLock object that took it is destroyed, and in every case when the holding process
// ends, however it ends (the kernel drops it with the process), so a crashed program never
// leaves its lock behind.

#include <stdexcept>
#include <string_view>

namespace lumetra::platform {

// What a lock operation raises when the lock cannot be looked at at all (an empty name; the lock
// folder is missing and cannot be made, or belongs to another user; the lock file cannot be
// opened).
class InstanceLockError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class InstanceLock {
  public:
    // Releases every lock this object holds.
    virtual ~InstanceLock() = default;

    // Takes the lock `name` for this process, atomically and without waiting: of two processes
    // trying at the same moment exactly one succeeds. True when this object now holds the lock
    // (also when it held it already); false when another holder has it. Throws
    // InstanceLockError when the lock cannot be looked at.
    virtual bool TryAcquire(std::string_view name) = 0;

    // Whether anybody holds the lock `name` right now (this object included). Looking never
    // takes the lock away from, or out of reach of, a process that is taking it at the same
    // moment. Throws InstanceLockError when the lock cannot be looked at.
    virtual bool IsHeld(std::string_view name) = 0;

    // Lets the lock `name` go when this object holds it; does nothing otherwise. Never throws.
    virtual void Release(std::string_view name) = 0;
};

}  // namespace lumetra::platform
