// The queries that the four record stores share. Table and column names come
// from the stores' own constants, never from outside input; values are always
// bound as parameters.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dao/page.h"
#include "models/base.h"

namespace fitloom::dao::detail {

// Ids per IN (...) query, well below SQLite's limit of bound parameters.
inline constexpr std::size_t kIdsPerQuery = 500;

// The session's record for the current row: the object that the session
// already holds for this id, refreshed from the row, or a new one.
template <class T, class Read>
std::shared_ptr<T> track(db::Session& s, const db::Statement& row, Read read) {
    T fresh = read(row);
    if (auto cached = s.cached<T>(fresh.id)) {
        *cached = std::move(fresh);
        return cached;
    }
    auto record = std::make_shared<T>(std::move(fresh));
    s.remember(record->id, record);
    return record;
}

template <class T, class Read>
std::shared_ptr<T> first(db::Session& s, db::Statement& st, Read read) {
    if (!st.step()) return nullptr;
    return track<T>(s, st, read);
}

template <class T, class Read>
std::shared_ptr<T> by_id(db::Session& s, std::string_view table, std::string_view columns,
                         std::int64_t id, Read read) {
    auto st = s.conn().prepare("SELECT " + std::string(columns) + " FROM " + std::string(table) +
                               " WHERE id = ?");
    st.bind(1, id);
    return first<T>(s, st, read);
}

template <class T, class Read>
std::shared_ptr<T> by_task_id(db::Session& s, std::string_view table, std::string_view columns,
                              const std::string& task_id, Read read) {
    auto st = s.conn().prepare("SELECT " + std::string(columns) + " FROM " + std::string(table) +
                               " WHERE flux_task_id = ? LIMIT 1");
    st.bind(1, task_id);
    return first<T>(s, st, read);
}

template <class T, class Read>
std::map<std::int64_t, std::shared_ptr<T>> by_ids(db::Session& s, std::string_view table,
                                                  std::string_view columns,
                                                  std::vector<std::int64_t> ids, Read read) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::map<std::int64_t, std::shared_ptr<T>> found;
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerQuery) {
        std::size_t n = std::min(kIdsPerQuery, ids.size() - start);
        std::string sql =
            "SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE id IN (?";
        for (std::size_t i = 1; i < n; ++i) sql += ",?";
        sql += ")";
        auto st = s.conn().prepare(sql);
        for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[start + i]);
        while (st.step()) {
            auto record = track<T>(s, st, read);
            found[record->id] = record;
        }
    }
    return found;
}

// Reads the count and the page from one snapshot of the database, so that
// `total` and the items agree even while another request writes.
class ReadSnapshot {
  public:
    explicit ReadSnapshot(db::Connection& conn) : conn_(conn) {
        if (!conn_.in_transaction()) {
            conn_.exec("BEGIN");
            owned_ = true;
        }
    }
    ~ReadSnapshot() {
        if (!owned_ || !conn_.in_transaction()) return;
        try {
            conn_.exec("COMMIT");
        } catch (...) {
            try {
                conn_.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  private:
    db::Connection& conn_;
    bool owned_ = false;
};

// Records newest first (no second sort key), optionally of one status.
template <class T, class Read>
Page<T> list(db::Session& s, std::string_view table, std::string_view columns,
             const std::string& status, std::int64_t page, std::int64_t page_size, Read read) {
    std::string where = status.empty() ? "" : " WHERE status = ?";
    auto& conn = s.conn();
    Page<T> out;
    ReadSnapshot snapshot(conn);
    {
        auto count = conn.prepare("SELECT COUNT(*) FROM " + std::string(table) + where);
        if (!status.empty()) count.bind(1, status);
        if (count.step()) out.total = count.int64(0);
    }
    auto st = conn.prepare("SELECT " + std::string(columns) + " FROM " + std::string(table) +
                           where + " ORDER BY created_at DESC LIMIT ? OFFSET ?");
    int n = 1;
    if (!status.empty()) st.bind(n++, status);
    st.bind(n++, page_size);
    st.bind(n, page_offset(page, page_size));
    while (st.step()) out.items.push_back(track<T>(s, st, read));
    return out;
}

// Deletes one row; true when it existed. The session forgets its record.
template <class T>
bool remove(db::Session& s, std::string_view table, std::int64_t id) {
    auto& conn = s.conn();
    auto st = conn.prepare("DELETE FROM " + std::string(table) + " WHERE id = ?");
    st.bind(1, id);
    st.run();
    bool existed = conn.changes() > 0;
    s.commit();
    if (existed) s.forget<T>(id);
    return existed;
}

}  // namespace fitloom::dao::detail
