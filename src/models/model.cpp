#include "models/model.h"

#include "models/record_json.h"

namespace fitloom::models {

nlohmann::ordered_json to_dict(const Model& m) {
    auto j = object_with_room(11);
    j["id"] = m.id;
    j["name"] = m.name;
    j["image_url"] = m.image_url;
    j["source"] = m.source;
    j["prompt"] = json_value(m.prompt);
    j["flux_task_id"] = json_value(m.flux_task_id);
    j["seed"] = json_value(m.seed);
    j["status"] = m.status;
    j["created_at"] = json_timestamp(m.created_at);
    j["favorite"] = m.favorite;
    j["source_image_id"] = json_value(m.source_image_id);
    return j;
}

}  // namespace fitloom::models
