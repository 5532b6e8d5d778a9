#include "dao/generated_image_dao.h"

#include "dao/record_query.h"

namespace fitloom::generated_image_dao {
namespace {

using models::GeneratedImage;

constexpr std::string_view kTable = "generated_images";
constexpr std::string_view kColumns =
    "id, model_id, clothing_id, result_url, flux_task_id, status, prompt, style_options, "
    "composition_prompt, error_message, created_at, updated_at, favorite";

GeneratedImage read_row(const db::Statement& row) {
    GeneratedImage g;
    g.id = row.int64(0);
    g.model_id = row.opt_int(1);
    g.clothing_id = row.opt_int(2);
    g.result_url = row.opt_text(3);
    g.flux_task_id = row.text(4);
    g.status = row.text(5);
    g.prompt = row.text(6);
    g.style_options = row.opt_text(7);
    g.composition_prompt = row.opt_text(8);
    g.error_message = row.opt_text(9);
    g.created_at = row.text(10);
    g.updated_at = row.text(11);
    g.favorite = row.int64(12) != 0;
    return g;
}

db::Text unless_empty(const std::string& value) {
    return value.empty() ? db::Text{} : db::Text{value};
}

// The model's and the garment's names, and the composition prompt: the
// try-ons of the matching models and garments, and those found by their own.
dao::detail::Condition search(const std::string& q) {
    using dao::detail::matching_ids;
    const std::vector<std::string> library = {"name", "prompt"};
    auto models = matching_ids("models", {"name"}, library, q);
    auto clothing = matching_ids("clothing", {"name"}, library, q);
    dao::detail::Condition c;
    if (!dao::detail::indexed_search(q)) {
        // Too short for the trigram tables: a condition on each row. A page
        // then walks the list in its order and stops once it is full, and the
        // matching models and garments are found once; a set of ids (most of
        // the gallery, for one common letter) was built and sorted instead.
        c.sql = "model_id IN (" + models.sql + ") OR clothing_id IN (" + clothing.sql +
                ") OR fold_contains(composition_prompt, ?)";
        for (auto* part : {&models, &clothing})
            for (auto& v : part->values) c.values.push_back(std::move(v));
        c.values.emplace_back(text::fold(q));
        return c;
    }
    auto own = matching_ids(kTable, {"composition_prompt"}, {"composition_prompt"}, q);
    c.sql = "SELECT id FROM generated_images WHERE model_id IN (" + models.sql +
            ") UNION SELECT id FROM generated_images WHERE clothing_id IN (" + clothing.sql +
            ") UNION " + own.sql;
    c.ids = true;
    for (auto* part : {&models, &clothing, &own})
        for (auto& v : part->values) c.values.push_back(std::move(v));
    return c;
}

}  // namespace

std::shared_ptr<GeneratedImage> create_generated_image(
    db::Session& session, const std::string& flux_task_id, const std::string& prompt,
    const db::Int& model_id, const db::Int& clothing_id, const db::Text& style_options,
    const db::Text& composition_prompt) {
    auto& conn = session.conn();
    auto now = db::utc_now();
    auto st = conn.prepare(
        "INSERT INTO generated_images (model_id, clothing_id, result_url, flux_task_id, status, "
        "prompt, style_options, composition_prompt, error_message, created_at, updated_at) "
        "VALUES (?, ?, NULL, ?, 'pending', ?, ?, ?, NULL, ?, ?)");
    st.bind(1, model_id).bind(2, clothing_id).bind(3, flux_task_id).bind(4, prompt);
    st.bind(5, style_options).bind(6, composition_prompt).bind(7, now).bind(8, now);
    st.run();
    std::int64_t id = conn.last_insert_rowid();
    session.commit();
    return get_by_id(session, id);
}

std::shared_ptr<GeneratedImage> get_by_id(db::Session& session, std::int64_t id) {
    return dao::detail::by_id<GeneratedImage>(session, kTable, kColumns, id, read_row);
}

std::shared_ptr<GeneratedImage> get_by_flux_task_id(db::Session& session,
                                                    const std::string& flux_task_id) {
    return dao::detail::by_task_id<GeneratedImage>(session, kTable, kColumns, flux_task_id,
                                                   read_row);
}

dao::Page<GeneratedImage> list_generated_images(db::Session& session, std::int64_t page,
                                                std::int64_t page_size, const std::string& status) {
    return list_generated_images(session, dao::ListFilter{.status = status}, page, page_size);
}

dao::Page<GeneratedImage> list_generated_images(db::Session& session, const dao::ListFilter& filter,
                                                std::int64_t page, std::int64_t page_size) {
    return dao::detail::list<GeneratedImage>(session, kTable, kColumns, filter, page, page_size,
                                             read_row, search);
}

std::shared_ptr<GeneratedImage> set_favorite(db::Session& session, std::int64_t image_id,
                                             bool favorite) {
    auto image = get_by_id(session, image_id);
    if (!image || !dao::detail::write_favorite(session, kTable, image_id, favorite)) return nullptr;
    image->favorite = favorite;
    return image;
}

namespace {

// Sets the status and moves updated_at; the result address and the error text
// only when not empty. With `only_unfinished`, a record that is already done
// or failed is left alone (the check and the change are one statement). True
// when a row changed.
bool write_status(db::Session& session, std::int64_t image_id, const std::string& status,
                  const std::string& result_url, const std::string& error_message,
                  bool only_unfinished, std::string& now) {
    now = db::utc_now();
    // Only the fields that change are written, so a concurrent change of
    // another field is kept.
    std::string sql =
        "UPDATE generated_images SET status = ?, updated_at = ?, "
        "result_url = COALESCE(?, result_url), error_message = COALESCE(?, error_message) "
        "WHERE id = ?";
    if (only_unfinished) sql += " AND status NOT IN ('done', 'failed')";
    auto st = session.conn().prepare(sql);
    st.bind(1, status).bind(2, now).bind(3, unless_empty(result_url));
    st.bind(4, unless_empty(error_message)).bind(5, image_id);
    st.run();
    const bool changed = session.conn().changes() > 0;
    session.commit();
    return changed;
}

}  // namespace

std::shared_ptr<GeneratedImage> update_status(db::Session& session, std::int64_t image_id,
                                              const std::string& status,
                                              const std::string& result_url,
                                              const std::string& error_message) {
    auto image = get_by_id(session, image_id);
    if (!image) return nullptr;
    std::string now;
    write_status(session, image_id, status, result_url, error_message, false, now);
    image->status = status;
    image->updated_at = now;
    if (!result_url.empty()) image->result_url = result_url;
    if (!error_message.empty()) image->error_message = error_message;
    return image;
}

std::shared_ptr<GeneratedImage> advance_status(db::Session& session, std::int64_t image_id,
                                               const std::string& status,
                                               const std::string& result_url,
                                               const std::string& error_message) {
    // Of two polls that both saw the task finish, only one moves the record.
    std::string now;
    if (!write_status(session, image_id, status, result_url, error_message, true, now))
        return nullptr;
    return get_by_id(session, image_id);
}

bool delete_generated_image(db::Session& session, std::int64_t id) {
    return dao::detail::remove<GeneratedImage>(session, kTable, id);
}

}  // namespace fitloom::generated_image_dao
