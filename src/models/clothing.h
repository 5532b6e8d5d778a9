// A photo of a garment: one row of the `clothing` table.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"
#include "models/record_json.h"

namespace fitloom::models {

struct Clothing {
    std::int64_t id = 0;
    std::string name;
    std::string image_url;          // "" while a generated garment is not ready
    std::string source = "upload";  // "upload" or "generated"
    db::Text prompt;
    db::Text flux_task_id;
    std::string status = "ready";  // "ready", "generating" or "failed"
    std::string created_at;        // stored UTC text
    bool favorite = false;
};

// The JSON form: every field in declaration order, the timestamp in ISO form.
// `members` gives each, in that order, to out(name, value).
template <class Out>
void members(const Clothing& c, Out&& out) {
    out("id", c.id);
    out("name", c.name);
    out("image_url", c.image_url);
    out("source", c.source);
    out("prompt", c.prompt);
    out("flux_task_id", c.flux_task_id);
    out("status", c.status);
    out("created_at", Timestamp{c.created_at});
    out("favorite", c.favorite);
}

nlohmann::ordered_json to_dict(const Clothing& c);
void write_json(text::JsonWriter& w, const Clothing& c);

}  // namespace fitloom::models
