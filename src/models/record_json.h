// Shared pieces of the records' JSON forms.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"

namespace fitloom::models {

// An empty object with room for `members`, so that filling it key by key
// does not move what it already holds.
inline nlohmann::ordered_json object_with_room(std::size_t members) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
    return j;
}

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
