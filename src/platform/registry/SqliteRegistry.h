#pragma once
// The registry of the current user kept in one SQLite file, the hive, which every program of the
// user opens at once. Each value written is its own transaction, committed durably before the
// write returns, so a crash loses nothing already written and two processes writing together
// interleave value by value (the last writer wins). Key paths and value names are compared with
// SQLite's NOCASE collation, which folds ASCII letters only.
//
// The hive file may be removed or replaced while a program runs (the user restores a copy, or
// starts afresh): every read and write first checks that the file at the hive's path is still
// the one open (device and inode), and opens the file that is there now if not, so that nothing
// is read from or saved into a file nobody sees any more.

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/registry/Registry.h"

namespace lumetra::platform {

class SqliteRegistry final : public Registry {
  public:
    // How long a read or write waits for another process that holds the hive at that moment.
    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
    // The wait of a program's window thread, which must stay responsive: longer holds are
    // reported as failures, for the program to try again later or off that thread.
    static constexpr std::chrono::milliseconds kWindowBusyTimeout{50};

    // $XDG_CONFIG_HOME/Quandrel/registry.sqlite.
    static std::filesystem::path DefaultHivePath();

    // Nothing is opened or created yet: opening a key for writing creates the hive (folders
    // 0700, file 0600, so only its owner can read the settings); opening one for reading never
    // creates it.
    explicit SqliteRegistry(std::filesystem::path hive = DefaultHivePath(),
                            std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
    ~SqliteRegistry() override;
    SqliteRegistry(const SqliteRegistry&) = delete;
    SqliteRegistry& operator=(const SqliteRegistry&) = delete;

    // Failures (a hive that is not a database, a folder that cannot be written) give null and a
    // trace line "registry <reason>".
    KeyOpening TryOpenKeyForRead(std::string_view path) override;
    std::unique_ptr<RegistryKey> OpenKeyForWrite(std::string_view path) override;

    const std::filesystem::path& HivePath() const;

  private:
    class Connection;
    class Hive;
    class Key;

    // Shared with the keys this registry opened, which may outlive it.
    std::shared_ptr<Hive> hive_;
};

}  // namespace lumetra::platform
