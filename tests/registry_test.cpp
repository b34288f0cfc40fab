// The registry contract, held by the SQLite hive and by the in-memory double alike, and what only
// the hive promises: owner-only files, durability, a lock it waits for and one it gives up on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RegistryKinds.h"
#include "TestSandbox.h"
#include "platform/registry/Registry.h"
#include "platform/registry/SqliteRegistry.h"

namespace lumetra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "\\SOFTWARE\\Quandrel\\Lumetra";

class RegistryContract : public test::OnEachRegistry {};

TEST_P(RegistryContract, KeyOpensForReadOnlyOnceCreatedAnyCaseWithOrWithoutRoot) {
    EXPECT_EQ(registry_->OpenKeyForRead(kKey), nullptr);
    registry_->OpenKeyForWrite(kKey)->WriteValue("Seen", ValueType::Sz, "yes");

    for (std::string_view path : {"\\SOFTWARE\\Quandrel\\Lumetra", "SOFTWARE\\Quandrel\\Lumetra",
                                  "\\software\\QUANDREL\\lumetra"}) {
        SCOPED_TRACE(path);
        auto key = registry_->OpenKeyForRead(path);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->ReadValue("Seen"), (RegValue{ValueType::Sz, "yes"}));
    }
    // The keys above it were created with it, and hold none of its values.
    auto parent = registry_->OpenKeyForRead("\\Software\\Quandrel");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->ReadValue("Seen"), std::nullopt);
    EXPECT_EQ(registry_->OpenKeyForRead("\\SOFTWARE\\Quandrel\\Lumetra\\Deeper"), nullptr);
}

TEST_P(RegistryContract, PathsThatNameNoKeyOpenNothing) {
    for (std::string_view path : {"", "\\", "A\\\\B", "A\\", "\\\\A"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(registry_->OpenKeyForWrite(path), nullptr);
        EXPECT_EQ(registry_->OpenKeyForRead(path), nullptr);
    }
}

TEST_P(RegistryContract, ValuesKeepTheirTypeAndEveryByte) {
    std::string allBytes;
    for (int byte = 0; byte < 256; ++byte) allBytes += static_cast<char>(byte);
    const struct {
        std::string name;
        RegValue value;
    } cases[] = {
        {"Text", {ValueType::Sz, "mp3,wav\0"s}},
        {"Expandable", {ValueType::ExpandSz, "%HOME%/x\0"s}},
        {"Binary", {ValueType::Binary, allBytes}},
        {"Number", {ValueType::Dword, "\x01\x00\x00\x80"s}},
        {"MultiText", {static_cast<ValueType>(7), "a\0b\0\0"s}},
        {"HighType", {static_cast<ValueType>(0xFFFFFFFFu), "x"}},
        {"Empty", {ValueType::Sz, ""}},
        {"EmbeddedNul", {ValueType::Sz, "mp3\0wav\0"s}},
        {"", {ValueType::Sz, "the key's unnamed value\0"s}},
        {"Имя", {ValueType::Sz, "Проигрывать\0"s}},
        {"x'); DROP TABLE reg_values; --", {ValueType::Binary, "'\"\\"}},
    };
    {
        auto key = registry_->OpenKeyForWrite(kKey);
        for (const auto& each : cases) key->WriteValue(each.name, each.value.type, each.value.data);
    }
    auto key = registry_->OpenKeyForRead(kKey);
    ASSERT_NE(key, nullptr);
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(key->ReadValue(each.name), each.value);
    }
    EXPECT_EQ(key->ReadValue("Missing"), std::nullopt);
}

TEST_P(RegistryContract, ValueNamesIgnoreAsciiCaseOnly) {
    auto key = registry_->OpenKeyForWrite(kKey);
    key->WriteValue("FileTypes", ValueType::Sz, "first");
    key->WriteValue("FILETYPES", ValueType::Dword, "\x02\0\0\0"s);
    EXPECT_EQ(key->ReadValue("filetypes"), (RegValue{ValueType::Dword, "\x02\0\0\0"s}));

    // Cyrillic letters are not ASCII: their cases name different values.
    key->WriteValue("ТИПЫ", ValueType::Sz, "upper");
    key->WriteValue("типы", ValueType::Sz, "lower");
    EXPECT_EQ(key->ReadValue("ТИПЫ"), (RegValue{ValueType::Sz, "upper"}));
    EXPECT_EQ(key->ReadValue("типы"), (RegValue{ValueType::Sz, "lower"}));
}

