// The store of model photos. Every change is committed before the function
// returns. Within one session every lookup of a row yields the same record
// object; a lookup that reads the row again refreshes that object from the
// database, so change a record through the store (or save_model) before
// looking it up again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dao/list_filter.h"
#include "dao/page.h"
#include "models/base.h"
#include "models/model.h"

namespace fitloom::model_dao {

std::shared_ptr<models::Model> create_model(
    db::Session& session, const std::string& name, const std::string& image_url,
    const std::string& source = "upload", const db::Text& prompt = {},
    const db::Text& flux_task_id = {}, const std::string& status = "ready",
    const db::Int& seed = {}, const db::Int& source_image_id = {});

// nullptr when no record has the id.
std::shared_ptr<models::Model> get_model_by_id(db::Session& session, std::int64_t id);

// The first record with exactly this task id, or nullptr.
std::shared_ptr<models::Model> get_model_by_flux_task_id(db::Session& session,
                                                         const std::string& flux_task_id);

// The records of the ids that exist, keyed by id.
std::map<std::int64_t, std::shared_ptr<models::Model>> get_models_by_ids(
    db::Session& session, const std::vector<std::int64_t>& ids);

// Newest first; an empty status lists every record.
dao::Page<models::Model> list_models(db::Session& session, std::int64_t page = 1,
                                     std::int64_t page_size = 20, const std::string& status = "");
// The same with every filter: status, search text, favourites, order.
dao::Page<models::Model> list_models(db::Session& session, const dao::ListFilter& filter,
                                     std::int64_t page, std::int64_t page_size);

// Moves a generating record to `status`: the address only when not empty,
// the seed only when given. nullptr (and nothing written) when no generating
// record has the id: it is gone, or another poll finished it first.
std::shared_ptr<models::Model> finish_model_generation(db::Session& session, std::int64_t id,
                                                       const std::string& status,
                                                       const std::string& image_url = "",
                                                       const db::Int& seed = {});

// Writes every field of a loaded record (for instance after a rename) and commits.
void save_model(db::Session& session, const models::Model& model);

// True when the record existed and its row is gone.
bool delete_model(db::Session& session, std::int64_t id);

// Renames a record, and stars or unstars it when `favorite` is given; only
// those columns are written. The record as stored afterwards, or nullptr (and
// nothing written) when no record has the id.
std::shared_ptr<models::Model> rename(db::Session& session, std::int64_t id,
                                      const std::string& name, std::optional<bool> favorite);

// Stars or unstars a record (only that column is written) and commits;
// nullptr (and nothing written) when no record has the id.
std::shared_ptr<models::Model> set_favorite(db::Session& session, std::int64_t id, bool favorite);

}  // namespace fitloom::model_dao
