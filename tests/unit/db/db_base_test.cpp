// The database binding: schema script splitting, start-up initialisation,
// sessions and the pool, timestamps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "models/base.h"
#include "platform/logging.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using fitloom::db::Connection;
using fitloom::db::Database;
using fitloom::db::Session;
using testing_support::TempDir;

// The tests run the schema script from the source tree itself, so a change to sql/schema.sql is
// exercised here directly. FITLOOM_SOURCE_DIR has to be supplied by the build.
const fs::path kSchema = fs::path(FITLOOM_SOURCE_DIR) / "sql" / "schema.sql";

// Callers look for single names with contains() instead of comparing the whole set, so further
// tables in the schema do not break them.
std::set<std::string> tables(Connection& conn) {
    std::set<std::string> names;
    auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (st.step()) names.insert(st.text(0));
    return names;
}

std::set<std::string> columns(Connection& conn, const std::string& table) {
    std::set<std::string> names;
    auto st = conn.prepare("PRAGMA table_info(" + table + ")");
    while (st.step()) names.insert(st.text(1));
    return names;
}

// The marker keeps a query without rows apart from one whose value is empty or NULL, since text()
// returns "" for both of those.
std::string scalar_text(Connection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    return st.step() ? st.text(0) : "<no row>";
}

// COUNT(*) cannot be negative, so -1 can only mean that no row came back. For other queries a
// stored -1 would look the same.
std::int64_t scalar_int(Connection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    return st.step() ? st.int64(0) : -1;
}

struct SplitCase {
    const char* name;
    std::string script;
    std::vector<std::string> statements;
};

