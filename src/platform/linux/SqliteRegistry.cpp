#include "platform/linux/SqliteRegistry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/Trace.h"
#include "platform/UserDirs.h"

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
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_DONE)
            return false;
        throw SqliteFailure(db_, "step");
    }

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

}  // namespace

class SqliteRegistry::Connection {
  public:
    Connection(const fs::path& hive, std::chrono::milliseconds busyTimeout) {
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
            UseWriteAheadLog();
            // Each commit reaches the disk before the write returns.
            Exec(db_, "PRAGMA synchronous = FULL");
            WriteTransaction transaction(db_);
            Exec(db_, kSchema);
            transaction.Commit();
        } catch (...) {
            sqlite3_close_v2(db_);
            throw;
        }
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* db() const { return db_; }

  private:
    // Readers and one writer at a time never block each other, and the mode stays with the file.
    void UseWriteAheadLog() {
        Statement pragma(db_, "PRAGMA journal_mode = WAL");
        if (!pragma.Step() || pragma.TextColumn(0) != "wal") {
            throw std::runtime_error("the hive cannot use a write-ahead log");
        }
    }

    sqlite3* db_ = nullptr;
};

class SqliteRegistry::Key final : public RegistryKey {
  public:
    Key(std::shared_ptr<Connection> connection, sqlite3_int64 id)
        : connection_(std::move(connection)), id_(id) {}

    std::optional<RegValue> ReadValue(std::string_view name) override {
        try {
            Statement select(connection_->db(),
                             "SELECT type, data FROM reg_values WHERE key_id = ?1 AND name = ?2");
            select.BindInt(1, id_);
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
            sqlite3* db = connection_->db();
            WriteTransaction transaction(db);
            // A value written again under another letter case keeps its first name.
            Statement upsert(db,
                             "INSERT INTO reg_values (key_id, name, type, data) "
                             "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (key_id, name) "
                             "DO UPDATE SET type = excluded.type, data = excluded.data");
            upsert.BindInt(1, id_);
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
    std::shared_ptr<Connection> connection_;
    sqlite3_int64 id_;
};

fs::path SqliteRegistry::DefaultHivePath() {
    return ConfigHome() / "Quandrel" / "registry.sqlite";
}

SqliteRegistry::SqliteRegistry(fs::path hive, std::chrono::milliseconds busyTimeout)
    : hive_(std::move(hive)), busyTimeout_(busyTimeout) {}

SqliteRegistry::~SqliteRegistry() = default;

std::shared_ptr<SqliteRegistry::Connection> SqliteRegistry::Connect(bool create) {
    if (connection_)
        return connection_;
    if (create) {
        CreateHiveFile(hive_);
    } else {
        std::error_code error;
        if (!fs::exists(hive_, error))
            return nullptr;
    }
    connection_ = std::make_shared<Connection>(hive_, busyTimeout_);
    return connection_;
}

std::unique_ptr<RegistryKey> SqliteRegistry::OpenKeyForRead(std::string_view path) {
    const auto names = SplitKeyPath(path);
    if (!names) {
        Trace("registry", "not a key path '" + std::string(path) + "'");
        return nullptr;
    }
    try {
        const auto connection = Connect(false);
        if (!connection)
            return nullptr;
        Statement select(connection->db(), "SELECT id FROM reg_keys WHERE path = ?1");
        select.BindText(1, JoinPath(*names, names->size()));
        if (!select.Step())
            return nullptr;
        return std::make_unique<Key>(connection, select.IntColumn(0));
    } catch (const std::exception& error) {
        TraceFailure("cannot open", path, error);
        return nullptr;
    }
}

std::unique_ptr<RegistryKey> SqliteRegistry::OpenKeyForWrite(std::string_view path) {
    const auto names = SplitKeyPath(path);
    if (!names) {
        Trace("registry", "not a key path '" + std::string(path) + "'");
        return nullptr;
    }
    try {
        const auto connection = Connect(true);
        sqlite3* db = connection->db();
        WriteTransaction transaction(db);
        // The keys above it come into being with it, as nested keys do.
        for (std::size_t depth = 1; depth <= names->size(); ++depth) {
            Statement insert(db, "INSERT OR IGNORE INTO reg_keys (path) VALUES (?1)");
            insert.BindText(1, JoinPath(*names, depth));
            insert.Step();
        }
        sqlite3_int64 id = 0;
        {
            Statement select(db, "SELECT id FROM reg_keys WHERE path = ?1");
            select.BindText(1, JoinPath(*names, names->size()));
            if (!select.Step())
                throw std::runtime_error("the key was not created");
            id = select.IntColumn(0);
        }
        transaction.Commit();
        return std::make_unique<Key>(connection, id);
    } catch (const std::exception& error) {
        TraceFailure("cannot create", path, error);
        return nullptr;
    }
}

}  // namespace lumetra::platform
