#include "platform/ipc/FakeInstanceLock.h"

namespace lumetra::platform {

void FakeInstanceLock::ThrowIfFailing() const {
    if (fail_)
        throw InstanceLockError("lock folder unusable (test double told to fail)");
}

bool FakeInstanceLock::TryAcquire(std::string_view name) {
    ThrowIfFailing();
    if (elsewhere_.contains(name))
        return false;
    here_.emplace(name);
    return true;
}

bool FakeInstanceLock::IsHeld(std::string_view name) {
    ThrowIfFailing();
    return here_.contains(name) || elsewhere_.contains(name);
}

void FakeInstanceLock::Release(std::string_view name) {
    if (const auto found = here_.find(name); found != here_.end())
        here_.erase(found);
}

void FakeInstanceLock::HoldElsewhere(std::string_view name) {
    elsewhere_.emplace(name);
}

void FakeInstanceLock::ReleaseElsewhere(std::string_view name) {
    if (const auto found = elsewhere_.find(name); found != elsewhere_.end()) {
        elsewhere_.erase(found);
    }
}

}  // namespace lumetra::platform
