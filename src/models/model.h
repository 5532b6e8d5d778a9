// A photo of a fashion model: one row of the `models` table.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"
#include "models/record_json.h"

namespace fitloom::models {

struct Model {
    std::int64_t id = 0;
    std::string name;
    std::string image_url;          // "" while a generated model is not ready
    std::string source = "upload";  // "upload" or "generated"
    db::Text prompt;
    db::Text flux_task_id;
    db::Int seed;
    std::string status = "ready";  // "ready", "generating" or "failed"
    std::string created_at;        // stored UTC text
    bool favorite = false;
    db::Int source_image_id;  // the try-on whose picture this model was made from
};

// The JSON form: every field in declaration order, the timestamp in ISO form.
// `members` gives each, in that order, to out(name, value).
template <class Out>
void members(const Model& m, Out&& out) {
    out("id", m.id);
    out("name", m.name);
    out("image_url", m.image_url);
    out("source", m.source);
    out("prompt", m.prompt);
    out("flux_task_id", m.flux_task_id);
    out("seed", m.seed);
    out("status", m.status);
    out("created_at", Timestamp{m.created_at});
    out("favorite", m.favorite);
    out("source_image_id", m.source_image_id);
}

nlohmann::ordered_json to_dict(const Model& m);
void write_json(text::JsonWriter& w, const Model& m);

}  // namespace fitloom::models
