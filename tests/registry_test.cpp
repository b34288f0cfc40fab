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
#include <string>
#include <thread>

#include "RegistryKinds.h"
#include "TestSandbox.h"
#include "platform/Registry.h"
#include "platform/linux/SqliteRegistry.h"

namespace lumetra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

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

}  // namespace
}  // namespace lumetra::platform
