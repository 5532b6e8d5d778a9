/*
 * Checks the reading and naming of log levels, then the log file itself: line format, level filter
 * and rotation. The second test calls setup, whose effect is shared by the whole process, so all
 * that depends on it sits in one test and its steps build on the same file.
 */
#include "platform/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace fitloom::logging {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// Case does not matter, NOTSET counts as debug, and an unknown or empty name falls back to info.
TEST(LogLevel, NamesAndAliases) {
    struct Case {
        const char* name;
        spdlog::level::level_enum level;
    } cases[] = {{"DEBUG", spdlog::level::debug},    {"debug", spdlog::level::debug},
                 {"NOTSET", spdlog::level::debug},   {"INFO", spdlog::level::info},
                 {"warning", spdlog::level::warn},   {"WARN", spdlog::level::warn},
                 {"ERROR", spdlog::level::err},      {"CRITICAL", spdlog::level::critical},
                 {"fatal", spdlog::level::critical}, {"verbose", spdlog::level::info},
                 {"", spdlog::level::info}};
    for (const auto& c : cases) EXPECT_EQ(parse_level(c.name), c.level) << c.name;
    EXPECT_EQ(level_name(spdlog::level::warn), "WARNING");
    EXPECT_EQ(level_name(spdlog::level::err), "ERROR");
}

// One set-up per process: the format, the level and the rotation together.
TEST(Logging, FormatLevelAndRotation) {
    TempDir dir;
    fs::path file = dir.path() / "fitloom.log";
    setup(file, spdlog::level::info);
    auto log = get("utils.settings_store");
    log->debug("hidden");
    log->warn("settings_store.get_setting error: {}", "no table");

    // The test does not flush first, so the warning must already be in the file. The pattern
    // covers the whole text, which also proves that the debug line was left out.
    std::string text = read_file(file);
    std::regex line(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[WARNING\] \[utils\.settings_store\] settings_store\.get_setting error: no table\n$)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;

    // Fill past 1 MiB twice: two backups with the names we promise, nothing more.
    std::string chunk(1000, 'x');
    // This writes over 3,500,000 bytes, more than three files of 1 MiB (3,145,728) can hold, so
    // the oldest lines must be discarded instead of moving to a third backup.
    for (int i = 0; i < 3500; ++i) log->info("{}", chunk);
    EXPECT_TRUE(fs::exists(dir.path() / "fitloom.log.1"));
    EXPECT_TRUE(fs::exists(dir.path() / "fitloom.log.2"));
    EXPECT_FALSE(fs::exists(dir.path() / "fitloom.log.3"));
    for (const char* name : {"fitloom.log", "fitloom.log.1", "fitloom.log.2"})
        EXPECT_LT(fs::file_size(dir.path() / name), kRotateBytes) << name;
    // A rotated file ends with a whole line.
    std::string backup = read_file(dir.path() / "fitloom.log.1");
    EXPECT_EQ(backup.back(), '\n');
}

}  // namespace
}  // namespace fitloom::logging
