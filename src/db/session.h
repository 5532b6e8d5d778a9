// The database session of one request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "db/database.h"
#include "db/sqlite.h"

namespace fitloom::db {

// The database session of one request: opened on first use, released by
// shutdown_session (or the destructor), which discards uncommitted work.
// Within a session every lookup of one row yields the same record object.
class Session {
  public:
    explicit Session(Database& db);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    Connection& conn();
    Database& database() { return db_; }

    void begin();   // starts a transaction (BEGIN IMMEDIATE)
    void commit();  // commits an open transaction; a no-op otherwise

    // Identity map: the record of type T with this id, if this session loaded it.
    template <class T>
    std::shared_ptr<T> cached(std::int64_t id) const {
        auto it = identity_.find({&kind<T>, id});
        return it == identity_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    template <class T>
    void remember(std::int64_t id, const std::shared_ptr<T>& record) {
        identity_[{&kind<T>, id}] = record;
    }
    template <class T>
    void forget(std::int64_t id) {
        identity_.erase({&kind<T>, id});
    }

    // Releases the connection: rolls back an open transaction and returns the
    // connection to the pool. Safe to call more than once.
    void shutdown_session();

  private:
    // One address per record type: the identity map's keys compare by it
    // (type names would be compared as text).
    template <class T>
    static constexpr char kind = 0;

    struct Key {
        const char* kind;
        std::int64_t id;
        bool operator<(const Key& other) const {
            if (kind != other.kind) return std::less<const char*>()(kind, other.kind);
            return id < other.id;
        }
    };

    Database& db_;
    std::unique_ptr<Connection> conn_;
    std::map<Key, std::shared_ptr<void>> identity_;
};

}  // namespace fitloom::db
