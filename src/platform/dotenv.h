// The optional .env file: KEY=VALUE lines loaded into the environment.
#pragma once

#include <filesystem>

namespace fitloom::dotenv {

// Loads `file` when it exists. Blank lines and lines starting with "#" are
// skipped, "export " is allowed, and values may be quoted. Variables that are
// already set in the environment keep their values. Returns false when there
// is no such file.
bool load(const std::filesystem::path& file);

}  // namespace fitloom::dotenv
