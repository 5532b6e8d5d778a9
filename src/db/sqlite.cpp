/*
 * Wraps SQLite's C handles in owning C++ objects and turns its failing result codes into
 * exceptions. A Connection opens and configures one database handle and compiles SQL into
 * Statements. Parameters are bound before the first step, columns are read after a step that
 * returned true, and reset comes before binding again. A Statement from prepare finalizes its
 * compiled form when it ends, while one from prepare_kept hands it back through keep, so that a
 * later call with the same text finds it in kept_.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <iterator>
#include <mutex>
#include <utility>

#include "text/fold.h"

namespace fitloom::db {
namespace {

constexpr int kBusyTimeoutMs = 10000;

// The one place where SQLite result codes become exceptions.
[[noreturn]] void raise(sqlite3* db, int rc) {
    // sqlite3_errmsg describes the latest call on the handle, so no other call on it may come
    // between the failure and this line.
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw Error(msg ? msg : sqlite3_errstr(rc), rc);
}

void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) raise(db, rc);
}

// Debian's build keeps allocation statistics behind one global mutex; they
// are switched off before SQLite initialises. A library that initialised
// SQLite earlier makes the call fail, which only costs speed.
void configure_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// The compiled form of `sql`; null for a text that holds only comments or
// blanks.
sqlite3_stmt* compile(sqlite3* db, std::string_view sql, unsigned flags) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the view needs no terminator. The null tail argument means that
    // text after the first statement is ignored.
    int rc =
        sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        raise(db, rc);
    }
    return stmt;
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), stmt_(compile(db, sql, 0)) {}

Statement::Statement(Connection& home, sqlite3_stmt* stmt, std::string sql)
    : db_(home.db_), stmt_(stmt), home_(&home), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized or given back first; overwriting stmt_ would leak
        // it.
        finish();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        home_ = std::exchange(other.home_, nullptr);
        sql_ = std::move(other.sql_);
    }
    return *this;
}

Statement::~Statement() {
    finish();
}

void Statement::finish() noexcept {
    // After a move both pointers are null, and finalizing null does nothing. A text without a
    // statement also has a null stmt_, so it never enters the kept list.
    if (home_ && stmt_) {
        home_->keep(std::move(sql_), stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    home_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // A null data pointer would bind NULL: an empty view must stay the empty text.
    static const char empty = '\0';
    const char* data = value.data() ? value.data() : &empty;
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before step.
    check(db_,
          sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
}

Statement& Statement::bind(int index, const char* value) {
    if (!value) return bind_null(index);
    return bind(index, std::string_view(value));
}

Statement& Statement::bind(int index, const Text& value) {
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind(int index, const Int& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
    check(db_, sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    if (!stmt_) return false;  // the text held no statement (only comments or blanks)
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_, rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // The result is ignored because sqlite3_reset repeats the error of the last step, which step
    // has already thrown. Bound values survive a reset.
    if (stmt_) sqlite3_reset(stmt_);
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
    // The text is fetched before its size, since the fetch may convert the value and change its
    // length. Using the size keeps embedded zero bytes.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Text Statement::opt_text(int column) const {
    // The type is asked for first: once text has converted the value, sqlite3_column_type is
    // undefined.
    if (is_null(column)) return std::nullopt;
    return text(column);
}

Int Statement::opt_int(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// --------------------------------------------------------------- Connection

namespace {

// fold_contains(text, needle): 1 when `text`, case-folded, contains `needle`
// (which the caller folded already); 0 for a NULL text.
void fold_contains(sqlite3_context* ctx, int, sqlite3_value** args) {
    const auto* hay = sqlite3_value_text(args[0]);
    const auto* needle = sqlite3_value_text(args[1]);
    if (!hay || !needle) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    std::string_view h(reinterpret_cast<const char*>(hay),
                       static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
    std::string_view n(reinterpret_cast<const char*>(needle),
                       static_cast<std::size_t>(sqlite3_value_bytes(args[1])));
    sqlite3_result_int(ctx, text::folded_contains(h, n) ? 1 : 0);
}

}  // namespace

Connection::Connection(const std::string& path) {
    // This has to precede the open, which initialises SQLite and so ends the time when it can be
    // configured.
    configure_library_once();
    // NOMUTEX leaves out the connection's own lock, so two threads must not use one connection at
    // the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message is copied before the close, which frees the handle that owns it.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw Error(msg + ": " + path, rc);
    }
    // A constructor that throws gets no destructor call, so the handle is closed here on failure.
    try {
        check(db_, sqlite3_busy_timeout(db_, kBusyTimeoutMs));
        check(db_, sqlite3_create_function(db_, "fold_contains", 2,
                                           SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                           nullptr, fold_contains, nullptr, nullptr));
        set_sqlite_pragma(*this);
        exec("PRAGMA synchronous=NORMAL");
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

Connection::~Connection() {
    drop_kept();
    sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(msg, rc);
    }
}

Statement Connection::prepare(std::string_view sql) {
    return Statement(db_, sql);
}

Statement Connection::prepare_kept(std::string sql) {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->first != sql) continue;
        sqlite3_stmt* stmt = it->second;
        // Removing the entry keeps two live Statements from sharing one compiled form. The
        // expression turns the reverse iterator into a forward one to the same entry: for a match
        // at index 1 of 3, it.base() is index 2 and std::next(it).base() is index 1.
        kept_.erase(std::next(it).base());
        return Statement(*this, stmt, std::move(sql));
    }
    sqlite3_stmt* stmt = compile(db_, sql, SQLITE_PREPARE_PERSISTENT);
    return Statement(*this, stmt, std::move(sql));
}

// A statement put back is reset, so that it holds no read snapshot and no
// bound values. When the connection keeps as many as it may, the one used
// longest ago goes.
void Connection::keep(std::string sql, sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    try {
        // With 32 kept, the front one is finalized and 31 remain, so the new one brings the list
        // back to 32.
        if (kept_.size() >= kMaxKept) {
            sqlite3_finalize(kept_.front().second);
            kept_.erase(kept_.begin());
        }
        kept_.emplace_back(std::move(sql), stmt);
    } catch (...) {
        // If the list cannot grow, the statement is finalized instead of leaked; the next use
        // compiles it again.
        sqlite3_finalize(stmt);
    }
}

void Connection::drop_kept() noexcept {
    for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
    kept_.clear();
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

// Rows changed by triggers are not counted, only those the latest INSERT, UPDATE or DELETE changed
// directly.
int Connection::changes() const {
    return sqlite3_changes(db_);
}

bool Connection::in_transaction() const {
    // Autocommit is off between BEGIN and COMMIT or ROLLBACK. SQLite may roll back by itself after
    // some errors, so callers ask here before sending ROLLBACK.
    return sqlite3_get_autocommit(db_) == 0;
}

void Connection::release_memory() {
    drop_kept();
    sqlite3_db_release_memory(db_);
}

void set_sqlite_pragma(Connection& conn) {
    conn.exec("PRAGMA journal_mode=WAL");
}

}  // namespace fitloom::db
