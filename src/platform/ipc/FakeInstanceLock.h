#pragma once
// Instance locks held in memory, for tests of the logic: the contract of the real locks, with a
// way to play "another process holds this lock" and to make every operation fail.

#include <set>
#include <string>

#include "platform/ipc/InstanceLock.h"

namespace lumetra::platform {

class FakeInstanceLock final : public InstanceLock {
  public:
    bool TryAcquire(std::string_view name) override;
    bool IsHeld(std::string_view name) override;
    void Release(std::string_view name) override;

    // Another process takes, or lets go of (or dies holding), the lock `name`.
    void HoldElsewhere(std::string_view name);
    void ReleaseElsewhere(std::string_view name);

    // While set, TryAcquire and IsHeld throw InstanceLockError.
    void FailAll(bool fail) { fail_ = fail; }

    // This object holds `name`.
    bool HeldHere(std::string_view name) const { return here_.contains(name); }

  private:
    void ThrowIfFailing() const;

    std::set<std::string, std::less<>> here_;
    std::set<std::string, std::less<>> elsewhere_;
    bool fail_ = false;
};

}  // namespace lumetra::platform
