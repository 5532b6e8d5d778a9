// The database file: its pool of idle connections, its data version and the
// answers computed from it that stay good until the next change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/read_cache.h"
#include "db/sqlite.h"

namespace fitloom::db {

// The database file, its pool of idle connections, and the texts computed
// from its contents that stay good until the next change.
class Database {
  public:
    explicit Database(std::string path);
    const std::string& path() const { return path_; }

    std::unique_ptr<Connection> acquire();
    void release(std::unique_ptr<Connection> conn);

    // Idle connections kept for reuse at most; more are closed on release.
    static constexpr std::size_t kMaxIdle = 32;
    std::size_t idle_count();

    // Idle connections that release_idle_memory keeps open.
    static constexpr std::size_t kIdleKeptWhenShrinking = 2;

    // Gives back what a busy spell grew: closes the idle connections beyond
    // kIdleKeptWhenShrinking, empties the page caches of those it keeps and
    // drops the kept answers. Connections in use are left alone.
    void release_idle_memory();

    // A number that differs from every earlier answer once any connection (of
    // this process or another) has committed a change to the file, and stays
    // the same otherwise. A change committed before the call is counted.
    // Answered by a connection of its own that never writes; the file must
    // exist (init_db creates it).
    std::uint64_t data_version();

    // A number that grows once any connection has committed a change to one
    // of `tables`, and stays the same while only other tables change. Read
    // from the change counters that the schema's triggers keep (init_db);
    // a database without them gives data_version() for every set of tables.
    std::uint64_t tables_version(std::initializer_list<std::string_view> tables);

    ReadCache& read_cache() { return read_cache_; }

  private:
    std::string path_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;

    std::mutex watch_mutex_;
    std::unique_ptr<Connection> watcher_;
    std::optional<Statement> version_query_;
    std::int64_t watched_value_ = 0;  // the watcher's last "PRAGMA data_version"
    std::uint64_t version_ = 0;       // ours: counts the changes the watcher saw

    // The change counters as read at data version `counted_at_`.
    std::uint64_t data_version_locked();
    std::uint64_t reopened_ = 0;  // how often the watcher was opened
    std::uint64_t counted_at_ = 0;
    bool have_counters_ = false;
    std::map<std::string, std::uint64_t, std::less<>> counters_;

    ReadCache read_cache_;
};

}  // namespace fitloom::db
