#include "models/generated_image.h"

#include "models/record_json.h"

namespace fitloom::models {

nlohmann::ordered_json to_dict(const GeneratedImage& g) {
    auto j = object_with_room(15);  // and the gallery's model and garment
    j["id"] = g.id;
    j["model_id"] = json_value(g.model_id);
    j["clothing_id"] = json_value(g.clothing_id);
    j["result_url"] = json_value(g.result_url);
    j["flux_task_id"] = g.flux_task_id;
    j["status"] = g.status;
    j["prompt"] = g.prompt;
    j["style_options"] = json_value(g.style_options);
    j["composition_prompt"] = json_value(g.composition_prompt);
    j["error_message"] = json_value(g.error_message);
    j["created_at"] = json_timestamp(g.created_at);
    j["updated_at"] = json_timestamp(g.updated_at);
    j["favorite"] = g.favorite;
    return j;
}

}  // namespace fitloom::models
