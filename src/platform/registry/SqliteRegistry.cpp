#include "platform/registry/SqliteRegistry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/UserDirs.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

// Key paths are stored without the root's '\', their names joined by '\'. Value names and paths
// use NOCASE, SQLite's ASCII-only case folding, in every comparison and in the unique indexes.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE COLLATE NOCASE
);
CREATE TABLE IF NOT EXISTS reg_values (
    key_id INTEGER NOT NULL REFERENCES reg_keys (id),
    name TEXT NOT NULL COLLATE NOCASE,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (key_id, name)
) WITHOUT ROWID;
)sql";

std::runtime_error SqliteFailure(sqlite3* db, std::string_view doing) {
    return std::runtime_error(std::string(doing) + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw SqliteFailure(db, sql);
}

// One prepared statement; parameters are always bound, never spliced into the SQL.
class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_,
                               nullptr) != SQLITE_OK) {
            throw SqliteFailure(db, "prepare");
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void BindText(int index, std::string_view text) {
        // An empty view may have no data pointer, which SQLite would store as NULL.
        Check(sqlite3_bind_text(statement_, index, text.empty() ? "" : text.data(),
                                static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    void BindBlob(int index, std::string_view bytes) {
        Check(bytes.empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                            : sqlite3_bind_blob(statement_, index, bytes.data(),
                                                static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    }
    void BindInt(int index, sqlite3_int64 value) {
        Check(sqlite3_bind_int64(statement_, index, value));
    }

    // True while a row is there to read.
    bool Step() {
        const int result = StepCode();
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_DONE)
            return false;
        throw SqliteFailure(db_, "step");
    }

    // sqlite3_step's own result, for a caller that handles SQLITE_BUSY itself.
    int StepCode() { return sqlite3_step(statement_); }

    sqlite3_int64 IntColumn(int column) { return sqlite3_column_int64(statement_, column); }
    std::string TextColumn(int column) {
        const auto* text = sqlite3_column_text(statement_, column);
        return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
    }
    std::string BlobColumn(int column) {
        const void* bytes = sqlite3_column_blob(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        return bytes == nullptr ? std::string()
                                : std::string(static_cast<const char*>(bytes), size);
    }

  private:
    void Check(int result) {
        if (result != SQLITE_OK)
            throw SqliteFailure(db_, "bind");
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Takes the hive's write lock at once (waiting up to the busy timeout for another writer) so that
// a transaction never has to upgrade a read lock, which could fail without waiting. Rolls back
// unless committed.
class WriteTransaction {
  public:
    explicit WriteTransaction(sqlite3* db) : db_(db) { Exec(db_, "BEGIN IMMEDIATE"); }
    ~WriteTransaction() {
        if (sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void Commit() { Exec(db_, "COMMIT"); }

  private:
    sqlite3* db_;
};

std::string JoinPath(const std::vector<std::string>& names, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0)
            path += '\\';
        path += names[i];
    }
    return path;
}

// Creates the missing folders above the hive owner-only, then the hive file itself owner-only,
// before SQLite sees it: SQLite would create it with the umask's mode, open to other users, and
// gives its -wal and -shm files the mode of the hive.
void CreateHiveFile(const fs::path& hive) {
    fs::path folder;
    for (const fs::path& part : hive.parent_path()) {
        folder /= part;
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::runtime_error("cannot create " + folder.string() + ": " +
                                     std::strerror(errno));
        }
    }
    const int fd = open(hive.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + hive.string() + ": " + std::strerror(errno));
    }
    close(fd);
}

void TraceFailure(std::string_view doing, std::string_view path, const std::exception& error) {
    Trace("registry", std::string(doing) + " '" + std::string(path) + "': " + error.what());
}

// Which file a path names at the moment.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> IdentityOf(const fs::path& file) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

// The write-ahead log and its index beside the hive.
fs::path LogFile(const fs::path& hive) {
    return hive.string() + "-wal";
}
fs::path LogIndexFile(const fs::path& hive) {
    return hive.string() + "-shm";
}

// The id of the key `names` in the open hive; nothing when it does not exist.
std::optional<sqlite3_int64> FindKey(sqlite3* db, const std::vector<std::string>& names) {
    Statement select(db, "SELECT id FROM reg_keys WHERE path = ?1");
    select.BindText(1, JoinPath(names, names.size()));
    if (!select.Step())
        return std::nullopt;
    return select.IntColumn(0);
}

// The id of the key `names`, created with the keys above it when absent, as nested keys come
// into being. Runs inside the caller's write transaction.
sqlite3_int64 EnsureKey(sqlite3* db, const std::vector<std::string>& names) {
    for (std::size_t depth = 1; depth <= names.size(); ++depth) {
        Statement insert(db, "INSERT OR IGNORE INTO reg_keys (path) VALUES (?1)");
        insert.BindText(1, JoinPath(names, depth));
        insert.Step();
    }
    const auto id = FindKey(db, names);
    if (!id)
        throw std::runtime_error("the key was not created");
    return *id;
}

}  // namespace

class SqliteRegistry::Connection {
  public:
    Connection(const fs::path& hive, std::chrono::milliseconds busyTimeout) {
        // Taken before the open: a file that replaces the hive in between then shows as a change
        // at the next use, never the other way round.
        const auto identity = IdentityOf(hive);
        if (!identity)
            throw std::runtime_error("cannot find " + hive.string() + ": " + std::strerror(errno));
        identity_ = *identity;
        const int opened = sqlite3_open_v2(hive.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        if (opened != SQLITE_OK) {
            std::runtime_error failure =
                db_ == nullptr ? std::runtime_error("out of memory") : SqliteFailure(db_, "open");
            sqlite3_close_v2(db_);
            throw failure;
        }
        try {
            sqlite3_extended_result_codes(db_, 1);
            sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
            UseWriteAheadLog(busyTimeout);
            // Each commit reaches the disk before the write returns.
            Exec(db_, "PRAGMA synchronous = FULL");
            // Only a hive without its tables needs the write lock to make them: a reader must not
            // wait for another program's write just to look.
            if (!HasSchema()) {
                WriteTransaction transaction(db_);
                Exec(db_, kSchema);
                transaction.Commit();
            }
        } catch (...) {
            sqlite3_close_v2(db_);
            throw;
        }
        log_ = IdentityOf(LogFile(hive));
        logIndex_ = IdentityOf(LogIndexFile(hive));
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* db() const { return db_; }

    // Whether the file at `hive` is still the one this connection has open.
    bool IsStillAt(const fs::path& hive) const { return IdentityOf(hive) == identity_; }

    // Closes the connection to a hive file that has been removed or replaced, and removes the
    // log it leaves at the hive's path: SQLite neither folds in nor removes the log of a file
    // that has moved, and a new file at that path would take that log for its own.
    void CloseMovedHive(const fs::path& hive) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        for (const auto& [file, identity] :
             {std::pair(LogFile(hive), log_), std::pair(LogIndexFile(hive), logIndex_)}) {
            if (identity && IdentityOf(file) == identity)
                unlink(file.c_str());
        }
    }

  private:
    bool HasSchema() {
        Statement count(db_,
                        "SELECT count(*) FROM sqlite_master "
                        "WHERE type = 'table' AND name IN ('reg_keys', 'reg_values')");
        return count.Step() && count.IntColumn(0) == 2;
    }

    // Readers and one writer at a time never block each other, and the mode stays with the file.
    // Switching a fresh file to the log needs it to itself for a moment; when another program
    // does the same, SQLite says "database is locked" at once instead of waiting, so this waits
    // here, as long as any write would.
    void UseWriteAheadLog(std::chrono::milliseconds busyTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
        for (;;) {
            Statement pragma(db_, "PRAGMA journal_mode = WAL");
            const int result = pragma.StepCode();
            if (result == SQLITE_ROW) {
                if (pragma.TextColumn(0) != "wal")
                    throw std::runtime_error("the hive cannot use a write-ahead log");
                return;
            }
            const int primary = result & 0xff;
            if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() >= deadline) {
                throw SqliteFailure(db_, "PRAGMA journal_mode = WAL");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    sqlite3* db_ = nullptr;
    FileIdentity identity_;
    std::optional<FileIdentity> log_;
    std::optional<FileIdentity> logIndex_;
};

// The hive at its path, and the one connection to it.
class SqliteRegistry::Hive {
  public:
    Hive(fs::path path, std::chrono::milliseconds busyTimeout)
        : path_(std::move(path)), busyTimeout_(busyTimeout) {}

    const fs::path& Path() const { return path_; }

    // The connection to the file now at the hive's path, opened when needed, after the hive
    // file has been created when `create` is set. Null when there is no hive file and `create`
    // is not set. Throws std::runtime_error when it cannot be opened.
    Connection* Current(bool create) {
        if (connection_ && !connection_->IsStillAt(path_)) {
            Trace("registry",
                  "the hive " + path_.string() + " was removed or replaced: opened anew");
            connection_->CloseMovedHive(path_);
            connection_.reset();
        }
        if (connection_)
            return connection_.get();
        if (create) {
            CreateHiveFile(path_);
        } else if (!IdentityOf(path_)) {
            return nullptr;
        }
        connection_ = std::make_unique<Connection>(path_, busyTimeout_);
        ++generation_;
        return connection_.get();
    }

    // Changes each time another file is opened: a key's id holds only in the file it came from.
    std::uint64_t Generation() const { return generation_; }

  private:
    const fs::path path_;
    const std::chrono::milliseconds busyTimeout_;
    std::unique_ptr<Connection> connection_;
    std::uint64_t generation_ = 0;
};

class SqliteRegistry::Key final : public RegistryKey {
  public:
    Key(std::shared_ptr<Hive> hive, std::vector<std::string> names, sqlite3_int64 id)
        : hive_(std::move(hive)),
          names_(std::move(names)),
          generation_(hive_->Generation()),
          id_(id) {}

    std::optional<RegValue> ReadValue(std::string_view name) override {
        try {
            Connection* connection = hive_->Current(false);
            if (connection == nullptr)
                return std::nullopt;  // the hive has gone, and its keys with it
            const auto id = IdIn(*connection, false);
            if (!id)
                return std::nullopt;
            Statement select(connection->db(),
                             "SELECT type, data FROM reg_values WHERE key_id = ?1 AND name = ?2");
            select.BindInt(1, *id);
            select.BindText(2, name);
            if (!select.Step())
                return std::nullopt;
            return RegValue{static_cast<ValueType>(select.IntColumn(0)), select.BlobColumn(1)};
        } catch (const std::exception& error) {
            TraceFailure("cannot read", name, error);
            throw GetDataFailed(name);
        }
    }

    void WriteValue(std::string_view name, ValueType type, std::string_view data) override {
        try {
            Connection* connection = hive_->Current(true);
            sqlite3* db = connection->db();
            WriteTransaction transaction(db);
            const auto id = IdIn(*connection, true);
            // A value written again under another letter case keeps its first name.
            Statement upsert(db,
                             "INSERT INTO reg_values (key_id, name, type, data) "
                             "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (key_id, name) "
                             "DO UPDATE SET type = excluded.type, data = excluded.data");
            upsert.BindInt(1, *id);
            upsert.BindText(2, name);
            upsert.BindInt(3, static_cast<std::uint32_t>(type));
            upsert.BindBlob(4, data);
            upsert.Step();
            transaction.Commit();
        } catch (const std::exception& error) {
            TraceFailure("cannot write", name, error);
            throw SetDataFailed(name);
        }
    }

  private:
    // The key's id in the file the hive has open now; in a file opened since, the key is looked
    // up again (and created, inside the caller's write transaction, when `create` is set).
    std::optional<sqlite3_int64> IdIn(Connection& connection, bool create) {
        if (generation_ == hive_->Generation())
            return id_;
        const auto id = create ? std::optional(EnsureKey(connection.db(), names_))
                               : FindKey(connection.db(), names_);
        if (id) {
            id_ = *id;
            generation_ = hive_->Generation();
        }
        return id;
    }

    std::shared_ptr<Hive> hive_;
    const std::vector<std::string> names_;
    std::uint64_t generation_;
    sqlite3_int64 id_;
};

fs::path SqliteRegistry::DefaultHivePath() {
    return ConfigHome() / "Quandrel" / "registry.sqlite";
}

SqliteRegistry::SqliteRegistry(fs::path hive, std::chrono::milliseconds busyTimeout)
    : hive_(std::make_shared<Hive>(std::move(hive), busyTimeout)) {}

SqliteRegistry::~SqliteRegistry() = default;

const fs::path& SqliteRegistry::HivePath() const {
    return hive_->Path();
}

KeyOpening SqliteRegistry::TryOpenKeyForRead(std::string_view path) {
    auto names = SplitKeyPath(path);
    if (!names) {
        Trace("registry", "not a key path '" + std::string(path) + "'");
        return {};
    }
    try {
        Connection* connection = hive_->Current(false);
        if (connection == nullptr)
            return {};
        const auto id = FindKey(connection->db(), *names);
        if (!id)
            return {};
        return {std::make_unique<Key>(hive_, std::move(*names), *id)};
    } catch (const std::exception& error) {
        TraceFailure("cannot open", path, error);
        return {nullptr, true};
    }
}

std::unique_ptr<RegistryKey> SqliteRegistry::OpenKeyForWrite(std::string_view path) {
    auto names = SplitKeyPath(path);
    if (!names) {
        Trace("registry", "not a key path '" + std::string(path) + "'");
        return nullptr;
    }
    try {
        Connection* connection = hive_->Current(true);
        WriteTransaction transaction(connection->db());
        const sqlite3_int64 id = EnsureKey(connection->db(), *names);
        transaction.Commit();
        return std::make_unique<Key>(hive_, std::move(*names), id);
    } catch (const std::exception& error) {
        TraceFailure("cannot create", path, error);
        return nullptr;
    }
}

}  // namespace lumetra::platform