TEST(SplitSchemaScript, Cases) {
    // The cases show that the text is cut at each semicolon first and comment lines are removed
    // from the pieces afterwards. "-- first; second\nSELECT 1;" becomes "-- first", which is
    // dropped, and "second\nSELECT 1", where the rest of the comment has turned into SQL. Quotes
    // are not recognised either, so a schema script must keep semicolons out of string literals
    // and comments.
    const std::vector<SplitCase> cases = {
        {"two statements",
         "CREATE TABLE a (x);CREATE TABLE b (y);",
         {"CREATE TABLE a (x)", "CREATE TABLE b (y)"}},
        {"last piece without semicolon", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
        {"empty text", "", {}},
        {"only blanks and semicolons", " ; \n ;\t;", {}},
        {"piece of comment lines and blank lines is skipped",
         "-- header\n\n   -- indented comment\n;SELECT 1;",
         {"SELECT 1"}},
        {"comment after SQL on the same line is kept",
         "SELECT 1 -- trailing note\n;",
         {"SELECT 1 -- trailing note"}},
        {"comment lines inside a statement are dropped, other lines kept as they are",
         "CREATE TABLE t (\n  a INT,\n  -- note\n  b INT\n)",
         {"CREATE TABLE t (\n  a INT,\n  b INT\n)"}},
        {"a semicolon in a comment line splits there",
         "-- first; second\nSELECT 1;",
         {"second\nSELECT 1"}},
        {"semicolon inside quotes splits too", "SELECT 'a;b';", {"SELECT 'a", "b'"}},
        {"windows line ends", "SELECT 1\r\n-- c\r\n;\r\nSELECT 2\r\n", {"SELECT 1", "SELECT 2"}},
        {"a line with text before the dashes is not a comment line", "x -- y\n;", {"x -- y"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitloom::db::split_schema_script(c.script), c.statements) << c.name;
    }
}

// Gives each test an empty directory for its database and its log, so neither a file nor a log
// line from another test can affect the checks.
class InitDb : public ::testing::Test {
  protected:
    // The level must let info messages through. With a higher threshold the success line would be
    // missing even after a good start, and the tests that expect its absence would prove nothing.
    void SetUp() override {
        log_file_ = dir_.path() / "test.log";
        fitloom::logging::setup(log_file_, spdlog::level::info);
    }
    // Reads the file while logging is still set up, so the checks depend on a message having
    // reached the disk when init_db returns.
    std::string log_text() const { return testing_support::read_file(log_file_); }
    fs::path db_path() const { return dir_.path() / "fitloom.db"; }

    TempDir dir_;
    fs::path log_file_;
};

TEST_F(InitDb, FirstStartCreatesWalFileWithAllTables) {
    // Without this precondition the later existence check could pass on a file that init_db did
    // not create.
    ASSERT_FALSE(fs::exists(db_path()));
    Database db(db_path().string());
    fitloom::db::init_db(db, kSchema);

    EXPECT_TRUE(fs::exists(db_path()));
    // A fresh connection reads what was stored in the file. WAL mode is a lasting property of the
    // database file, while foreign_keys is a setting of each connection, so the 0 expected below
    // describes how Connection opens, not what the script did.
    Connection conn(db.path());
    EXPECT_EQ(scalar_text(conn, "PRAGMA journal_mode"), "wal");
    auto names = tables(conn);
    for (auto t : {"models", "clothing", "generated_images", "composition_presets", "settings"}) {
        EXPECT_TRUE(names.contains(t)) << t;
    }
    EXPECT_TRUE(columns(conn, "models").contains("seed"));
    EXPECT_EQ(scalar_int(conn, "PRAGMA foreign_keys"), 0);
    // The search text includes level and logger name, so a change to the log format fails here as
    // well as a change to the message.
    EXPECT_NE(log_text().find("[INFO] [main] Database schema initialized"), std::string::npos)
        << log_text();
}

TEST_F(InitDb, SecondStartChangesNothing) {
    Database db(db_path().string());
    fitloom::db::init_db(db, kSchema);
    // Declared outside the block so that the definition outlives the connection, which is closed
    // before the second init_db runs.
    std::string models_sql;
    {
        Connection conn(db.path());
        conn.exec(
            "INSERT INTO models (name, image_url, source, status, created_at) "
            "VALUES ('a', '/u', 'upload', 'ready', '2025-01-01 00:00:00.000000')");
        models_sql = scalar_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'models'");
    }
    fitloom::db::init_db(db, kSchema);

    Connection conn(db.path());
    EXPECT_EQ(scalar_int(conn, "SELECT COUNT(*) FROM models"), 1);
    // An ALTER would have rewritten the stored table definition.
    EXPECT_EQ(scalar_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'models'"), models_sql);
}

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a models table built by hand
// without seed can gain the column only through a separate step in init_db. The old row must
// survive, with NULL in the new column.
TEST_F(InitDb, ModelsTableWithoutSeedGainsTheColumn) {
    {
        Connection conn(db_path().string());
        conn.exec(
            "CREATE TABLE models (id INTEGER PRIMARY KEY, name TEXT NOT NULL, image_url TEXT NOT "
            "NULL, source TEXT NOT NULL, prompt TEXT, flux_task_id TEXT, status TEXT NOT NULL, "
            "created_at DATETIME NOT NULL)");
        conn.exec(
            "INSERT INTO models (name, image_url, source, status, created_at) "
            "VALUES ('old', '/uploads/models/a.jpg', 'upload', 'ready', "
            "'2024-05-01 10:00:00.000001')");
    }
    Database db(db_path().string());
    fitloom::db::init_db(db, kSchema);

    Connection conn(db.path());
    EXPECT_TRUE(columns(conn, "models").contains("seed"));
    auto st = conn.prepare("SELECT name, seed FROM models");
    // Reading columns needs a current row, so the test stops here if there is none. The last
    // step() then proves that the row was not duplicated.
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "old");
    EXPECT_TRUE(st.is_null(1));
    EXPECT_FALSE(st.step());
}

TEST_F(InitDb, Failures) {
    Database db(db_path().string());

    // Missing script: the database file exists already, nothing is logged.
    EXPECT_THROW(fitloom::db::init_db(db, dir_.path() / "missing.sql"), std::system_error);
    EXPECT_TRUE(fs::exists(db_path()));
    EXPECT_EQ(log_text().find("Database schema initialized"), std::string::npos);

    // A failing statement ends with SQLite's message.
    auto broken = dir_.path() / "broken.sql";
    // The first statement is valid and the second has a doubled comma, so the error arises after
    // part of the script has already been run.
    testing_support::write_file(broken,
                                "CREATE TABLE IF NOT EXISTS models (id INTEGER);\n"
                                "CREATE TABLE oops (id INTEGER,,);\n");
    try {
        fitloom::db::init_db(db, broken);
        // ADD_FAILURE records the failure without throwing, so the handler below does not swallow
        // it. The try block is used instead of EXPECT_THROW because the message has to be examined
        // too.
        ADD_FAILURE() << "no error";
    } catch (const fitloom::db::Error& e) {
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
    }

    // Without a models table the seed check fails.
    auto no_models = dir_.path() / "no_models.sql";
    testing_support::write_file(no_models, "CREATE TABLE IF NOT EXISTS other (id INTEGER);\n");
    // A second database is needed because the broken script may have left a models table in the
    // first, and then the seed check would find one.
    fitloom::db::Database db2((dir_.path() / "second.db").string());
    try {
        fitloom::db::init_db(db2, no_models);
        ADD_FAILURE() << "no error";
    } catch (const fitloom::db::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no such table: models"), std::string::npos)
            << e.what();
    }
    // The log gathers the whole test, so this one search covers both failing scripts above.
    EXPECT_EQ(log_text().find("Database schema initialized"), std::string::npos);
}

// Starts each test with a fully initialised database, so the settings table exists and is empty.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override { fitloom::db::init_db(db_, kSchema); }
    // Counts through a connection of its own, which sees only committed rows and leaves the pool's
    // idle count untouched.
    std::int64_t count_settings() {
        Connection conn(db_.path());
        return scalar_int(conn, "SELECT COUNT(*) FROM settings");
    }

    // The order of these two members matters: db_ takes its path from dir_ when it is built, and
    // is destroyed before it, while the directory object still exists.
    TempDir dir_;
    Database db_{(dir_.path() / "fitloom.db").string()};
};

TEST_F(SessionTest, ReleaseDiscardsUncommittedWorkAndPoolsTheConnection) {
    {
        Session s(db_);
        s.begin();
        s.conn().exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
        // Released inside the block so that the idle count can be checked before the destructor
        // runs. The destructor then makes a third release, which must not pool the connection
        // twice.
        s.shutdown_session();
        EXPECT_EQ(db_.idle_count(), 1u);
        s.shutdown_session();  // a second call is harmless
    }
    EXPECT_EQ(count_settings(), 0);

    {
        Session s(db_);
        s.begin();
        s.conn().exec("INSERT INTO settings (key, value) VALUES ('b', '2')");
    }  // the destructor releases the same way
    EXPECT_EQ(count_settings(), 0);
    // Still one: the second session took the pooled connection and gave it back. Opening another
    // one would have left two idle.
    EXPECT_EQ(db_.idle_count(), 1u);

    {
        Session s(db_);
        EXPECT_FALSE(s.conn().in_transaction());  // the pooled connection comes back clean
        EXPECT_EQ(db_.idle_count(), 0u);
        s.begin();
        s.conn().exec("INSERT INTO settings (key, value) VALUES ('c', '3')");
        s.commit();
        s.commit();  // nothing open: no-op
    }
    // Of the keys a, b and c only c was committed.
    EXPECT_EQ(count_settings(), 1);
}

TEST_F(SessionTest, PooledConnectionsAreInWalMode) {
    Session a(db_), b(db_);
    EXPECT_EQ(scalar_text(a.conn(), "PRAGMA journal_mode"), "wal");
    // Two live sessions must not share a connection, because a transaction belongs to the
    // connection and one session's rollback would then discard the other's work.
    EXPECT_NE(&a.conn(), &b.conn());
    EXPECT_EQ(&a.conn(), &a.conn());  // one connection per session
}

TEST_F(SessionTest, IdleConnectionsAreCapped) {
    std::vector<std::unique_ptr<Connection>> held;
    // All connections are held at once, which forces the pool to hand out distinct ones. Acquiring
    // and releasing them one by one would reuse a single connection and never reach the cap. The
    // last five releases find the pool full.
    for (std::size_t i = 0; i < Database::kMaxIdle + 5; ++i) held.push_back(db_.acquire());
    for (auto& c : held) db_.release(std::move(c));
    EXPECT_EQ(db_.idle_count(), Database::kMaxIdle);
}

TEST_F(SessionTest, ReleasingIdleMemoryKeepsTheNewestConnectionsAndDropsKeptAnswers) {
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 6; ++i) held.push_back(db_.acquire());
    // These raw pointers serve only to compare identity. Some of the connections are destroyed
    // when the pool shrinks, so the pointers must not be dereferenced.
    std::vector<Connection*> order;
    for (auto& c : held) order.push_back(c.get());
    auto busy = std::move(held.back());
    held.pop_back();
    for (auto& c : held) db_.release(std::move(c));  // idle, oldest first: order[0..4]
    const auto version = db_.data_version();
    db_.read_cache().store("page", version, std::make_shared<const std::string>(1000, 'x'));

    db_.release_idle_memory();
    EXPECT_EQ(db_.idle_count(), Database::kIdleKeptWhenShrinking);
    EXPECT_EQ(db_.read_cache().size_bytes(), 0u);
    // The lookup uses the same version the entry was stored under, so a miss means the entry is
    // gone and not merely out of date.
    EXPECT_EQ(db_.read_cache().find("page", version), nullptr);

    // The connection in use is left alone and pooled as usual afterwards.
    busy->exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
    db_.release(std::move(busy));
    EXPECT_EQ(db_.idle_count(), Database::kIdleKeptWhenShrinking + 1);
    // The pool hands out the most recently released connection first. Resetting the pointer
    // destroys that connection instead of returning it, which exposes the ones kept by the shrink.
    db_.acquire().reset();  // the busy one, released last
    // The kept ones are the most recently used, and they still work.
    auto kept = db_.acquire();
    EXPECT_EQ(kept.get(), order[4]);
    EXPECT_EQ(scalar_int(*kept, "SELECT COUNT(*) FROM settings"), 1);
    // The variable kept still holds order[4], so the next one out is order[3]. This relies on the
    // shrink keeping at least two connections.
    EXPECT_EQ(db_.acquire().get(), order[3]);
}

