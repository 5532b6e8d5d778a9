/*
 * Stores garment records in the clothing table and turns its rows into Clothing objects. Lookups,
 * lists and deletes hand the table name, the column list and read_row to shared helpers in
 * dao::detail, while creating, finishing and saving prepare their own SQL on the session's
 * connection. Those writes run, commit, and then either read the row back or copy the new values
 * into the record object that the session shares between lookups.
 */
#include "dao/clothing_dao.h"

#include "dao/record_query.h"

namespace fitloom::clothing_dao {
namespace {

using models::Clothing;

constexpr std::string_view kTable = "clothing";
// The order is a contract with read_row, which picks columns by position: id is 0 and favorite is
// 8. A column added in the middle shifts the indexes after it.
constexpr std::string_view kColumns =
    "id, name, image_url, source, prompt, flux_task_id, status, created_at, favorite";

Clothing read_row(const db::Statement& row) {
    Clothing c;
    c.id = row.int64(0);
    c.name = row.text(1);
    c.image_url = row.text(2);
    // Prompt and task id may be NULL in the table, and the optional readers keep that apart from
    // an empty text.
    c.source = row.text(3);
    c.prompt = row.opt_text(4);
    c.flux_task_id = row.opt_text(5);
    c.status = row.text(6);
    c.created_at = row.text(7);
    c.favorite = row.int64(8) != 0;
    return c;
}

// Name and prompt through the trigram table.
dao::detail::Condition search(const std::string& q) {
    auto ids = dao::detail::matching_ids(kTable, {"name", "prompt"}, {"name", "prompt"}, q);
    // Marks the SQL as a query that yields matching ids, not a condition tested on each row.
    ids.ids = true;
    return ids;
}

}  // namespace

std::shared_ptr<Clothing> create_clothing(db::Session& session, const std::string& name,
                                          const std::string& image_url, const std::string& source,
                                          const db::Text& prompt, const db::Text& flux_task_id,
                                          const std::string& status) {
    auto& conn = session.conn();
    auto st = conn.prepare(
        "INSERT INTO clothing (name, image_url, source, prompt, flux_task_id, status, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    // Parameters count from 1, while the columns in read_row count from 0. The insert leaves out
    // favorite, so a new row takes the table's default for it.
    st.bind(1, name).bind(2, image_url).bind(3, source).bind(4, prompt).bind(5, flux_task_id);
    st.bind(6, status).bind(7, db::utc_now());
    st.run();
    // The value belongs to the connection's latest insert, so it is taken before anything else
    // runs there.
    std::int64_t id = conn.last_insert_rowid();
    session.commit();
    return get_clothing_by_id(session, id);
}

std::shared_ptr<Clothing> get_clothing_by_id(db::Session& session, std::int64_t id) {
    return dao::detail::by_id<Clothing>(session, kTable, kColumns, id, read_row);
}

std::shared_ptr<Clothing> get_clothing_by_flux_task_id(db::Session& session,
                                                       const std::string& flux_task_id) {
    return dao::detail::by_task_id<Clothing>(session, kTable, kColumns, flux_task_id, read_row);
}

std::map<std::int64_t, std::shared_ptr<Clothing>> get_clothing_by_ids(
    db::Session& session, const std::vector<std::int64_t>& ids) {
    return dao::detail::by_ids<Clothing>(session, kTable, kColumns, ids, read_row);
}

dao::Page<Clothing> list_clothing(db::Session& session, std::int64_t page, std::int64_t page_size,
                                  const std::string& status) {
    // Passing a ListFilter selects the other overload, so this does not call itself.
    return list_clothing(session, dao::ListFilter{.status = status}, page, page_size);
}

dao::Page<Clothing> list_clothing(db::Session& session, const dao::ListFilter& filter,
                                  std::int64_t page, std::int64_t page_size) {
    return dao::detail::list<Clothing>(session, kTable, kColumns, filter, page, page_size, read_row,
                                       search);
}

std::shared_ptr<Clothing> finish_clothing_generation(db::Session& session, std::int64_t id,
                                                     const std::string& status,
                                                     const std::string& image_url) {
    auto clothing = get_clothing_by_id(session, id);
    if (!clothing) return nullptr;
    // An empty address becomes NULL, and COALESCE(NULL, image_url) keeps the stored one: status
    // "ready" with "" changes the status alone.
    db::Text new_url = image_url.empty() ? db::Text{} : db::Text{image_url};
    // Only the fields that change are written, so a concurrent change of
    // another field is kept; of two polls that both saw the task end, only
    // the first moves the record.
    auto st = session.conn().prepare(
        "UPDATE clothing SET status = ?, image_url = COALESCE(?, image_url) "
        "WHERE id = ? AND status = 'generating'");
    st.bind(1, status).bind(2, new_url).bind(3, id);
    st.run();
    // The count describes the latest write on this connection, so it is read right after the
    // update. It is 0 when the row was no longer 'generating'.
    const bool moved = session.conn().changes() > 0;
    session.commit();
    if (!moved) return nullptr;
    // The shared record changes only after the row did, so a call that lost the race leaves it as
    // it was looked up.
    clothing->status = status;
    if (new_url) clothing->image_url = *new_url;
    return clothing;
}

// Unlike the narrower updates, this overwrites the whole row from the caller's copy, created_at
// included. An id without a row changes nothing and is not reported.
void save_clothing(db::Session& session, const Clothing& clothing) {
    auto st = session.conn().prepare(
        "UPDATE clothing SET name = ?, image_url = ?, source = ?, prompt = ?, flux_task_id = ?, "
        "status = ?, created_at = ?, favorite = ? WHERE id = ?");
    st.bind(1, clothing.name).bind(2, clothing.image_url).bind(3, clothing.source);
    st.bind(4, clothing.prompt).bind(5, clothing.flux_task_id).bind(6, clothing.status);
    st.bind(7, clothing.created_at).bind(8, std::int64_t{clothing.favorite ? 1 : 0});
    st.bind(9, clothing.id);
    st.run();
    session.commit();
    // The caller may pass a copy instead of the session's own object; the session's object then
    // takes the saved values too, so its other holders see them.
    if (auto cached = session.cached<Clothing>(clothing.id); cached && cached.get() != &clothing) {
        *cached = clothing;
    }
}

bool delete_clothing(db::Session& session, std::int64_t id) {
    return dao::detail::remove<Clothing>(session, kTable, id);
}

std::shared_ptr<Clothing> rename(db::Session& session, std::int64_t id, const std::string& name,
                                 std::optional<bool> favorite) {
    // The write comes first, so the lookup after it returns the stored name and star.
    if (!dao::detail::write_name(session, kTable, id, name, favorite)) return nullptr;
    return get_clothing_by_id(session, id);
}

std::shared_ptr<Clothing> set_favorite(db::Session& session, std::int64_t id, bool favorite) {
    auto record = get_clothing_by_id(session, id);
    if (!record || !dao::detail::write_favorite(session, kTable, id, favorite)) return nullptr;
    record->favorite = favorite;
    return record;
}

}  // namespace fitloom::clothing_dao
