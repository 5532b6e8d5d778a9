/*
 * Stores model records in the models table and turns its rows into Model objects. Reading, listing
 * and deleting go through the shared helpers in dao::detail, which work from the table name, the
 * column list and read_row. A record may be created with status 'generating' and later moved on by
 * finish_model_generation, which acts only while the row still has that status. Writes commit
 * before they return, and the record objects shared within the session are refreshed or patched to
 * match the row.
 */
#include "dao/model_dao.h"

#include "dao/record_query.h"

namespace fitloom::model_dao {
namespace {

using models::Model;

constexpr std::string_view kTable = "models";
// The position of each name is the index used in read_row, from id at 0 to source_image_id at 10.
// Inserting a name in the middle means renumbering what follows.
constexpr std::string_view kColumns =
    "id, name, image_url, source, prompt, flux_task_id, seed, status, created_at, favorite, "
    "source_image_id";

Model read_row(const db::Statement& row) {
    Model m;
    m.id = row.int64(0);
    m.name = row.text(1);
    m.image_url = row.text(2);
    m.source = row.text(3);
    m.prompt = row.opt_text(4);
    m.flux_task_id = row.opt_text(5);
    // Seed, like prompt, task id and source image id, may be NULL and is then absent in the
    // record.
    m.seed = row.opt_int(6);
    m.status = row.text(7);
    m.created_at = row.text(8);
    m.favorite = row.int64(9) != 0;
    m.source_image_id = row.opt_int(10);
    return m;
}

// Name and prompt through the trigram table.
dao::detail::Condition search(const std::string& q) {
    auto ids = dao::detail::matching_ids(kTable, {"name", "prompt"}, {"name", "prompt"}, q);
    // Tells the list code that the SQL selects ids, where an unset flag means a condition on each
    // row.
    ids.ids = true;
    return ids;
}

}  // namespace

std::shared_ptr<Model> create_model(db::Session& session, const std::string& name,
                                    const std::string& image_url, const std::string& source,
                                    const db::Text& prompt, const db::Text& flux_task_id,
                                    const std::string& status, const db::Int& seed,
                                    const db::Int& source_image_id) {
    auto& conn = session.conn();
    auto st = conn.prepare(
        "INSERT INTO models (name, image_url, source, prompt, flux_task_id, seed, status, "
        "created_at, source_image_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, name).bind(2, image_url).bind(3, source).bind(4, prompt).bind(5, flux_task_id);
    // The numbers follow the column list of this insert, not kColumns: source_image_id is
    // parameter 9 here but column 10 in read_row, because favorite is left to the table's default.
    st.bind(6, seed).bind(7, status).bind(8, db::utc_now()).bind(9, source_image_id);
    st.run();
    // Must directly follow the insert, since a later insert on the same connection would replace
    // the value.
    std::int64_t id = conn.last_insert_rowid();
    session.commit();
    // Reading the row back fills in what the insert did not supply, such as favorite, and returns
    // the session's shared object.
    return get_model_by_id(session, id);
}

std::shared_ptr<Model> get_model_by_id(db::Session& session, std::int64_t id) {
    return dao::detail::by_id<Model>(session, kTable, kColumns, id, read_row);
}

std::shared_ptr<Model> get_model_by_flux_task_id(db::Session& session,
                                                 const std::string& flux_task_id) {
    return dao::detail::by_task_id<Model>(session, kTable, kColumns, flux_task_id, read_row);
}

std::map<std::int64_t, std::shared_ptr<Model>> get_models_by_ids(
    db::Session& session, const std::vector<std::int64_t>& ids) {
    return dao::detail::by_ids<Model>(session, kTable, kColumns, ids, read_row);
}

dao::Page<Model> list_models(db::Session& session, std::int64_t page, std::int64_t page_size,
                             const std::string& status) {
    // The filter argument picks the overload below; its other fields keep their defaults, so
    // nothing but the status narrows the list.
    return list_models(session, dao::ListFilter{.status = status}, page, page_size);
}

dao::Page<Model> list_models(db::Session& session, const dao::ListFilter& filter, std::int64_t page,
                             std::int64_t page_size) {
    return dao::detail::list<Model>(session, kTable, kColumns, filter, page, page_size, read_row,
                                    search);
}

std::shared_ptr<Model> finish_model_generation(db::Session& session, std::int64_t id,
                                               const std::string& status,
                                               const std::string& image_url, const db::Int& seed) {
    auto model = get_model_by_id(session, id);
    if (!model) return nullptr;
    // NULL stands for "keep" in the update below, so an empty address must not be bound as a text:
    // COALESCE would store it over the existing one. An absent seed keeps the stored seed in the
    // same way.
    db::Text new_url = image_url.empty() ? db::Text{} : db::Text{image_url};
    // Only the fields that change are written, so a concurrent change of
    // another field is kept; of two polls that both saw the task end, only
    // the first moves the record.
    auto st = session.conn().prepare(
        "UPDATE models SET status = ?, image_url = COALESCE(?, image_url), "
        "seed = COALESCE(?, seed) WHERE id = ? AND status = 'generating'");
    st.bind(1, status).bind(2, new_url).bind(3, seed).bind(4, id);
    st.run();
    // Tells whether this call made the move. If another poll has already changed the status, the
    // WHERE clause matches no row, the count is 0 and the caller gets nullptr although the record
    // exists.
    const bool moved = session.conn().changes() > 0;
    session.commit();
    if (!moved) return nullptr;
    // Repeats in memory what the update stored, with the same rule that an absent address or seed
    // leaves the old value.
    model->status = status;
    if (new_url) model->image_url = *new_url;
    if (seed) model->seed = seed;
    return model;
}

// Writes the complete row, so the caller's copy decides every column except the id, which only
// selects the row. A new field of Model has to be added here as well as in kColumns, read_row and
// the insert.
void save_model(db::Session& session, const Model& model) {
    auto st = session.conn().prepare(
        "UPDATE models SET name = ?, image_url = ?, source = ?, prompt = ?, flux_task_id = ?, "
        "seed = ?, status = ?, created_at = ?, favorite = ?, source_image_id = ? WHERE id = ?");
    st.bind(1, model.name).bind(2, model.image_url).bind(3, model.source).bind(4, model.prompt);
    st.bind(5, model.flux_task_id).bind(6, model.seed).bind(7, model.status);
    // The star is stored as 1 or 0, the form that read_row turns back into a bool.
    st.bind(8, model.created_at).bind(9, std::int64_t{model.favorite ? 1 : 0});
    st.bind(10, model.source_image_id).bind(11, model.id);
    st.run();
    session.commit();
    // When the record passed in is not the session's own object for this id, that object is
    // overwritten too; otherwise its holders would keep the values from before the save.
    if (auto cached = session.cached<Model>(model.id); cached && cached.get() != &model) {
        *cached = model;
    }
}

bool delete_model(db::Session& session, std::int64_t id) {
    return dao::detail::remove<Model>(session, kTable, id);
}

std::shared_ptr<Model> rename(db::Session& session, std::int64_t id, const std::string& name,
                              std::optional<bool> favorite) {
    // Name and optional star go out in one helper call; only if that succeeds is the record looked
    // up again.
    if (!dao::detail::write_name(session, kTable, id, name, favorite)) return nullptr;
    return get_model_by_id(session, id);
}

std::shared_ptr<Model> set_favorite(db::Session& session, std::int64_t id, bool favorite) {
    auto record = get_model_by_id(session, id);
    // A missing record ends the test before any write. The shared object gets its new star only
    // after the write succeeded.
    if (!record || !dao::detail::write_favorite(session, kTable, id, favorite)) return nullptr;
    record->favorite = favorite;
    return record;
}

}  // namespace fitloom::model_dao
