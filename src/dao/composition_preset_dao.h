// The store of saved composition descriptions. Every change is committed
// before the function returns. Within one session every lookup of a row
// yields the same record object, refreshed from the database at each lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dao/list_filter.h"
#include "dao/page.h"
#include "models/base.h"
#include "models/composition_preset.h"

namespace fitloom::composition_preset_dao {

// New values for update_preset: an absent member keeps the stored value; any
// present one, the empty text included, is stored.
struct PresetChanges {
    std::optional<std::string> name;
    std::optional<std::string> image_url;
    std::optional<std::string> environment;
    std::optional<std::string> expression;
    std::optional<std::string> lighting;
    std::optional<std::string> photography;
    std::optional<std::string> pose;
};

// A new preset; the database supplies created_at (whole seconds).
std::shared_ptr<models::CompositionPreset> create_preset(
    db::Session& session, const std::string& name, const db::Text& image_url = {},
    const db::Text& environment = {}, const db::Text& expression = {},
    const db::Text& lighting = {}, const db::Text& photography = {}, const db::Text& pose = {});

// nullptr when no record has the id.
std::shared_ptr<models::CompositionPreset> get_preset_by_id(db::Session& session, std::int64_t id);

// Newest first.
dao::Page<models::CompositionPreset> list_presets(db::Session& session, std::int64_t page = 1,
                                                  std::int64_t page_size = 50);
// The same with a search text and an order (presets have no status or star).
dao::Page<models::CompositionPreset> list_presets(db::Session& session,
                                                  const dao::ListFilter& filter, std::int64_t page,
                                                  std::int64_t page_size);

// Applies the changes and commits, also when there are none. nullptr when no
// record has the id.
std::shared_ptr<models::CompositionPreset> update_preset(db::Session& session, std::int64_t id,
                                                         const PresetChanges& changes);

// True when the record existed and its row is gone.
bool delete_preset(db::Session& session, std::int64_t id);

}  // namespace fitloom::composition_preset_dao
