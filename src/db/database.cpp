#include "db/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

namespace fitloom::db {

// ----------------------------------------------------------------- Database

Database::Database(std::string path) : path_(std::move(path)) {}

std::unique_ptr<Connection> Database::acquire() {
    {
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
    if (conn->in_transaction()) {
        try {
            conn->exec("ROLLBACK");
        } catch (const Error&) {
            return;  // a connection in an unknown state is closed, not reused
        }
    }
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void Database::release_idle_memory() {
    std::vector<std::unique_ptr<Connection>> closing;
    {
        std::lock_guard lock(mutex_);
        // The most recently used connections stay (acquire takes from the back).
        auto keep = std::min(idle_.size(), kIdleKeptWhenShrinking);
        auto first_kept = idle_.end() - static_cast<std::ptrdiff_t>(keep);
        std::move(idle_.begin(), first_kept, std::back_inserter(closing));
        idle_.erase(idle_.begin(), first_kept);
        for (auto& conn : idle_) conn->release_memory();
    }
    closing.clear();  // closed outside the lock
    read_cache_.clear();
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
    std::lock_guard lock(watch_mutex_);
    return data_version_locked();
}

std::uint64_t Database::data_version_locked() {
    try {
        if (!watcher_) {
            watcher_ = std::make_unique<Connection>(path_);
            version_query_.emplace(watcher_->prepare("PRAGMA data_version"));
            watched_value_ = 0;
            ++version_;
            ++reopened_;
        }
        version_query_->reset();
        if (!version_query_->step()) throw Error("PRAGMA data_version gave no row", SQLITE_ERROR);
        std::int64_t value = version_query_->int64(0);
        version_query_->reset();
        if (value != watched_value_) {
            watched_value_ = value;
            ++version_;
        }
        return version_;
    } catch (...) {
        version_query_.reset();
        watcher_.reset();
        throw;
    }
}

// The counters only grow, and a reopened watcher starts a new epoch in the
// high bits, so a number never repeats for different contents.
std::uint64_t Database::tables_version(std::initializer_list<std::string_view> tables) {
    std::lock_guard lock(watch_mutex_);
    const std::uint64_t version = data_version_locked();
    if (counted_at_ != version) {
        counted_at_ = version;
        counters_.clear();
        have_counters_ = false;
        try {
            auto st = watcher_->prepare("SELECT name, n FROM change_counts");
            while (st.step()) counters_[st.text(0)] = static_cast<std::uint64_t>(st.int64(1));
            have_counters_ = true;
        } catch (const Error&) {
            // A database without the counters: every change counts for every table.
        }
    }
    constexpr std::uint64_t kWholeFile = std::uint64_t{1} << 63;
    if (!have_counters_) return kWholeFile | version;
    std::uint64_t sum = 0;
    for (auto table : tables) {
        auto it = counters_.find(table);
        if (it != counters_.end()) sum += it->second;
    }
    return (reopened_ << 44) + sum;
}

}  // namespace fitloom::db
