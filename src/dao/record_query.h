// The queries that the four record stores share. Table and column names come
// from the stores' own constants, never from outside input; values are always
// bound as parameters.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dao/list_filter.h"
#include "dao/page.h"
#include "models/base.h"
#include "text/fold.h"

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
    auto st = s.conn().prepare_kept("SELECT " + std::string(columns) + " FROM " +
                                    std::string(table) + " WHERE id = ?");
    st.bind(1, id);
    return first<T>(s, st, read);
}

template <class T, class Read>
std::shared_ptr<T> by_task_id(db::Session& s, std::string_view table, std::string_view columns,
                              const std::string& task_id, Read read) {
    auto st = s.conn().prepare_kept("SELECT " + std::string(columns) + " FROM " +
                                    std::string(table) + " WHERE flux_task_id = ? LIMIT 1");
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
        // The list is as long as the next power of two (filled up with the
        // last id again), so that a few kept statements serve every length.
        std::size_t slots = std::min(kIdsPerQuery, std::bit_ceil(n));
        std::string sql =
            "SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE id IN (?";
        for (std::size_t i = 1; i < slots; ++i) sql += ",?";
        sql += ")";
        auto st = s.conn().prepare_kept(std::move(sql));
        for (std::size_t i = 0; i < slots; ++i)
            st.bind(static_cast<int>(i + 1), ids[start + std::min(i, n - 1)]);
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

// A piece of a WHERE clause and the values bound to its parameters, in order.
struct Condition {
    std::string sql;
    std::vector<std::variant<std::int64_t, std::string>> values;
    // `sql` is a query of the ids of the rows that meet it, not a condition.
    bool ids = false;
};

// How a table is searched for the filter's `q`: a condition on its rows, or
// a query of the ids of the rows that match.
using Search = Condition (*)(const std::string& q);

// Up to this many rows found by a search are looked up by id and sorted;
// more are met walking the list in its order, which stops at the page.
inline constexpr std::int64_t kFewMatches = 2000;

// FTS5 query text of one literal phrase: inside double quotes every
// character is literal, a double quote is written twice.
inline std::string fts_phrase(const std::string& q) {
    std::string out = "\"";
    for (char c : q) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The trigram tables find substrings of three code points or more; shorter
// ones are looked for row by row with the same letter case folding.
inline bool indexed_search(const std::string& q) {
    return text::code_points(q) >= 3;
}

// Rows of `table` (ids, through its trigram table `table`_search) whose
// `columns` contain `q`, as "IN (SELECT ...)" text and its values.
inline Condition matching_ids(std::string_view table, const std::vector<std::string>& columns,
                              const std::vector<std::string>& all_columns, const std::string& q) {
    Condition c;
    const std::string fts = std::string(table) + "_search";
    if (indexed_search(q)) {
        std::string query = fts_phrase(q);
        if (columns.size() != all_columns.size()) {
            std::string list;
            for (const auto& col : columns) list += (list.empty() ? "" : " ") + col;
            query = "{" + list + "} : " + query;
        }
        c.sql = "SELECT rowid FROM " + fts + " WHERE " + fts + " MATCH ?";
        c.values.emplace_back(std::move(query));
    } else {
        std::string folded = text::fold(q);
        c.sql = "SELECT id FROM " + std::string(table) + " WHERE ";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            c.sql += (i ? " OR " : "") + std::string("fold_contains(") + columns[i] + ", ?)";
            c.values.emplace_back(folded);
        }
    }
    return c;
}

namespace list_detail {

inline void bind_all(db::Statement& st, int& n, const Condition& c) {
    for (const auto& v : c.values) {
        if (const auto* i = std::get_if<std::int64_t>(&v))
            st.bind(n++, *i);
        else
            st.bind(n++, std::get<std::string>(v));
    }
}

// `total` from the counts that the schema's triggers keep per status.
inline std::optional<std::int64_t> kept_count(db::Connection& conn, std::string_view table,
                                              const std::string& status) {
    try {
        auto st = conn.prepare_kept(std::string("SELECT COALESCE(SUM(n), 0) FROM list_counts "
                                                "WHERE list = ?") +
                                    (status.empty() ? "" : " AND status = ?"));
        st.bind(1, table);
        if (!status.empty()) st.bind(2, status);
        if (st.step()) return st.int64(0);
    } catch (const db::Error&) {
        // A database made without the kept counts: they are counted below.
    }
    return std::nullopt;
}

// Where a page that skips `offset` rows of a list starts: a bound on
// created_at that leaves out the days before the page's day (in reading
// order), and the rows of that day to skip still.
struct PageStart {
    std::string sql;    // "created_at < ?" or "created_at >= ?"; "" for the first day
    std::string bound;  // bound to the condition
    std::int64_t offset = 0;
};

// The least text above every text that starts with `prefix`, as SQLite
// compares text (byte by byte); "" when there is none.
inline std::string after_prefix(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (!prefix.empty())
        prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// Walks kept counts by time in reading order (`counts` gives each part of
// created_at and its rows) to the part that holds row `offset` of the
// list, `before` rows having been read in the parts before the first one.
// `newer` is the text of the part before the first one in newest-first
// order ("" when there is none). False when the counts do not reach it.
//
// Newest first, every row of a newer part sorts at or after that part's
// text, and every row of this part or an older one before it. Oldest first,
// this part's rows and the newer ones sort at or after this part's text,
// older ones before.
inline bool walk_to(db::Statement& counts, std::int64_t offset, bool newest_first,
                    std::int64_t& before, std::string& newer, std::string& part) {
    while (counts.step()) {
        const std::int64_t n = counts.int64(1);
        if (n <= 0) continue;
        std::string text = counts.text(0);
        if (before + n > offset) {
            part = std::move(text);
            return true;
        }
        before += n;
        if (newest_first) newer = std::move(text);
    }
    return false;
}

// The page's start from the counts kept per month (list_months) and per day
// (list_days): the month first, then the day within it. nullopt when the
// database has none, or they do not reach `offset`.
inline std::optional<PageStart> page_start(db::Connection& conn, std::string_view table,
                                           const std::string& status, std::int64_t offset,
                                           bool newest_first) {
    const std::string of_status = status.empty() ? "" : " AND status = ?";
    const std::string order = newest_first ? " DESC" : " ASC";
    try {
        auto months = conn.prepare_kept("SELECT month, SUM(n) FROM list_months WHERE list = ?" +
                                        of_status + " GROUP BY month ORDER BY month" + order);
        months.bind(1, table);
        if (!status.empty()) months.bind(2, status);
        std::int64_t before = 0;  // rows of the parts read so far
        std::string newer, month;
        if (!walk_to(months, offset, newest_first, before, newer, month)) return std::nullopt;
        const std::int64_t month_before = before;
        const std::string month_newer = newer;

        // The days of that month: their text starts with the month's.
        const std::string past_month = after_prefix(month);
        std::string day;
        bool found = false;
        if (!past_month.empty()) {
            auto days = conn.prepare_kept(
                "SELECT day, SUM(n) FROM list_days WHERE list = ? AND day >= ? AND day < ? AND "
                "substr(day, 1, 7) = ?" +
                of_status + " GROUP BY day ORDER BY day" + order);
            days.bind(1, table).bind(2, month).bind(3, past_month).bind(4, month);
            if (!status.empty()) days.bind(5, status);
            found = walk_to(days, offset, newest_first, before, newer, day);
        }
        if (!found) {
            // No counts by day that reach it: the page starts at its month.
            before = month_before;
            newer = month_newer;
            day = month;
        }
        PageStart start;
        start.offset = offset - before;
        if (before > 0) {
            start.sql = newest_first ? "created_at < ?" : "created_at >= ?";
            start.bound = newest_first ? std::move(newer) : std::move(day);
        }
        return start;
    } catch (const db::Error&) {
        // A database made without the kept counts: the rows are skipped one by one.
    }
    return std::nullopt;
}

}  // namespace list_detail

// Records newest first (oldest first with `filter.oldest`; equal times by id
// the same way), kept by the filter. `total` of a list filtered by status
// alone comes from the kept counts; a page in the second half of the list is
// read from its far end, so the last page costs what the first one does.
template <class T, class Read>
Page<T> list(db::Session& s, std::string_view table, std::string_view columns,
             const ListFilter& filter, std::int64_t page, std::int64_t page_size, Read read,
             Search search = nullptr) {
    Condition where;
    auto add = [&](std::string sql, auto value) {
        where.sql += (where.sql.empty() ? " WHERE " : " AND ") + sql;
        where.values.emplace_back(std::move(value));
    };
    if (!filter.status.empty()) add("status = ?", filter.status);
    if (filter.favorite) add("favorite = ?", std::int64_t{*filter.favorite ? 1 : 0});
    if (filter.model_id) add("model_id = ?", *filter.model_id);
    if (filter.clothing_id) add("clothing_id = ?", *filter.clothing_id);
    auto& conn = s.conn();
    ReadSnapshot snapshot(conn);
    // The rows found when the search is all that filters the list.
    std::optional<std::int64_t> found;
    if (!filter.q.empty() && search) {
        Condition c = search(filter.q);
        std::string term = "(" + c.sql + ")";
        if (c.ids) {
            term = "id IN " + term;
            if (indexed_search(filter.q)) {
                // The search's own index tells how many rows match. Sorting
                // many of them would read every one; walking the list in its
                // order instead ("+id" keeps SQLite from looking them up by
                // id) reads only the rows of the page.
                auto size = conn.prepare_kept("SELECT COUNT(*) FROM (" + c.sql + ")");
                int n = 1;
                list_detail::bind_all(size, n, c);
                const std::int64_t matches = size.step() ? size.int64(0) : 0;
                if (where.sql.empty()) found = matches;
                if (matches > kFewMatches) term = "+" + term;
            }
        }
        where.sql += (where.sql.empty() ? " WHERE " : " AND ") + term;
        for (auto& v : c.values) where.values.push_back(std::move(v));
    }

    Page<T> out;
    std::optional<std::int64_t> kept;
    if (filter.counted_by_status()) kept = list_detail::kept_count(conn, table, filter.status);
    if (kept || found) {
        out.total = kept ? *kept : *found;
    } else {
        auto count = conn.prepare_kept("SELECT COUNT(*) FROM " + std::string(table) + where.sql);
        int n = 1;
        list_detail::bind_all(count, n, where);
        if (count.step()) out.total = count.int64(0);
    }

    std::int64_t offset = std::max<std::int64_t>(page_offset(page, page_size), 0);
    // A search has nothing to read past its end: one that matches nothing
    // would otherwise walk the whole table a second time to find no row.
    if (!filter.q.empty() && page_size > 0 && offset >= out.total) return out;
    std::int64_t limit = page_size;
    bool newest_first = !filter.oldest;
    // A page past the end is empty either way; it is read the plain way,
    // which also keeps the arithmetic below from overflowing.
    bool from_far_end = page_size > 0 && offset > out.total / 2 && offset < out.total;
    if (from_far_end) {
        std::int64_t far_offset = out.total - offset - page_size;
        if (far_offset < 0) {
            limit = std::max<std::int64_t>(limit + far_offset, 0);  // a negative limit means all
            far_offset = 0;
        }
        offset = far_offset;
        newest_first = !newest_first;
    }
    // A list filtered by status alone starts at the page's day.
    std::optional<list_detail::PageStart> start;
    if (kept && offset > 0 && offset < out.total)
        start = list_detail::page_start(conn, table, filter.status, offset, newest_first);
    std::string sql = "SELECT " + std::string(columns) + " FROM " + std::string(table) + where.sql;
    if (start) offset = start->offset;
    if (start && !start->sql.empty()) sql += (where.sql.empty() ? " WHERE " : " AND ") + start->sql;
    const char* dir = newest_first ? " DESC" : " ASC";
    auto st =
        conn.prepare_kept(sql + " ORDER BY created_at" + dir + ", id" + dir + " LIMIT ? OFFSET ?");
    int n = 1;
    list_detail::bind_all(st, n, where);
    if (start && !start->sql.empty()) st.bind(n++, start->bound);
    st.bind(n++, limit);
    st.bind(n, offset);
    // Rows skipped by OFFSET are passed over in the index: the table is read
    // only for the rows of the page.
    while (st.step()) out.items.push_back(track<T>(s, st, read));
    if (from_far_end) std::reverse(out.items.begin(), out.items.end());
    return out;
}

// Stars or unstars one row and commits; false when no row has the id.
inline bool write_favorite(db::Session& s, std::string_view table, std::int64_t id, bool favorite) {
    auto& conn = s.conn();
    auto st = conn.prepare("UPDATE " + std::string(table) + " SET favorite = ? WHERE id = ?");
    st.bind(1, std::int64_t{favorite ? 1 : 0}).bind(2, id);
    st.run();
    bool existed = conn.changes() > 0;
    s.commit();
    return existed;
}

// Renames one row, and stars or unstars it when `favorite` is given, in one
// statement: every other column keeps what the database holds now (a poll may
// have finished the record's generation since the caller read it). True when
// the row exists; the caller reads the record again.
inline bool write_name(db::Session& s, std::string_view table, std::int64_t id,
                       const std::string& name, std::optional<bool> favorite) {
    auto& conn = s.conn();
    auto st = conn.prepare("UPDATE " + std::string(table) +
                           " SET name = ?, favorite = COALESCE(?, favorite) WHERE id = ?");
    db::Int flag;
    if (favorite) flag = *favorite ? 1 : 0;
    st.bind(1, name).bind(2, flag).bind(3, id);
    st.run();
    bool existed = conn.changes() > 0;
    s.commit();
    return existed;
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
