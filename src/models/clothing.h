// A photo of a garment: one row of the `clothing` table.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"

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
nlohmann::ordered_json to_dict(const Clothing& c);

}  // namespace fitloom::models
