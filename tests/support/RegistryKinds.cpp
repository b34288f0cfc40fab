#include "RegistryKinds.h"

#include "platform/registry/MemoryRegistry.h"
#include "platform/registry/SqliteRegistry.h"

namespace lumetra::test {

void PrintTo(const RegistryKind& kind, std::ostream* out) {
    *out << kind.name;
}

const std::vector<RegistryKind>& RegistryKinds() {
    static const std::vector<RegistryKind> kinds = {
        {"Memory",
         [](const std::filesystem::path&) { return std::make_unique<platform::MemoryRegistry>(); }},
        {"Sqlite",
         [](const std::filesystem::path& folder) {
             return std::make_unique<platform::SqliteRegistry>(folder / "hive");
         }},
    };
    return kinds;
}

}  // namespace lumetra::test
