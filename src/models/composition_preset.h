// A saved five-field composition description: one row of `composition_presets`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"
#include "models/record_json.h"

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
// `members` gives each, in that order, to out(name, value).
template <class Out>
void members(const CompositionPreset& p, Out&& out) {
    out("id", p.id);
    out("name", p.name);
    out("image_url", p.image_url);
    out("environment", p.environment);
    out("expression", p.expression);
    out("lighting", p.lighting);
    out("photography", p.photography);
    out("pose", p.pose);
    out("created_at", Timestamp{p.created_at});
}

nlohmann::ordered_json to_dict(const CompositionPreset& p);
void write_json(text::JsonWriter& w, const CompositionPreset& p);

}  // namespace fitloom::models
