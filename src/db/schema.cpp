#include "db/schema.h"

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "db/database.h"
#include "db/sqlite.h"
#include "platform/logging.h"
#include "text/strings.h"

namespace fitloom::db {

using text::trim;

namespace {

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

std::set<std::string> column_names(Connection& conn, const std::string& table) {
    std::set<std::string> columns;
    auto info = conn.prepare("PRAGMA table_info(" + table + ")");
    while (info.step()) columns.insert(info.text(1));
    return columns;
}

bool table_exists(Connection& conn, const std::string& name) {
    auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
    st.bind(1, name);
    return st.step();
}

// Columns that databases made by earlier versions lack; existing rows get
// the default.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"models", "seed", "INTEGER"},
    {"models", "favorite", "INTEGER NOT NULL DEFAULT 0"},
    {"models", "source_image_id", "INTEGER REFERENCES generated_images(id) ON DELETE SET NULL"},
    {"clothing", "favorite", "INTEGER NOT NULL DEFAULT 0"},
    {"generated_images", "favorite", "INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kAddedIndexes[] = {
    "CREATE INDEX IF NOT EXISTS ix_models_favorite_created_at ON models (favorite, created_at)",
    "CREATE INDEX IF NOT EXISTS ix_clothing_favorite_created_at ON clothing (favorite, created_at)",
    "CREATE INDEX IF NOT EXISTS ix_generated_images_favorite_created_at "
    "ON generated_images (favorite, created_at)",
    "CREATE INDEX IF NOT EXISTS ix_generated_images_model_id_created_at "
    "ON generated_images (model_id, created_at)",
    "CREATE INDEX IF NOT EXISTS ix_generated_images_clothing_id_created_at "
    "ON generated_images (clothing_id, created_at)",
};

// The record tables whose lists keep counts per status and change counters.
constexpr const char* kListedTables[] = {"models", "clothing", "generated_images",
                                         "composition_presets"};

// The searched text columns of each table's trigram table.
struct SearchTable {
    const char* table;
    const char* columns;     // "name, prompt"
    const char* new_values;  // "new.name, new.prompt"
    const char* old_values;  // "old.name, old.prompt"
};
constexpr SearchTable kSearchTables[] = {
    {"models", "name, prompt", "new.name, new.prompt", "old.name, old.prompt"},
    {"clothing", "name, prompt", "new.name, new.prompt", "old.name, old.prompt"},
    {"generated_images", "composition_prompt", "new.composition_prompt", "old.composition_prompt"},
};

std::string status_of(const std::string& table, const char* row) {
    // Presets have no status: their list keeps one count under "".
    return table == "composition_presets" ? "''" : std::string(row) + ".status";
}

// The part of a row's created_at that a table of kept counts by time keeps:
// the first `length` characters of the stored text ("2026-12" for months,
// "2026-12-19" for days). Cutting every text to one length keeps their
// order, so the parts sort as their rows do. Stored times are always text;
// any other value (which sorts before all text) counts under "".
std::string time_part_of(const char* row, int length) {
    const std::string c = std::string(row) + ".created_at";
    return "CASE typeof(" + c + ") WHEN 'text' THEN substr(" + c + ", 1, " +
           std::to_string(length) + ") ELSE '' END";
}

// Kept counts per list, part of created_at (`column`, its first `length`
// characters) and status, in `counts`: a page far down a list starts at
// its month, and then at its day, instead of stepping through every newer
// row. Filled from the rows when the table is new; kept by triggers named
// <table>_<suffix>_insert, _delete and _update.
void keep_counts_by_time(Connection& conn, const std::string& counts, const std::string& column,
                         int length, const std::string& suffix) {
    const bool had = table_exists(conn, counts);
    conn.exec("CREATE TABLE IF NOT EXISTS " + counts + " (list TEXT NOT NULL, " + column +
              " TEXT NOT NULL, status TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (list, " +
              column + ", status)) WITHOUT ROWID");
    for (const char* t : kListedTables) {
        const std::string table = t;
        const std::string q = "'" + table + "'";
        if (!had) {
            conn.exec("INSERT INTO " + counts + " (list, " + column + ", status, n) SELECT " + q +
                      ", " + time_part_of(table.c_str(), length) + ", " +
                      status_of(table, table.c_str()) + ", COUNT(*) FROM " + table +
                      " GROUP BY 2, 3");
        }
        auto count = [&](const char* row, const char* delta, const char* when) {
            return "UPDATE " + counts + " SET n = n " + std::string(delta) +
                   " 1 WHERE list = " + q + " AND " + column + " = " + time_part_of(row, length) +
                   " AND status = " + status_of(table, row) + when + "; ";
        };
        const std::string add_part =
            "INSERT OR IGNORE INTO " + counts + " (list, " + column + ", status, n) VALUES (" + q +
            ", " + time_part_of("new", length) + ", " + status_of(table, "new") + ", 0); ";
        const std::string trigger = table + "_" + suffix;
        conn.exec("CREATE TRIGGER IF NOT EXISTS " + trigger + "_insert AFTER INSERT ON " + table +
                  " BEGIN " + add_part + count("new", "+", "") + "END");
        conn.exec("CREATE TRIGGER IF NOT EXISTS " + trigger + "_delete AFTER DELETE ON " + table +
                  " BEGIN " + count("old", "-", "") + "END");
        const std::string moved =
            std::string(" AND (old.created_at IS NOT new.created_at") +
            (table == "composition_presets" ? ")" : " OR old.status IS NOT new.status)");
        conn.exec("CREATE TRIGGER IF NOT EXISTS " + trigger + "_update AFTER UPDATE ON " + table +
                  " BEGIN " + add_part + count("old", "-", moved.c_str()) +
                  count("new", "+", moved.c_str()) + "END");
    }
}

// Kept counts of every list per status (list_counts), a change counter per
// table (change_counts, read by Database::table_versions), and trigram search
// tables over the searched columns, all kept by triggers in the same
// transaction as the change itself, whoever writes. Made and filled once.
void migrate_list_support(Connection& conn) {
    const bool had_counts = table_exists(conn, "list_counts");
    conn.exec(
        "CREATE TABLE IF NOT EXISTS list_counts (list TEXT NOT NULL, status TEXT NOT NULL, "
        "n INTEGER NOT NULL, PRIMARY KEY (list, status)) WITHOUT ROWID");
    conn.exec(
        "CREATE TABLE IF NOT EXISTS change_counts (name TEXT PRIMARY KEY, n INTEGER NOT NULL) "
        "WITHOUT ROWID");
    for (const char* t : kListedTables) {
        const std::string table = t;
        const std::string q = "'" + table + "'";
        conn.exec("INSERT OR IGNORE INTO change_counts (name, n) VALUES (" + q + ", 0)");
        if (!had_counts) {
            conn.exec("INSERT INTO list_counts (list, status, n) SELECT " + q + ", " +
                      status_of(table, table.c_str()) + ", COUNT(*) FROM " + table +
                      (table == "composition_presets" ? "" : " GROUP BY status"));
        }
        const std::string bump = "UPDATE change_counts SET n = n + 1 WHERE name = " + q + "; ";
        const std::string add_status =
            "INSERT OR IGNORE INTO list_counts (list, status, n) VALUES (" + q + ", " +
            status_of(table, "new") + ", 0); ";
        auto count = [&](const char* row, const char* delta, const char* when) {
            return "UPDATE list_counts SET n = n " + std::string(delta) + " 1 WHERE list = " + q +
                   " AND status = " + status_of(table, row) + when + "; ";
        };
        conn.exec("CREATE TRIGGER IF NOT EXISTS " + table + "_counts_insert AFTER INSERT ON " +
                  table + " BEGIN " + add_status + count("new", "+", "") + bump + "END");
        conn.exec("CREATE TRIGGER IF NOT EXISTS " + table + "_counts_delete AFTER DELETE ON " +
                  table + " BEGIN " + count("old", "-", "") + bump + "END");
        const char* moved =
            table == "composition_presets" ? " AND 0" : " AND old.status IS NOT new.status";
        conn.exec("CREATE TRIGGER IF NOT EXISTS " + table + "_counts_update AFTER UPDATE ON " +
                  table + " BEGIN " + add_status + count("old", "-", moved) +
                  count("new", "+", moved) + bump + "END");
    }

    keep_counts_by_time(conn, "list_months", "month", 7, "months");
    keep_counts_by_time(conn, "list_days", "day", 10, "days");

    for (const auto& s : kSearchTables) {
        const std::string table = s.table;
        const std::string fts = table + "_search";
        const bool had = table_exists(conn, fts);
        conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + fts + " USING fts5(" + s.columns +
                  ", content='" + table + "', content_rowid='id', tokenize='trigram')");
        if (!had) conn.exec("INSERT INTO " + fts + " (" + fts + ") VALUES ('rebuild')");
        const std::string insert_new = "INSERT INTO " + fts + " (rowid, " + s.columns +
                                       ") VALUES (new.id, " + s.new_values + "); ";
        const std::string delete_old = "INSERT INTO " + fts + " (" + fts + ", rowid, " + s.columns +
                                       ") VALUES ('delete', old.id, " + s.old_values + "); ";
        conn.exec("CREATE TRIGGER IF NOT EXISTS " + fts + "_insert AFTER INSERT ON " + table +
                  " BEGIN " + insert_new + "END");
        conn.exec("CREATE TRIGGER IF NOT EXISTS " + fts + "_delete AFTER DELETE ON " + table +
                  " BEGIN " + delete_old + "END");
        conn.exec("CREATE TRIGGER IF NOT EXISTS " + fts + "_update AFTER UPDATE OF " + s.columns +
                  " ON " + table + " BEGIN " + delete_old + insert_new + "END");
    }
}

}  // namespace

