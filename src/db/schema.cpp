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

    std::set<std::string> columns;
    {
        auto info = conn.prepare("PRAGMA table_info(models)");
        while (info.step()) columns.insert(info.text(1));
    }
    if (!columns.contains("seed")) conn.exec("ALTER TABLE models ADD COLUMN seed INTEGER");
    if (conn.in_transaction()) conn.exec("COMMIT");

    static auto log = logging::get("main");
    log->info("Database schema initialized");
}

}  // namespace fitloom::db