TEST_F(SessionTest, ConcurrentWritersWaitForEachOther) {
    constexpr int kThreads = 8, kRows = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // thread runs. An exception leaving a thread function would terminate the program, so it
        // is caught and counted, and that thread skips its remaining rows.
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < kRows; ++i) {
                    Session s(db_);
                    s.begin();
                    // The statement is declared after the session and so is destroyed before it,
                    // while the connection it belongs to is still held.
                    auto st = s.conn().prepare("INSERT INTO settings (key, value) VALUES (?, ?)");
                    // Keys such as "3-17" are unique across threads, so a counted failure cannot
                    // stem from a duplicate key. All 8 * 25 = 200 rows must arrive.
                    st.bind(1, std::to_string(t) + "-" + std::to_string(i)).bind(2, "v");
                    st.run();
                    s.commit();
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count_settings(), kThreads * kRows);
}

TEST_F(SessionTest, DataVersionMovesWithEveryCommitAndOnlyThen) {
    const auto start = db_.data_version();
    EXPECT_EQ(db_.data_version(), start);

    {  // reads, and work that is rolled back, change nothing
        Session s(db_);
        EXPECT_EQ(scalar_int(s.conn(), "SELECT COUNT(*) FROM settings"), 0);
        s.begin();
        s.conn().exec("INSERT INTO settings (key, value) VALUES ('gone', '1')");
    }
    EXPECT_EQ(db_.data_version(), start);

    // A statement outside a transaction commits on its own.
    std::uint64_t last = start;
    // Each call compares with the version seen by the previous call and then moves that mark, so
    // it reports only what changed in between. Adding or removing a call alters the meaning of the
    // next one.
    auto changed = [&] {
        auto now = db_.data_version();
        bool moved = now > last;
        last = now;
        return moved;
    };
    {
        Session s(db_);
        s.conn().exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
    }
    EXPECT_TRUE(changed());

    {  // a transaction counts once it is committed, not before
        Session s(db_);
        s.begin();
        s.conn().exec("INSERT INTO settings (key, value) VALUES ('b', '2')");
        // The session still has its write transaction open here, so data_version() must be able to
        // answer without waiting for the writer.
        EXPECT_FALSE(changed());
        s.commit();
        EXPECT_TRUE(changed());
    }

    {  // another process (here: a connection outside the pool) is seen too
        Connection other(db_.path());
        other.exec("UPDATE settings SET value = 'x' WHERE key = 'a'");
    }
    EXPECT_TRUE(changed());
    // The outside commit was already taken into account by the call before, so it is not reported
    // twice.
    EXPECT_FALSE(changed());
}

