// Shared pieces of the records' JSON forms.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"

namespace fitloom::models {

inline nlohmann::ordered_json json_value(const db::Text& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

inline nlohmann::ordered_json json_value(const db::Int& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A stored timestamp in ISO form, or null for a record without one.
inline nlohmann::ordered_json json_timestamp(const std::string& stored) {
    if (stored.empty()) return nullptr;
    return db::iso_timestamp(stored);
}

}  // namespace fitloom::models
