#pragma once
// A registry held in memory, for tests of the logic: the same contract as the real hive, plus
// ways to make it fail and to see whether every key it handed out has been closed.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/registry/Registry.h"

namespace lumetra::platform {

class MemoryRegistry final : public Registry {
  public:
    MemoryRegistry();

    KeyOpening TryOpenKeyForRead(std::string_view path) override;
    std::unique_ptr<RegistryKey> OpenKeyForWrite(std::string_view path) override;

    // While set, both opens return null, as when the key cannot be opened or created.
    void RefuseKeys(bool refuse);

    // While set, the registry cannot be read at all, as when another program holds it: opens
    // return null (for reading: unavailable) and reads and writes of open keys throw.
    void HoldElsewhere(bool held);

    // Writing the value `name` (any letter case) throws SetDataFailed and leaves it unchanged.
    void FailWriteOf(std::string_view name);

    // Reading the value `name` (any letter case) throws GetDataFailed.
    void FailReadOf(std::string_view name);

    // Ends every failure set above: values read and write again.
    void ClearFailures();

    // Keys handed out and not yet closed.
    int OpenKeyCount() const;

  private:
    struct StoredValue {
        std::string name;  // as first written
        RegValue value;
    };
    struct State {
        // Both maps are indexed by the ASCII-lowered name.
        std::map<std::string, std::map<std::string, StoredValue>> keys;
        std::set<std::string> failingWrites;
        std::set<std::string> failingReads;
        bool refuseKeys = false;
        bool heldElsewhere = false;
        int openKeys = 0;
    };
    class Key;

    std::shared_ptr<State> state_;
};

}  // namespace lumetra::platform
