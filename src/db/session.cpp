#include "db/session.h"

namespace fitloom::db {

// ------------------------------------------------------------------ Session

Session::Session(Database& db) : db_(db) {}

Session::~Session() {
    try {
        shutdown_session();
    } catch (...) {
    }
}

Connection& Session::conn() {
    if (!conn_) conn_ = db_.acquire();
    return *conn_;
}

void Session::begin() {
    conn().exec("BEGIN IMMEDIATE");
}

void Session::commit() {
    if (conn_ && conn_->in_transaction()) conn_->exec("COMMIT");
}

void Session::shutdown_session() {
    // Records of this session may hold changes that are now discarded.
    identity_.clear();
    if (!conn_) return;
    auto conn = std::move(conn_);
    db_.release(std::move(conn));  // rolls back an open transaction
}

}  // namespace fitloom::db