TEST_F(SessionTest, DataVersionSeesCommitsOfManyThreads) {
    // Every commit that finished before a call is counted by that call.
    constexpr int kThreads = 6, kRows = 20;
    std::atomic<int> missed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRows; ++i) {
                // The version is read before the insert, which commits on its own in run().
                // Afterwards only "greater" is required, because commits of other threads may have
                // raised the number further in the meantime.
                auto before = db_.data_version();
                Session s(db_);
                auto st = s.conn().prepare("INSERT INTO settings (key, value) VALUES (?, 'v')");
                st.bind(1, std::to_string(t) + "-" + std::to_string(i));
                st.run();
                if (db_.data_version() <= before) ++missed;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(missed.load(), 0);
}

TEST_F(SessionTest, StatementBindingAndErrors) {
    Session s(db_);
    auto st = s.conn().prepare("SELECT ?, ?, ?, ?, ?");
    // Parameters count from 1 and result columns from 0, so bind(3, ...) is read back as column 2.
    // The default string_view has a null data pointer, which SQLite's text binding would take as
    // NULL, so the binding has to treat it as empty text. An empty db::Text does become NULL.
    st.bind(1, std::string_view{})
        .bind(2, fitloom::db::Text{})
        .bind(3, fitloom::db::Int{7})
        .bind(4, std::string("x"))
        .bind(5, "lit");
    ASSERT_TRUE(st.step());
    EXPECT_FALSE(st.is_null(0));  // the empty text is not NULL
    EXPECT_EQ(st.opt_text(0), std::optional<std::string>(""));
    EXPECT_EQ(st.opt_text(1), std::nullopt);
    // text() turns NULL into "", so only opt_text() or is_null() can tell the two apart.
    EXPECT_EQ(st.text(1), "");
    EXPECT_EQ(st.opt_int(2), std::optional<std::int64_t>(7));
    EXPECT_EQ(st.text(3), "x");
    EXPECT_EQ(st.text(4), "lit");

    try {
        // SQLite resolves table names when it compiles a statement, so the error comes from
        // prepare() before any step.
        s.conn().prepare("SELECT * FROM no_such_table");
        ADD_FAILURE() << "no error";
    } catch (const fitloom::db::Error& e) {
        EXPECT_EQ(e.code, SQLITE_ERROR);
        EXPECT_NE(std::string(e.what()).find("no such table: no_such_table"), std::string::npos);
    }
    auto dup = s.conn().prepare("INSERT INTO settings (key) VALUES ('k')");
    dup.run();
    // Returns the statement to its start so that the same insert can run again and meet its own
    // row.
    dup.reset();
    try {
        dup.run();
        ADD_FAILURE() << "no error";
    } catch (const fitloom::db::Error& e) {
        // SQLite's extended codes carry the primary code in the low byte. For example 1555, a
        // primary key violation, gives 1555 & 0xff = 19, which is SQLITE_CONSTRAINT. The mask
        // makes the check hold for plain and extended codes alike.
        EXPECT_EQ(e.code & 0xff, SQLITE_CONSTRAINT);
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos);
    }
}

