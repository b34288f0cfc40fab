#include "platform/registry/MemoryRegistry.h"

#include "platform/text/AsciiCase.h"

namespace lumetra::platform {

class MemoryRegistry::Key final : public RegistryKey {
  public:
    Key(std::shared_ptr<State> state, std::string path)
        : state_(std::move(state)), path_(std::move(path)) {
        ++state_->openKeys;
    }
    ~Key() override { --state_->openKeys; }

    std::optional<RegValue> ReadValue(std::string_view name) override {
        const std::string folded = AsciiLowerCopy(name);
        if (state_->heldElsewhere || state_->failingReads.count(folded) != 0)
            throw GetDataFailed(name);
        const auto& values = state_->keys.at(path_);
        const auto found = values.find(folded);
        if (found == values.end())
            return std::nullopt;
        return found->second.value;
    }

    void WriteValue(std::string_view name, ValueType type, std::string_view data) override {
        const std::string folded = AsciiLowerCopy(name);
        if (state_->heldElsewhere || state_->failingWrites.count(folded) != 0)
            throw SetDataFailed(name);
        auto& values = state_->keys.at(path_);
        auto [slot, added] = values.try_emplace(folded, StoredValue{std::string(name), {}});
        slot->second.value = RegValue{type, std::string(data)};
    }

  private:
    std::shared_ptr<State> state_;
    std::string path_;  // the folded path, a key of state_->keys
};

namespace {

// The folded paths of the key and of every key above it, the key's own last.
std::optional<std::vector<std::string>> FoldedPaths(std::string_view path) {
    const auto names = SplitKeyPath(path);
    if (!names)
        return std::nullopt;
    std::vector<std::string> paths;
    std::string current;
    for (const std::string& name : *names) {
        if (!current.empty())
            current += '\\';
        current += AsciiLowerCopy(name);
        paths.push_back(current);
    }
    return paths;
}

}  // namespace

MemoryRegistry::MemoryRegistry() : state_(std::make_shared<State>()) {}

KeyOpening MemoryRegistry::TryOpenKeyForRead(std::string_view path) {
    if (state_->heldElsewhere)
        return {nullptr, true};
    const auto paths = FoldedPaths(path);
    if (state_->refuseKeys || !paths || state_->keys.count(paths->back()) == 0)
        return {};
    return {std::make_unique<Key>(state_, paths->back())};
}

std::unique_ptr<RegistryKey> MemoryRegistry::OpenKeyForWrite(std::string_view path) {
    const auto paths = FoldedPaths(path);
    if (state_->refuseKeys || state_->heldElsewhere || !paths)
        return nullptr;
    for (const std::string& each : *paths) state_->keys[each];
    return std::make_unique<Key>(state_, paths->back());
}

void MemoryRegistry::RefuseKeys(bool refuse) {
    state_->refuseKeys = refuse;
}

void MemoryRegistry::HoldElsewhere(bool held) {
    state_->heldElsewhere = held;
}

void MemoryRegistry::FailWriteOf(std::string_view name) {
    state_->failingWrites.insert(AsciiLowerCopy(name));
}

void MemoryRegistry::FailReadOf(std::string_view name) {
    state_->failingReads.insert(AsciiLowerCopy(name));
}

void MemoryRegistry::ClearFailures() {
    state_->failingReads.clear();
    state_->failingWrites.clear();
    state_->heldElsewhere = false;
}

int MemoryRegistry::OpenKeyCount() const {
    return state_->openKeys;
}

}  // namespace lumetra::platform