// ------------------------------------------------------------------- Schema

std::vector<std::string> split_schema_script(const std::string& text) {
    std::vector<std::string> statements;
    std::size_t start = 0;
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
            if (!trim(line).starts_with("--")) {
                if (!first) joined += '\n';
                joined += line;
                first = false;
            }
            line_start = line_end + 1;
        }
        std::string_view stmt = trim(joined);
        if (!stmt.empty()) statements.emplace_back(stmt);
        start = end + 1;
    }
    return statements;
}

void init_db(Database& db, const std::filesystem::path& schema_path) {
    Connection conn(db.path());  // creates the file when it is missing
    std::string script = read_text_file(schema_path);
    for (const auto& statement : split_schema_script(script)) conn.exec(statement);

    if (conn.in_transaction()) conn.exec("COMMIT");

    // One transaction: a start that fails half-way leaves the database as it was.
    conn.exec("BEGIN IMMEDIATE");
    try {
        for (const auto& added : kAddedColumns) {
            if (!column_names(conn, added.table).contains(added.column)) {
                conn.exec(std::string("ALTER TABLE ") + added.table + " ADD COLUMN " +
                          added.column + " " + added.definition);
            }
        }
        for (const char* index : kAddedIndexes) conn.exec(index);
        migrate_list_support(conn);
        conn.exec("COMMIT");
    } catch (...) {
        if (conn.in_transaction()) conn.exec("ROLLBACK");
        throw;
    }

    static auto log = logging::get("main");
    log->info("Database schema initialized");
}

}  // namespace fitloom::db
