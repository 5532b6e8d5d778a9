#include "models/composition_preset.h"

#include "models/record_json.h"

namespace fitloom::models {

nlohmann::ordered_json to_dict(const CompositionPreset& p) {
    auto j = object_with_room(9);
    j["id"] = p.id;
    j["name"] = p.name;
    j["image_url"] = json_value(p.image_url);
    j["environment"] = json_value(p.environment);
    j["expression"] = json_value(p.expression);
    j["lighting"] = json_value(p.lighting);
    j["photography"] = json_value(p.photography);
    j["pose"] = json_value(p.pose);
    j["created_at"] = json_timestamp(p.created_at);
    return j;
}

}  // namespace fitloom::models
