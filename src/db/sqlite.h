// The SQLite adapter: RAII handles over the C API. Every SQLite result code
// that is not a success becomes db::Error here, and nowhere else; only this
// folder sees <sqlite3.h>.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace fitloom::db {

// Any failure reported by SQLite; what() holds SQLite's message.
struct Error : std::runtime_error {
    Error(const std::string& what, int result_code) : std::runtime_error(what), code(result_code) {}
    int code;
};

using Text = std::optional<std::string>;
using Int = std::optional<std::int64_t>;

class Connection;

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
    friend class Connection;
    Statement(Connection& home, sqlite3_stmt* stmt, std::string sql);
    void finish() noexcept;  // finalizes the statement, or gives it back to be kept

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    // A kept statement goes back to its connection when done, under its text.
    Connection* home_ = nullptr;
    std::string sql_;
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
    // The same, for statements that the requests run again and again: when
    // the Statement is done, the compiled form is reset and kept, and the
    // next prepare_kept of the same text takes it up again instead of
    // compiling the text anew. A kept statement must not outlive its
    // connection.
    Statement prepare_kept(std::string sql);
    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;
    // Frees the page cache, the kept statements and other memory the
    // connection can do without while it runs no statement.
    void release_memory();

    // How many compiled statements the connection keeps at most.
    static constexpr std::size_t kMaxKept = 32;
    std::size_t kept_count() const { return kept_.size(); }

  private:
    friend class Statement;
    void keep(std::string sql, sqlite3_stmt* stmt) noexcept;
    void drop_kept() noexcept;

    sqlite3* db_ = nullptr;
    // Compiled statements not in use, the most recently used last.
    std::vector<std::pair<std::string, sqlite3_stmt*>> kept_;
};

// Runs "PRAGMA journal_mode=WAL" on a new connection; the result is not examined.
void set_sqlite_pragma(Connection& conn);

}  // namespace fitloom::db
