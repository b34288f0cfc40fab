#pragma once
// The registry contract is held by the SQLite hive and by the in-memory double alike: tests of it,
// and of what is stored through it, run on both.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "TestSandbox.h"
#include "platform/registry/Registry.h"

namespace lumetra::test {

struct RegistryKind {
    const char* name;
    std::function<std::unique_ptr<platform::Registry>(const std::filesystem::path& folder)> make;
};
void PrintTo(const RegistryKind& kind, std::ostream* out);

// The in-memory double and the SQLite hive (in the given folder).
const std::vector<RegistryKind>& RegistryKinds();

// A fresh registry of the test's kind, its files in a folder of its own.
class OnEachRegistry : public testing::TestWithParam<RegistryKind> {
  protected:
    TempDir folder_;
    std::unique_ptr<platform::Registry> registry_ = GetParam().make(folder_.path());
};

}  // namespace lumetra::test
