// The store of try-on tasks and their results. Every change is committed
// before the function returns. Within one session every lookup of a row
// yields the same record object, refreshed from the database at each lookup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dao/list_filter.h"
#include "dao/page.h"
#include "models/base.h"
#include "models/generated_image.h"

namespace fitloom::generated_image_dao {

// A new record, always "pending", with no result and no error yet.
std::shared_ptr<models::GeneratedImage> create_generated_image(
    db::Session& session, const std::string& flux_task_id, const std::string& prompt,
    const db::Int& model_id = {}, const db::Int& clothing_id = {},
    const db::Text& style_options = {}, const db::Text& composition_prompt = {});

// nullptr when no record has the id.
std::shared_ptr<models::GeneratedImage> get_by_id(db::Session& session, std::int64_t id);

// The first record with exactly this task id, or nullptr.
std::shared_ptr<models::GeneratedImage> get_by_flux_task_id(db::Session& session,
                                                            const std::string& flux_task_id);

// Newest first; an empty status lists every record.
dao::Page<models::GeneratedImage> list_generated_images(db::Session& session, std::int64_t page = 1,
                                                        std::int64_t page_size = 20,
                                                        const std::string& status = "");
// The same with every filter: status, search text, favourites, order, model
// and garment.
dao::Page<models::GeneratedImage> list_generated_images(db::Session& session,
                                                        const dao::ListFilter& filter,
                                                        std::int64_t page, std::int64_t page_size);

// Stars or unstars a record; nullptr (and nothing written) when none has the id.
std::shared_ptr<models::GeneratedImage> set_favorite(db::Session& session, std::int64_t image_id,
                                                     bool favorite);

// Sets the status and moves updated_at (on every call); the result address and
// the error text only when not empty. nullptr when no record has the id.
std::shared_ptr<models::GeneratedImage> update_status(db::Session& session, std::int64_t image_id,
                                                      const std::string& status,
                                                      const std::string& result_url = "",
                                                      const std::string& error_message = "");

// True when the record existed and its row is gone.
bool delete_generated_image(db::Session& session, std::int64_t id);

}  // namespace fitloom::generated_image_dao