TEST_F(SessionTest, KeptStatementsAreResetAndReused) {
    Connection a(db_.path());
    Connection b(db_.path());
    b.exec("INSERT INTO settings (key, value) VALUES ('k1', 'old'), ('k2', 'two')");
    const std::string sql = "SELECT value FROM settings WHERE key = ?";
    {
        // The statement goes back to the connection when st leaves the block, which is why the
        // count is checked only after it.
        auto st = a.prepare_kept(sql);
        st.bind(1, "k1");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "old");
        // Left in the middle of its rows.
    }
    EXPECT_EQ(a.kept_count(), 1u);
    EXPECT_FALSE(a.in_transaction());

    // Put back reset: it holds no read snapshot, so another connection's
    // commit is seen, and no value stays bound.
    b.exec("UPDATE settings SET value = 'new' WHERE key = 'k1'");
    {
        auto st = a.prepare_kept(sql);
        EXPECT_EQ(a.kept_count(), 0u);  // in use
        // A comparison with NULL is never true, so no row matches. Had "k1" stayed bound, a row
        // would come back here.
        EXPECT_FALSE(st.step());        // the parameter is NULL again
        // SQLite rejects binding on a statement that has been stepped and not reset since.
        st.reset();
        st.bind(1, "k1");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "new");

        // The same text while the first is in use gets a statement of its own.
        auto other = a.prepare_kept(sql);
        other.bind(1, "k2");
        ASSERT_TRUE(other.step());
        EXPECT_EQ(other.text(0), "two");
        // Stepping the second statement has not moved the first off its row. Both are put back
        // afterwards, so the same text is then kept twice.
        EXPECT_EQ(st.text(0), "new");
    }
    EXPECT_EQ(a.kept_count(), 2u);

    // A statement whose run failed is kept reset and runs again.
    const std::string insert = "INSERT INTO settings (key, value) VALUES (?, 'v')";
    // The temporary statement ends with the full expression, so it is already back when the next
    // line asks for the same text. Key k1 exists, which makes this run fail, while k3 is new.
    EXPECT_THROW(a.prepare_kept(insert).bind(1, "k1").run(), fitloom::db::Error);
    a.prepare_kept(insert).bind(1, "k3").run();
    EXPECT_EQ(scalar_int(b, "SELECT COUNT(*) FROM settings WHERE key = 'k3'"), 1);

    // A kept statement whose table went meanwhile reports it as an error.
    b.exec("CREATE TABLE extra (x)");
    // Running it once leaves the statement kept while its table still exists. After the drop
    // SQLite has to compile it again for the changed schema, and that is where the error arises.
    a.prepare_kept("SELECT x FROM extra").run();
    b.exec("DROP TABLE extra");
    try {
        a.prepare_kept("SELECT x FROM extra").run();
        ADD_FAILURE() << "no error";
    } catch (const fitloom::db::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no such table: extra"), std::string::npos);
    }

    // At most kMaxKept; memory given back drops them all.
    for (int i = 0; i < 40; ++i) a.prepare_kept("SELECT " + std::to_string(i)).run();
    EXPECT_EQ(a.kept_count(), Connection::kMaxKept);
    a.release_memory();
    EXPECT_EQ(a.kept_count(), 0u);
    // Giving back memory drops the kept statements but leaves the connection usable.
    EXPECT_EQ(scalar_text(a, "SELECT value FROM settings WHERE key = 'k1'"), "new");
}

