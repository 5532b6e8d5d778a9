// Process-wide logging: one set-up, two outputs (the log file and standard
// error), one named logger per module.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace fitloom::logging {

inline constexpr std::size_t kRotateBytes = 1048576;
inline constexpr int kBackupCount = 2;

// Maps a LOG_LEVEL value (case-insensitive) to a level; unknown names give info.
spdlog::level::level_enum parse_level(std::string_view name);

// Upper-case level name as written in log lines: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// Opens `log_file` for appending (rotating by size) and sends every logger's
// records there and to standard error. Throws std::runtime_error when the file
// cannot be opened.
void setup(const std::filesystem::path& log_file, spdlog::level::level_enum level);

// The logger of one module, named by its dotted path ("web.generate_bp").
// Loggers made before set-up write to standard error only until then.
std::shared_ptr<spdlog::logger> get(const std::string& name);

}  // namespace fitloom::logging
