// The schema: the statements of the schema script and the additions an older
// database file gains at start.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fitloom::db {

class Database;

// Splits a schema script into statements: at every ";", dropping lines that
// begin with "--" and skipping empty pieces.
std::vector<std::string> split_schema_script(const std::string& text);

// Creates or updates the schema from the script; adds models.seed when missing.
// Throws on a missing script or a failing statement. Logs "Database schema initialized".
void init_db(Database& db, const std::filesystem::path& schema_path);

}  // namespace fitloom::db
