// A try-on task and its result: one row of the `generated_images` table.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"
#include "models/record_json.h"

namespace fitloom::models {

struct GeneratedImage {
    std::int64_t id = 0;
    db::Int model_id;     // may name a model that was deleted since
    db::Int clothing_id;  // may name a garment that was deleted since
    db::Text result_url;
    std::string flux_task_id;
    std::string status = "pending";  // "pending", "generating", "done" or "failed"
    std::string prompt;
    db::Text style_options;  // JSON text, kept as text
    db::Text composition_prompt;
    db::Text error_message;
    std::string created_at;  // stored UTC text
    std::string updated_at;  // stored UTC text
    bool favorite = false;
};

// The JSON form: every field in declaration order, timestamps in ISO form.
// `members` gives each, in that order, to out(name, value).
template <class Out>
void members(const GeneratedImage& g, Out&& out) {
    out("id", g.id);
    out("model_id", g.model_id);
    out("clothing_id", g.clothing_id);
    out("result_url", g.result_url);
    out("flux_task_id", g.flux_task_id);
    out("status", g.status);
    out("prompt", g.prompt);
    out("style_options", g.style_options);
    out("composition_prompt", g.composition_prompt);
    out("error_message", g.error_message);
    out("created_at", Timestamp{g.created_at});
    out("updated_at", Timestamp{g.updated_at});
    out("favorite", g.favorite);
}

nlohmann::ordered_json to_dict(const GeneratedImage& g);
void write_json(text::JsonWriter& w, const GeneratedImage& g);

}  // namespace fitloom::models
