// A try-on task and its result: one row of the `generated_images` table.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"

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
nlohmann::ordered_json to_dict(const GeneratedImage& g);

}  // namespace fitloom::models
