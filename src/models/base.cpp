/*
 * Wraps SQLite in owning C++ objects and turns its result codes into exceptions. A Session borrows
 * a Connection from the Database on first use and gives it back in shutdown_session, where
 * uncommitted work is rolled back; the Database keeps returned connections in a mutex-guarded idle
 * list for the next borrower. Statements are prepared on a connection, bound, stepped and reset
 * before they run again. A separate watcher connection, under its own mutex, tells callers when
 * the data has changed. init_db applies the schema script, and the timestamp helpers write and
 * reformat stored times.
 */
#include "models/base.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "utils/logging.h"

namespace fitloom::db {
namespace {

// How long SQLite keeps retrying a locked database before it reports busy: 10 seconds.
constexpr int kBusyTimeoutMs = 10000;

// The one place where SQLite result codes become exceptions.
[[noreturn]] void raise(sqlite3* db, int rc) {
    // The connection's message is more specific than the generic text for the code, which serves
    // when there is no handle.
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
    // SQLite accepts this setting only before it initialises, so the first Connection makes the
    // call ahead of its open. The result is deliberately ignored.
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool all_digits(std::string_view s) {
    // Empty text is rejected, so a timestamp ending in a bare "." does not count as having a
    // fraction.
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot read schema script " + path.string());
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "cannot read schema script " + path.string());
    }
    return ss.str();
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        raise(db, rc);
    }
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    // The source gives up the handle, so its destructor finalizes null, which SQLite ignores.
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // A null data pointer would bind NULL: an empty view must stay the empty text.
    static const char empty = '\0';
    const char* data = value.data() ? value.data() : &empty;
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before the
    // statement is stepped. The explicit length keeps embedded NULs.
    check(db_,
          sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
}

Statement& Statement::bind(int index, const char* value) {
    // A null pointer becomes SQL NULL, while "" stays an empty text.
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
    // Returns true for each row and false at the end; any other code, including busy after the
    // timeout, throws.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_, rc);
}

void Statement::run() {
    // Rows are discarded, so this suits statements run for their effect.
    while (step()) {
    }
}

void Statement::reset() {
    // Makes the statement ready to run again; bound values stay until they are bound anew.
    if (stmt_) sqlite3_reset(stmt_);
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
    // The text must be fetched before its byte count: the fetch may convert the value, and the
    // count then describes the converted form. NULL comes back as an empty string; opt_text keeps
    // the two apart.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Text Statement::opt_text(int column) const {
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

Connection::Connection(const std::string& path) {
    configure_library_once();
    // NOMUTEX leaves out SQLite's lock per connection, so two threads must not use one Connection
    // at the same time. The idle list hands each connection to one borrower.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle. Its message is copied before the close, which
        // invalidates it.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw Error(msg + ": " + path, rc);
    }
    try {
        check(db_, sqlite3_busy_timeout(db_, kBusyTimeoutMs));
        set_sqlite_pragma(*this);
        // In WAL mode this syncs at checkpoints rather than at each commit: a power cut may lose
        // the latest commits but does not corrupt the file.
        exec("PRAGMA synchronous=NORMAL");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

Connection::~Connection() {
    sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The message is allocated by SQLite; it is copied, then freed, before the throw.
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(msg, rc);
    }
}

Statement Connection::prepare(std::string_view sql) {
    return Statement(db_, sql);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

int Connection::changes() const {
    return sqlite3_changes(db_);
}

bool Connection::in_transaction() const {
    // Autocommit is off exactly while a transaction is open.
    return sqlite3_get_autocommit(db_) == 0;
}

void set_sqlite_pragma(Connection& conn) {
    // With WAL, readers can go on while another connection writes. The mode is stored in the
    // database file.
    conn.exec("PRAGMA journal_mode=WAL");
}

// ----------------------------------------------------------------- Database

Database::Database(std::string path) : path_(std::move(path)) {}

std::unique_ptr<Connection> Database::acquire() {
    {
        // The lock covers only the list; opening a new connection happens outside it, so a slow
        // open does not hold up other threads.
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return conn;
        }
    }
    return std::make_unique<Connection>(path_);
}

void Database::release(std::unique_ptr<Connection> conn) {
    if (!conn) return;
    // No transaction may survive into the idle list: the next borrower would inherit its changes
    // and locks. The rollback runs before the mutex is taken.
    if (conn->in_transaction()) {
        try {
            conn->exec("ROLLBACK");
        } catch (const Error&) {
            return;  // a connection in an unknown state is closed, not reused
        }
    }
    std::lock_guard lock(mutex_);
    // When the list is full, the connection is closed as the pointer goes out of scope.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

std::size_t Database::idle_count() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

// SQLite's data version is kept per connection and changes when another
// connection commits. The watcher never writes, so its value changes with
// every commit of any other connection. Our own number only ever grows, also
// when the watcher has to be opened again after a failure.
std::uint64_t Database::data_version() {
    // Guards the watcher, its query and the counter, apart from the idle list's mutex.
    std::lock_guard lock(watch_mutex_);
    try {
        if (!watcher_) {
            watcher_ = std::make_unique<Connection>(path_);
            version_query_.emplace(watcher_->prepare("PRAGMA data_version"));
            watched_value_ = 0;
            ++version_;
        }
        version_query_->reset();
        if (!version_query_->step()) throw Error("PRAGMA data_version gave no row", SQLITE_ERROR);
        std::int64_t value = version_query_->int64(0);
        // Ends the query, so the watcher does not keep a read open between calls.
        version_query_->reset();
        if (value != watched_value_) {
            watched_value_ = value;
            ++version_;
        }
        return version_;
    } catch (...) {
        // The query belongs to the watcher, so it goes first. The next call opens both again.
        version_query_.reset();
        watcher_.reset();
        throw;
    }
}

// ------------------------------------------------------------------ Session

Session::Session(Database& db) : db_(db) {}

Session::~Session() {
    try {
        // A destructor must not throw, so errors from the clean-up end here.
        shutdown_session();
    } catch (...) {
    }
}

Connection& Session::conn() {
    // The connection is taken at first use and kept across commits until shutdown_session.
    if (!conn_) conn_ = db_.acquire();
    return *conn_;
}

void Session::begin() {
    // Takes the write lock at once. Waiting for another writer happens here, rather than halfway
    // through when a read would have to become a write.
    conn().exec("BEGIN IMMEDIATE");
}

void Session::commit() {
    // Does nothing without an open transaction, so it may be called after a session that only
    // read.
    if (conn_ && conn_->in_transaction()) conn_->exec("COMMIT");
}

void Session::shutdown_session() {
    // Records of this session may hold changes that are now discarded.
    identity_.clear();
    if (!conn_) return;
    auto conn = std::move(conn_);
    // The session holds no connection from here on; the next conn() borrows one again.
    db_.release(std::move(conn));  // rolls back an open transaction
}

// ------------------------------------------------------------------- Schema

std::vector<std::string> split_schema_script(const std::string& text) {
    // Cuts the text at each semicolon without parsing SQL, so the script must use semicolons only
    // to end statements, not inside literals, comments or trigger bodies.
    std::vector<std::string> statements;
    std::size_t start = 0;
    // The <= lets the last piece through even without a closing semicolon. For "a;b" the start
    // goes 0, 2, 4 and the loop ends, as 4 exceeds the size 3.
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + start, end - start);

        std::string joined;
        bool first = true;
        std::size_t line_start = 0;
        while (line_start <= piece.size()) {
            std::size_t line_end = piece.find('\n', line_start);
            if (line_end == std::string_view::npos) line_end = piece.size();
            std::string_view line = piece.substr(line_start, line_end - line_start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Drops lines that hold only a comment; one that follows SQL on the same line stays,
            // and SQLite skips it.
            if (!trim(line).starts_with("--")) {
                if (!first) joined += '\n';
                joined += line;
                first = false;
            }
            line_start = line_end + 1;
        }
        std::string_view stmt = trim(joined);
        // Blank pieces, such as the one after the final semicolon, are left out.
        if (!stmt.empty()) statements.emplace_back(stmt);
        start = end + 1;
    }
    return statements;
}

void init_db(Database& db, const std::filesystem::path& schema_path) {
    Connection conn(db.path());  // creates the file when it is missing
    std::string script = read_text_file(schema_path);
    for (const auto& statement : split_schema_script(script)) conn.exec(statement);

    std::set<std::string> columns;
    {
        // Column 1 of table_info is the column's name. The inner scope finalizes the query before
        // the table is altered.
        auto info = conn.prepare("PRAGMA table_info(models)");
        while (info.step()) columns.insert(info.text(1));
    }
    // Brings an existing models table without this column up to date; its rows get NULL. The
    // script must have run first, since the table has to exist.
    if (!columns.contains("seed")) conn.exec("ALTER TABLE models ADD COLUMN seed INTEGER");
    // Closes a transaction that the script may have left open; otherwise closing the connection
    // would discard the changes.
    if (conn.in_transaction()) conn.exec("COMMIT");

    static auto log = logging::get("main");
    log->info("Database schema initialized");
}

// --------------------------------------------------------------- Timestamps

std::string utc_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    // The cast rounds toward zero, which is upward before 1970: -0.25 s becomes 0, is moved to -1,
    // and leaves 750000 microseconds instead of a negative count.
    if (secs > now) secs -= seconds(1);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    // Zero-padded fields of fixed width make these texts sort in time order.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));
    return buf;
}

std::string iso_timestamp(const std::string& stored) {
    // Only digits and separators are checked, not ranges. Text of another shape comes back trimmed
    // but otherwise unchanged.
    std::string_view s = trim(stored);
    if (s.empty()) return "";
    // Shapes: "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" and that with ".digits".
    auto date_ok = s.size() >= 10 && all_digits(s.substr(0, 4)) && s[4] == '-' &&
                   all_digits(s.substr(5, 2)) && s[7] == '-' && all_digits(s.substr(8, 2));
    if (!date_ok) return std::string(s);
    std::string date(s.substr(0, 10));
    if (s.size() == 10) return date + "T00:00:00";
    bool time_ok = s.size() >= 19 && (s[10] == ' ' || s[10] == 'T') &&
                   all_digits(s.substr(11, 2)) && s[13] == ':' && all_digits(s.substr(14, 2)) &&
                   s[16] == ':' && all_digits(s.substr(17, 2));
    if (!time_ok) return std::string(s);
    std::string out = date + "T" + std::string(s.substr(11, 8));
    std::string_view rest = s.substr(19);
    if (rest.empty()) return out;
    if (rest[0] != '.' || !all_digits(rest.substr(1))) return std::string(s);
    std::string fraction(rest.substr(1));
    // So 07:08:09.5 becomes 07:08:09.500000, a seventh digit is cut without rounding, and a
    // fraction of zeros is dropped.
    fraction.resize(6, '0');  // microseconds: pad or cut to six digits
    if (fraction != "000000") out += "." + fraction;
    return out;
}

}  // namespace fitloom::db
