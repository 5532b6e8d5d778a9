/*
 * Stores composition presets, a name with optional descriptive texts, and turns their rows into
 * CompositionPreset objects. Single lookups, lists and deletes go through the shared helpers in
 * dao::detail, which get the table name, the column list and read_row. Creating and updating use
 * their own SQL and commit it; a new preset is then read back, while an update is repeated on the
 * record object that was looked up before it.
 */
#include "dao/composition_preset_dao.h"

#include "dao/record_query.h"

namespace fitloom::composition_preset_dao {
namespace {

using models::CompositionPreset;

constexpr std::string_view kTable = "composition_presets";
// read_row relies on this order, with id at 0 and created_at at 8, so the two must change
// together.
constexpr std::string_view kColumns =
    "id, name, image_url, environment, expression, lighting, photography, pose, created_at";

CompositionPreset read_row(const db::Statement& row) {
    CompositionPreset p;
    p.id = row.int64(0);
    p.name = row.text(1);
    // Apart from id, name and created_at, the columns may be NULL, which the record keeps as an
    // absent value.
    p.image_url = row.opt_text(2);
    p.environment = row.opt_text(3);
    p.expression = row.opt_text(4);
    p.lighting = row.opt_text(5);
    p.photography = row.opt_text(6);
    p.pose = row.opt_text(7);
    p.created_at = row.text(8);
    return p;
}

// The name and the five text fields, row by row: presets are few.
dao::detail::Condition search(const std::string& q) {
    // The text is folded once here and the same folded value is bound for each column.
    std::string folded = text::fold(q);
    dao::detail::Condition c;
    for (const char* column :
         {"name", "environment", "expression", "lighting", "photography", "pose"}) {
        // Builds one test per column, joined by OR: "fold_contains(name, ?) OR
        // fold_contains(environment, ?)" and so on, six in all. The search text itself never
        // enters the SQL.
        c.sql += (c.sql.empty() ? "" : " OR ") + std::string("fold_contains(") + column + ", ?)";
        // Each placeholder needs its own value, so the list grows in step with the SQL and ends
        // with six equal entries. The ids flag stays unset, because this is a condition on a row
        // and not a query for ids.
        c.values.emplace_back(folded);
    }
    return c;
}

}  // namespace

std::shared_ptr<CompositionPreset> create_preset(
    db::Session& session, const std::string& name, const db::Text& image_url,
    const db::Text& environment, const db::Text& expression, const db::Text& lighting,
    const db::Text& photography, const db::Text& pose) {
    auto& conn = session.conn();
    // created_at is not inserted, so its value is known only once the row is read back at the end.
    auto st = conn.prepare(
        "INSERT INTO composition_presets (name, image_url, environment, expression, lighting, "
        "photography, pose) VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, name).bind(2, image_url).bind(3, environment).bind(4, expression);
    st.bind(5, lighting).bind(6, photography).bind(7, pose);
    st.run();
    // Taken right after the insert, because the connection remembers only its latest inserted row.
    std::int64_t id = conn.last_insert_rowid();
    session.commit();
    return get_preset_by_id(session, id);
}

std::shared_ptr<CompositionPreset> get_preset_by_id(db::Session& session, std::int64_t id) {
    return dao::detail::by_id<CompositionPreset>(session, kTable, kColumns, id, read_row);
}

dao::Page<CompositionPreset> list_presets(db::Session& session, std::int64_t page,
                                          std::int64_t page_size) {
    return list_presets(session, dao::ListFilter{}, page, page_size);
}

dao::Page<CompositionPreset> list_presets(db::Session& session, const dao::ListFilter& filter,
                                          std::int64_t page, std::int64_t page_size) {
    return dao::detail::list<CompositionPreset>(session, kTable, kColumns, filter, page, page_size,
                                                read_row, search);
}

std::shared_ptr<CompositionPreset> update_preset(db::Session& session, std::int64_t id,
                                                 const PresetChanges& changes) {
    // This lookup decides whether the preset exists, and it supplies the shared object that the
    // lines after the commit bring up to date.
    auto preset = get_preset_by_id(session, id);
    if (!preset) return nullptr;
    // An unbound value is NULL, which COALESCE turns into the stored value.
    auto st = session.conn().prepare(
        "UPDATE composition_presets SET name = COALESCE(?, name), "
        "image_url = COALESCE(?, image_url), environment = COALESCE(?, environment), "
        "expression = COALESCE(?, expression), lighting = COALESCE(?, lighting), "
        "photography = COALESCE(?, photography), pose = COALESCE(?, pose) WHERE id = ?");
    st.bind(1, changes.name).bind(2, changes.image_url).bind(3, changes.environment);
    st.bind(4, changes.expression).bind(5, changes.lighting).bind(6, changes.photography);
    st.bind(7, changes.pose).bind(8, id);
    st.run();
    session.commit();
    // Mirrors the COALESCE rule in memory: the tests ask whether a value is present, not whether
    // it has text. With only pose set to "", the pose becomes empty and the other six fields stay
    // as they were.
    if (changes.name) preset->name = *changes.name;
    if (changes.image_url) preset->image_url = changes.image_url;
    if (changes.environment) preset->environment = changes.environment;
    if (changes.expression) preset->expression = changes.expression;
    if (changes.lighting) preset->lighting = changes.lighting;
    if (changes.photography) preset->photography = changes.photography;
    if (changes.pose) preset->pose = changes.pose;
    return preset;
}

bool delete_preset(db::Session& session, std::int64_t id) {
    return dao::detail::remove<CompositionPreset>(session, kTable, id);
}

}  // namespace fitloom::composition_preset_dao
