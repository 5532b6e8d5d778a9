// A saved five-field composition description: one row of `composition_presets`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"

namespace fitloom::models {

struct CompositionPreset {
    std::int64_t id = 0;
    std::string name;
    db::Text image_url;  // whatever the client sent
    db::Text environment;
    db::Text expression;
    db::Text lighting;
    db::Text photography;
    db::Text pose;
    std::string created_at;  // set by the database, whole seconds
};

// The JSON form: every field in declaration order, the timestamp in ISO form.
nlohmann::ordered_json to_dict(const CompositionPreset& p);

}  // namespace fitloom::models
