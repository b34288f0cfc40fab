#pragma once
// Every test program runs in a sandbox home: before main() starts, HOME and the XDG_* folders
// point into a fresh temporary folder (removed at exit), LUMETRA_POWEROFF_COMMAND is set to a
// harmless command, LUMETRA_CDROM / LUMETRA_TRACE / DBUS_SESSION_BUS_ADDRESS from the caller's
// environment are cleared and DBUS_SYSTEM_BUS_ADDRESS names a bus that does not exist. Nothing a
// test does can touch the real home, the real registry hive, the user's session bus, the
// machine's disks or its power.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumetra::test {

// The sandbox root of this test program (HOME lies below it).
const std::filesystem::path& SandboxRoot();

// A fresh empty folder below the sandbox, removed when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Writes `bytes` to `file`, creating its folders.
void WriteFile(const std::filesystem::path& file, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& file);

// Makes `file` (and its folders) `size` bytes long without writing them: a sparse file, so that
// large sizes cost nothing.
void MakeSparseFile(const std::filesystem::path& file, std::uintmax_t size = 0);

// Sets an environment variable (a null `value` removes it) for the life of the object, and then
// puts back what was there before.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const char* value);
    ScopedEnv(std::string name, const std::string& value)
        : ScopedEnv(std::move(name), value.c_str()) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Folder of the built distribution (Tarvik, Resource/Lumetra, ...) and of the source tree.
std::filesystem::path DistDir();
std::filesystem::path SourceDir();

}  // namespace lumetra::test
