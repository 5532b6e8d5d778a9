/*
 * Loggers made here write to one shared distributing sink, which passes each record on to the real
 * outputs. Set-up swaps the outputs under that sink, so loggers that modules already hold need not
 * be replaced. The level lives in each logger, so set-up both stores it for loggers made later and
 * applies it to those already registered. One mutex in the shared state covers set-up and logger
 * creation; writing a record does not take it, as the sinks have their own locks.
 */
#include "platform/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace fitloom::logging {
namespace {

// Writes the level as the upper-case names of our log format.
class LevelFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        auto name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before the pattern is set, because set_pattern compiles the
    // pattern at once and looks up '*' among the custom flags.
    f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d %H:%M:%S] [%*] [%n] %v");
    return f;
}

// A size-rotated file: fitloom.log, fitloom.log.1, fitloom.log.2. Rotates before
// a record would bring the file to the limit, and flushes every record.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit RotatingFileSink(std::filesystem::path path) : path_(std::move(path)) { open(); }
    ~RotatingFileSink() override {
        if (file_) std::fclose(file_);
    }

  protected:
    // The base class holds its mutex during this call, so file_ and size_ need no lock of their
    // own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        // With 1,048,500 bytes in the file, a record of 76 bytes reaches 1,048,576 and rotates
        // first, while one of 75 is still appended. An empty file is not rotated, so a record
        // larger than the limit is written whole.
        if (size_ > 0 && size_ + buf.size() >= kRotateBytes) rotate();
        if (!file_) return;
        std::fwrite(buf.data(), 1, buf.size(), file_);
        std::fflush(file_);
        size_ += buf.size();
    }
    void flush_() override {
        if (file_) std::fflush(file_);
    }

  private:
    void open() {
        file_ = std::fopen(path_.c_str(), "ab");
        if (!file_) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open log file " + path_.string());
        }
        // The starting position of an append stream is not fixed by the C standard, so this seeks
        // to the end first; what earlier runs wrote then counts towards the limit.
        std::fseek(file_, 0, SEEK_END);
        size_ = static_cast<std::size_t>(std::ftell(file_));
    }

    std::filesystem::path backup(int n) const { return path_.string() + "." + std::to_string(n); }

    void rotate() {
        std::fclose(file_);
        file_ = nullptr;
        std::error_code ec;
        std::filesystem::remove(backup(kBackupCount), ec);
        // Works from the oldest backup down, so that each target name is free: with two backups,
        // .2 is deleted, .1 becomes .2, and then the live file becomes .1.
        for (int n = kBackupCount - 1; n >= 1; --n) {
            if (std::filesystem::exists(backup(n), ec))
                std::filesystem::rename(backup(n), backup(n + 1), ec);
        }
        std::filesystem::rename(path_, backup(1), ec);
        file_ = std::fopen(path_.c_str(), "ab");
        // When reopening failed, zero also keeps sink_it_ from calling rotate again with a null
        // file_.
        size_ = 0;
    }

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
};

struct State {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
    spdlog::level::level_enum level = spdlog::level::info;
    std::mutex mutex;
    State() : dist(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(make_formatter());
        dist->add_sink(err);
    }
};

State& state() {
    static State s;
    return s;
}

}  // namespace

spdlog::level::level_enum parse_level(std::string_view name) {
    std::string up(name);
    std::transform(up.begin(), up.end(), up.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (up == "DEBUG" || up == "NOTSET") return spdlog::level::debug;
    if (up == "INFO") return spdlog::level::info;
    if (up == "WARNING" || up == "WARN") return spdlog::level::warn;
    if (up == "ERROR") return spdlog::level::err;
    if (up == "CRITICAL" || up == "FATAL") return spdlog::level::critical;
    return spdlog::level::info;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

void setup(const std::filesystem::path& log_file, spdlog::level::level_enum level) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Opening the file comes first: if it throws, the sinks and level in use stay as they were.
    auto file = std::make_shared<RotatingFileSink>(log_file);
    file->set_formatter(make_formatter());
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    s.dist->set_sinks({file, err});
    s.level = level;
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) {
        l->set_level(level);
        l->flush_on(spdlog::level::trace);
    });
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // register_logger throws on a name already taken, so the check and the registration share one
    // lock.
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, s.dist);
    logger->set_level(s.level);
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace fitloom::logging
