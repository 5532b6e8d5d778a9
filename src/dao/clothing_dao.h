// The store of garment photos. Every change is committed before the function
// returns. Within one session every lookup of a row yields the same record
// object; a lookup that reads the row again refreshes that object from the
// database, so change a record through the store (or save_clothing) before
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
#include "models/clothing.h"

namespace fitloom::clothing_dao {

std::shared_ptr<models::Clothing> create_clothing(db::Session& session, const std::string& name,
                                                  const std::string& image_url,
                                                  const std::string& source = "upload",
                                                  const db::Text& prompt = {},
                                                  const db::Text& flux_task_id = {},
                                                  const std::string& status = "ready");

// nullptr when no record has the id.
std::shared_ptr<models::Clothing> get_clothing_by_id(db::Session& session, std::int64_t id);

// The first record with exactly this task id, or nullptr.
std::shared_ptr<models::Clothing> get_clothing_by_flux_task_id(db::Session& session,
                                                               const std::string& flux_task_id);

// The records of the ids that exist, keyed by id.
std::map<std::int64_t, std::shared_ptr<models::Clothing>> get_clothing_by_ids(
    db::Session& session, const std::vector<std::int64_t>& ids);

// Newest first; an empty status lists every record.
dao::Page<models::Clothing> list_clothing(db::Session& session, std::int64_t page = 1,
                                          std::int64_t page_size = 20,
                                          const std::string& status = "");
// The same with every filter: status, search text, favourites, order.
dao::Page<models::Clothing> list_clothing(db::Session& session, const dao::ListFilter& filter,
                                          std::int64_t page, std::int64_t page_size);

// Moves a generating record to `status`, and sets the address when not
// empty. nullptr (and nothing written) when no generating record has the id:
// it is gone, or another poll finished it first.
std::shared_ptr<models::Clothing> finish_clothing_generation(db::Session& session, std::int64_t id,
                                                             const std::string& status,
                                                             const std::string& image_url = "");

// Writes every field of a loaded record (for instance after a rename) and commits.
void save_clothing(db::Session& session, const models::Clothing& clothing);

// True when the record existed and its row is gone.
bool delete_clothing(db::Session& session, std::int64_t id);

// Renames a record, and stars or unstars it when `favorite` is given; only
// those columns are written. The record as stored afterwards, or nullptr (and
// nothing written) when no record has the id.
std::shared_ptr<models::Clothing> rename(db::Session& session, std::int64_t id,
                                         const std::string& name, std::optional<bool> favorite);

// Stars or unstars a record (only that column is written) and commits;
// nullptr (and nothing written) when no record has the id.
std::shared_ptr<models::Clothing> set_favorite(db::Session& session, std::int64_t id,
                                               bool favorite);

}  // namespace fitloom::clothing_dao
