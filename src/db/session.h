// The database session of one request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <typeindex>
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
        auto it = identity_.find({std::type_index(typeid(T)), id});
        return it == identity_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    template <class T>
    void remember(std::int64_t id, const std::shared_ptr<T>& record) {
        identity_[{std::type_index(typeid(T)), id}] = record;
    }
    template <class T>
    void forget(std::int64_t id) {
        identity_.erase({std::type_index(typeid(T)), id});
    }

    // Releases the connection: rolls back an open transaction and returns the
    // connection to the pool. Safe to call more than once.
    void shutdown_session();

  private:
    Database& db_;
    std::unique_ptr<Connection> conn_;
    std::map<std::pair<std::type_index, std::int64_t>, std::shared_ptr<void>> identity_;
};

}  // namespace fitloom::db
