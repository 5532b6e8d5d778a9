// The database binding: RAII handles over the SQLite C API, a connection pool
// and the per-request session. Every sqlite3 error is mapped to db::Error here.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "models/read_cache.h"

namespace fitloom::db {

// Any failure reported by SQLite; what() holds SQLite's message.
struct Error : std::runtime_error {
    Error(const std::string& what, int code) : std::runtime_error(what), code(code) {}
    int code;
};

using Text = std::optional<std::string>;
using Int = std::optional<std::int64_t>;

// A prepared statement. Parameters are 1-based, columns 0-based.
class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql);
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    // Exact matches for the common argument types, which would otherwise be
    // ambiguous between the text view and the optional text.
    Statement& bind(int index, const std::string& value);
    Statement& bind(int index, const char* value);
    Statement& bind(int index, const Text& value);
    Statement& bind(int index, const Int& value);
    Statement& bind_null(int index);

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    std::int64_t int64(int column) const;
    std::string text(int column) const;  // NULL reads as ""
    Text opt_text(int column) const;
    Int opt_int(int column) const;
    bool is_null(int column) const;

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// One open connection. A new connection runs "PRAGMA journal_mode=WAL"
// (set_sqlite_pragma) and gets a busy time-out.
class Connection {
  public:
    explicit Connection(const std::string& path);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;
    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// Runs "PRAGMA journal_mode=WAL" on a new connection; the result is not examined.
void set_sqlite_pragma(Connection& conn);

// The database file, its pool of idle connections, and the texts computed
// from its contents that stay good until the next change.
class Database {
  public:
    explicit Database(std::string path);
    const std::string& path() const { return path_; }

    std::unique_ptr<Connection> acquire();
    void release(std::unique_ptr<Connection> conn);

    // Idle connections kept for reuse at most; more are closed on release.
    static constexpr std::size_t kMaxIdle = 32;
    std::size_t idle_count();

    // A number that differs from every earlier answer once any connection (of
    // this process or another) has committed a change to the file, and stays
    // the same otherwise. A change committed before the call is counted.
    // Answered by a connection of its own that never writes; the file must
    // exist (init_db creates it).
    std::uint64_t data_version();

    ReadCache& read_cache() { return read_cache_; }

  private:
    std::string path_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;

    std::mutex watch_mutex_;
    std::unique_ptr<Connection> watcher_;
    std::optional<Statement> version_query_;
    std::int64_t watched_value_ = 0;  // the watcher's last "PRAGMA data_version"
    std::uint64_t version_ = 0;       // ours: counts the changes the watcher saw

    ReadCache read_cache_;
};

// The database session of one request: opened on first use, released by
// shutdown_session (or the destructor), which discards uncommitted work.
// Within a session every lookup of one row yields the same record object.
class Session {
  public:
    explicit Session(Database& db);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    Connection& conn();
    Database& database() { return db_; }

    void begin();   // starts a transaction (BEGIN IMMEDIATE)
    void commit();  // commits an open transaction; a no-op otherwise

    // Identity map: the record of type T with this id, if this session loaded it.
    template <class T>
    std::shared_ptr<T> cached(std::int64_t id) const {
        auto it = identity_.find({std::type_index(typeid(T)), id});
        return it == identity_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    template <class T>
    void remember(std::int64_t id, const std::shared_ptr<T>& record) {
        identity_[{std::type_index(typeid(T)), id}] = record;
    }
    template <class T>
    void forget(std::int64_t id) {
        identity_.erase({std::type_index(typeid(T)), id});
    }

    // Releases the connection: rolls back an open transaction and returns the
    // connection to the pool. Safe to call more than once.
    void shutdown_session();

  private:
    Database& db_;
    std::unique_ptr<Connection> conn_;
    std::map<std::pair<std::type_index, std::int64_t>, std::shared_ptr<void>> identity_;
};

// Splits a schema script into statements: at every ";", dropping lines that
// begin with "--" and skipping empty pieces.
std::vector<std::string> split_schema_script(const std::string& text);

// Creates or updates the schema from the script; adds models.seed when missing.
// Throws on a missing script or a failing statement. Logs "Database schema initialized".
void init_db(Database& db, const std::filesystem::path& schema_path);

// Current UTC time in the stored form "YYYY-MM-DD HH:MM:SS.ffffff".
std::string utc_now();

// Stored timestamp text to its JSON form: "T" between date and time, the
// fraction only when it is not zero. Empty text gives "".
std::string iso_timestamp(const std::string& stored);

}  // namespace fitloom::db
