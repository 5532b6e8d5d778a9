#include "models/clothing.h"

#include "models/record_json.h"

namespace fitloom::models {

nlohmann::ordered_json to_dict(const Clothing& c) {
    auto j = object_with_room(9);
    j["id"] = c.id;
    j["name"] = c.name;
    j["image_url"] = c.image_url;
    j["source"] = c.source;
    j["prompt"] = json_value(c.prompt);
    j["flux_task_id"] = json_value(c.flux_task_id);
    j["status"] = c.status;
    j["created_at"] = json_timestamp(c.created_at);
    j["favorite"] = c.favorite;
    return j;
}

}  // namespace fitloom::models