TEST_P(RegistryContract, KeysHoldTheirOwnValues) {
    registry_->OpenKeyForWrite(kKey)->WriteValue("Name", ValueType::Sz, "player");
    registry_->OpenKeyForWrite("\\SOFTWARE\\Other")->WriteValue("Name", ValueType::Sz, "other");
    EXPECT_EQ(registry_->OpenKeyForRead(kKey)->ReadValue("Name"),
              (RegValue{ValueType::Sz, "player"}));
    EXPECT_EQ(registry_->OpenKeyForRead("\\SOFTWARE\\Other")->ReadValue("Name"),
              (RegValue{ValueType::Sz, "other"}));
}

INSTANTIATE_TEST_SUITE_P(Registries, RegistryContract, testing::ValuesIn(test::RegistryKinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the SQLite hive ---

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A plain SQLite connection to the hive, as another process would hold one.
class RawHive {
  public:
    explicit RawHive(const fs::path& hive) {
        EXPECT_EQ(sqlite3_open_v2(hive.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    ~RawHive() { sqlite3_close_v2(db_); }
    std::string Query(const char* sql) {
        std::string result;
        sqlite3_exec(
            db_, sql,
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
                return 0;
            },
            &result, nullptr);
        return result;
    }
    int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  private:
    sqlite3* db_ = nullptr;
};

TEST(SqliteHive, LivesInTheConfigFolderOwnerOnlyWithAWriteAheadLog) {
    const mode_t oldMask = umask(0);  // so that only the modes the hive asks for can pass
    SqliteRegistry registry;
    const fs::path hive = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Quandrel/registry.sqlite";
    EXPECT_EQ(registry.HivePath(), hive);
    EXPECT_FALSE(fs::exists(hive.parent_path()));

    registry.OpenKeyForWrite(kKey)->WriteValue("doBeep", ValueType::Dword, "\1\0\0\0"s);
    umask(oldMask);

    EXPECT_EQ(ModeOf(hive.parent_path()), 0700u);
    EXPECT_EQ(ModeOf(hive), 0600u);
    EXPECT_EQ(ModeOf(hive.string() + "-wal"), 0600u);
    EXPECT_EQ(RawHive(hive).Query("PRAGMA journal_mode"), "wal");
    fs::remove_all(hive.parent_path());
}

TEST(SqliteHive, ReadingNeverCreatesTheHive) {
    test::TempDir folder;
    SqliteRegistry registry(folder / "sub/hive");
    EXPECT_EQ(registry.OpenKeyForRead(kKey), nullptr);
    EXPECT_FALSE(fs::exists(folder / "sub"));
}

TEST(SqliteHive, ValuesOutliveTheConnectionThatWroteThem) {
    test::TempDir folder;
    SqliteRegistry(folder / "hive")
        .OpenKeyForWrite(kKey)
        ->WriteValue("SizeLess", ValueType::Sz, "0200\0"s);
    SqliteRegistry reader(folder / "hive");
    auto key = reader.OpenKeyForRead(kKey);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->ReadValue("sizeless"), (RegValue{ValueType::Sz, "0200\0"s}));
}

TEST(SqliteHive, AFileThatIsNoDatabaseIsLeftAsItIs) {
    test::TempDir folder;
    const std::string garbage(4096, 'x');
    test::WriteFile(folder / "hive", garbage);
    SqliteRegistry registry(folder / "hive");
    EXPECT_EQ(registry.OpenKeyForRead(kKey), nullptr);
    EXPECT_EQ(registry.OpenKeyForWrite(kKey), nullptr);
    EXPECT_EQ(test::ReadFile(folder / "hive"), garbage);
}

TEST(SqliteHive, AWriteThatCannotGetTheLockFailsAndKeepsTheOldValue) {
    test::TempDir folder;
    SqliteRegistry registry(folder / "hive", std::chrono::milliseconds(100));
    auto key = registry.OpenKeyForWrite(kKey);
    key->WriteValue("SizeLess", ValueType::Sz, "200\0"s);

    RawHive other(folder / "hive");
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    try {
        key->WriteValue("SizeLess", ValueType::Sz, "999\0"s);
        ADD_FAILURE() << "the write went through a held lock";
    } catch (const RegistryError& error) {
        EXPECT_STREQ(error.what(), "Failed to set data for 'SizeLess'");
    }
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(key->ReadValue("SizeLess"), (RegValue{ValueType::Sz, "200\0"s}));
}

TEST(SqliteHive, AWriterWaitsForALockHeldBriefly) {
    test::TempDir folder;
    SqliteRegistry registry(folder / "hive");
    auto key = registry.OpenKeyForWrite(kKey);
    RawHive other(folder / "hive");
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.Exec("COMMIT");
    });
    EXPECT_NO_THROW(key->WriteValue("doBeep", ValueType::Dword, "\1\0\0\0"s));
    release.join();
}

// Another program holds the hive: a reader with the window's short wait never waits for it longer
// than that, reads what it can, and says so when it cannot read at all, which a key that does not
// exist never does.
TEST(SqliteHive, AReaderWaitsBrieflyForAHeldHiveAndTellsAHeldOneFromAMissingKey) {
    const struct {
        const char* name;
        std::vector<const char*> hold;  // what the other program runs, in order
        bool readable;
    } cases[] = {
        {"InAWriteTransaction", {"BEGIN EXCLUSIVE", "UPDATE reg_values SET type = type"}, true},
        {"ForItselfAlone",
         {"PRAGMA locking_mode = EXCLUSIVE", "BEGIN EXCLUSIVE",
          "UPDATE reg_values SET type = type"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        SqliteRegistry(folder / "hive")
            .OpenKeyForWrite(kKey)
            ->WriteValue("ResumePlay", ValueType::Dword, "\1\0\0\0"s);
        std::optional<RawHive> other(std::in_place, folder / "hive");
        for (const char* sql : c.hold) ASSERT_EQ(other->Exec(sql), SQLITE_OK) << sql;

        // A program that starts while the hive is held.
        SqliteRegistry reader(folder / "hive", SqliteRegistry::kWindowBusyTimeout);
        const auto started = std::chrono::steady_clock::now();
        KeyOpening opening = reader.TryOpenKeyForRead(kKey);
        KeyOpening missing = reader.TryOpenKeyForRead("\\SOFTWARE\\Nobody");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited for the holder";
        EXPECT_EQ(opening.key != nullptr, c.readable);
        EXPECT_EQ(opening.unavailable, !c.readable);
        EXPECT_EQ(missing.key, nullptr);
        EXPECT_EQ(missing.unavailable, !c.readable);
        if (opening.key) {
            EXPECT_EQ(opening.key->ReadValue("ResumePlay"),
                      (RegValue{ValueType::Dword, "\1\0\0\0"s}));
        }

        // Let go (the program ends): the same registry reads, and a key that is not there is
        // only missing.
        other.reset();
        opening = reader.TryOpenKeyForRead(kKey);
        ASSERT_NE(opening.key, nullptr);
        EXPECT_EQ(opening.key->ReadValue("ResumePlay"), (RegValue{ValueType::Dword, "\1\0\0\0"s}));
        missing = reader.TryOpenKeyForRead("\\SOFTWARE\\Nobody");
        EXPECT_EQ(missing.key, nullptr);
        EXPECT_FALSE(missing.unavailable);
    }
}

// A writer killed without warning: every value it had finished writing is there, and the hive
// is intact.
TEST(SqliteHive, AKilledWriterLosesNothingItHadWritten) {
    test::TempDir folder;
    const fs::path hive = folder / "hive";
    SqliteRegistry(hive).OpenKeyForWrite(kKey);
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(reports[0]);
        SqliteRegistry registry(hive);
        auto key = registry.OpenKeyForWrite(kKey);
        for (unsigned count = 1;; ++count) {
            key->WriteValue("Count", ValueType::Binary,
                            std::string_view(reinterpret_cast<char*>(&count), sizeof count));
            if (write(reports[1], &count, sizeof count) != sizeof count)
                _exit(1);
        }
    }
    close(reports[1]);
    unsigned lastReported = 0;
    while (lastReported < 40 && read(reports[0], &lastReported, sizeof lastReported) > 0) {
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    unsigned more = 0;
    while (read(reports[0], &more, sizeof more) == sizeof more) lastReported = more;
    close(reports[0]);

    SqliteRegistry reader(hive);
    const auto stored = reader.OpenKeyForRead(kKey)->ReadValue("Count");
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->data.size(), sizeof(unsigned));
    unsigned count = 0;
    std::memcpy(&count, stored->data.data(), sizeof count);
    EXPECT_GE(count, lastReported);
    EXPECT_LE(count, lastReported + 1);  // at most the one it had not reported yet
    EXPECT_EQ(RawHive(hive).Query("PRAGMA integrity_check"), "ok");
}

// Programs that start on a machine where the hive does not exist yet, all at the same moment:
// each creates it and saves a value; none of the saves may be lost.
TEST(SqliteHive, ProgramsCreatingTheHiveAtOnceLoseNoSave) {
    constexpr int kPrograms = 6;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        test::TempDir folder;
        const fs::path hive = folder / "Quandrel/registry.sqlite";
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> programs;
        for (int i = 0; i < kPrograms; ++i) {
            programs.push_back(test::Fork([&, i] {
                close(start[1]);
                char go = 0;
                if (read(start[0], &go, 1) != 0)  // all go when the pipe closes
                    return 3;
                SqliteRegistry registry(hive);
                const auto key = registry.OpenKeyForWrite(kKey);
                if (!key)
                    return 1;
                try {
                    key->WriteValue("Program" + std::to_string(i), ValueType::Dword,
                                    std::string_view(reinterpret_cast<const char*>(&i), 4));
                } catch (const RegistryError&) {
                    return 2;
                }
                return 0;
            }));
        }
        close(start[0]);
        close(start[1]);
        for (const pid_t program : programs) EXPECT_EQ(test::WaitForExit(program, nullptr, 60s), 0);
        SqliteRegistry reader(hive);
        const auto key = reader.OpenKeyForRead(kKey);
        ASSERT_NE(key, nullptr);
        for (int i = 0; i < kPrograms; ++i) {
            EXPECT_EQ(
                key->ReadValue("Program" + std::to_string(i)),
                (RegValue{ValueType::Dword, std::string(reinterpret_cast<const char*>(&i), 4)}))
                << "the save of program " << i << " is lost";
        }
        if (HasFailure())
            break;
    }
}

// The moment that loses a save when programs create the hive together: one holds its first
// write transaction while another switches the fresh file to the write-ahead log, which SQLite
// refuses at once rather than waiting.
TEST(SqliteHive, CreatingTheHiveWaitsForAnotherProgramCreatingItToo) {
    test::TempDir folder;
    const fs::path hive = folder / "hive";
    sqlite3* other = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(hive.c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    // The other program waits for locks as ours do: its commit may meet our connection's
    // passing read lock and must wait it out rather than give up holding its write lock.
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    int committed = SQLITE_ERROR;
    std::thread finish([&] {
        std::this_thread::sleep_for(300ms);
        committed = sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    SqliteRegistry registry(hive);
    const auto key = registry.OpenKeyForWrite(kKey);
    finish.join();
    sqlite3_close_v2(other);
    EXPECT_EQ(committed, SQLITE_OK);
    ASSERT_NE(key, nullptr) << "the save is lost";
    key->WriteValue("AutoSave", ValueType::Dword, "\1\0\0\0"s);
    EXPECT_EQ(SqliteRegistry(hive).OpenKeyForRead(kKey)->ReadValue("AutoSave"),
              (RegValue{ValueType::Dword, "\1\0\0\0"s}));
}

// The hive taken away under a running program: removed (with or without its log), or replaced
// by another copy (a restored one). What the program reads and saves afterwards is what the file
// now at the hive's path holds, through keys opened before and after alike.
TEST(SqliteHive, AHiveRemovedOrReplacedUnderTheProgramIsOpenedAgain) {
    const RegValue before{ValueType::Sz, "before\0"s};
    const RegValue restored{ValueType::Sz, "restored\0"s};
    const RegValue saved{ValueType::Sz, "saved\0"s};
    struct Case {
        const char* what;
        std::function<void(const fs::path& hive)> takeAway;
        std::optional<RegValue> readAfterwards;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& hive) { fs::remove(hive); }, std::nullopt},
        {"removed with its log",
         [](const fs::path& hive) {
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(hive.string() + suffix);
         },
         std::nullopt},
        {"replaced by a restored copy",
         [&](const fs::path& hive) {
             const fs::path copy = hive.parent_path() / "restored";
             SqliteRegistry(copy).OpenKeyForWrite(kKey)->WriteValue("FileTypes", restored.type,
                                                                    restored.data);
             fs::rename(copy, hive);
         },
         restored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir folder;
        const fs::path hive = folder / "hive";
        SqliteRegistry registry(hive);
        const auto openBefore = registry.OpenKeyForWrite(kKey);
        ASSERT_NE(openBefore, nullptr);
        openBefore->WriteValue("FileTypes", before.type, before.data);
        ASSERT_EQ(openBefore->ReadValue("FileTypes"), before);

        c.takeAway(hive);
        EXPECT_EQ(openBefore->ReadValue("FileTypes"), c.readAfterwards);
        EXPECT_EQ(registry.OpenKeyForRead(kKey) != nullptr, c.readAfterwards.has_value());

        // The save at close, through the key opened before and through a new one.
        openBefore->WriteValue("SizeLess", saved.type, saved.data);
        registry.OpenKeyForWrite(kKey)->WriteValue("SizeMore", saved.type, saved.data);

        SqliteRegistry another(hive);
        const auto seen = another.OpenKeyForRead(kKey);
        ASSERT_NE(seen, nullptr) << "the save went into a file nobody sees";
        EXPECT_EQ(seen->ReadValue("SizeLess"), saved);
        EXPECT_EQ(seen->ReadValue("SizeMore"), saved);
        EXPECT_EQ(seen->ReadValue("FileTypes"), c.readAfterwards);
        EXPECT_EQ(RawHive(hive).Query("PRAGMA integrity_check"), "ok");
    }
}

}  // namespace
}  // namespace lumetra::platform