TEST(Timestamps, UtcNowHasSixFractionDigits) {
    std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})");
    auto a = fitloom::db::utc_now();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char year[8];
    std::strftime(year, sizeof year, "%Y", &tm);
    EXPECT_EQ(a.substr(0, 4), year);
    // The fields have fixed width and run from year to microsecond, which makes comparing the text
    // equal to comparing the times. Equality is allowed because two calls may fall within the same
    // microsecond.
    EXPECT_LE(a, fitloom::db::utc_now());  // text order is time order
}

// A fraction is padded or cut to six digits, never rounded: ".5" becomes ".500000" and ".1234567"
// becomes ".123456". If the six digits are all zero it is left out, so ".0000009" vanishes. A bare
// date gets midnight and outer blanks are trimmed. Text that does not fit, such as a time without
// seconds or a dot without digits, comes back unchanged instead of raising an error.
TEST(Timestamps, IsoForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-03-01 14:05:09.048213", "2025-03-01T14:05:09.048213"},
        {"2025-03-01 14:05:09.000000", "2025-03-01T14:05:09"},
        {"2025-03-01 14:05:09", "2025-03-01T14:05:09"},
        {"2025-03-01 14:05:09.5", "2025-03-01T14:05:09.500000"},
        {"2025-03-01T14:05:09.000001", "2025-03-01T14:05:09.000001"},
        {"2025-03-01 14:05:09.1234567", "2025-03-01T14:05:09.123456"},
        {"2025-03-01 14:05:09.0000009", "2025-03-01T14:05:09"},
        {"2025-03-01 14:05:09.", "2025-03-01 14:05:09."},
        {"2025-03-01 14:05:09.5x", "2025-03-01 14:05:09.5x"},
        {"2025-03-01 14:05", "2025-03-01 14:05"},
        {"  2025-03-01 14:05:09  ", "2025-03-01T14:05:09"},
        {"2025-03-01", "2025-03-01T00:00:00"},
        {"", ""},
        {"not a time", "not a time"},
    };
    for (const auto& [stored, iso] : cases) {
        EXPECT_EQ(fitloom::db::iso_timestamp(stored), iso) << stored;
    }
}

}  // namespace
