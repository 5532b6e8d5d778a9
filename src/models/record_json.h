// Shared pieces of the records' JSON forms. Each record lists its members
// once (`members`, beside its struct); that list makes both the tree
// (`to_dict`) and the text that list pages write straight (`write_json`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "models/base.h"
#include "text/json_writer.h"

namespace fitloom::models {

// A stored timestamp as a member: ISO form, or null for a record without one.
struct Timestamp {
    const std::string& stored;
};

// An empty object with room for `members`, so that filling it key by key
// does not move what it already holds.
inline nlohmann::ordered_json object_with_room(std::size_t members) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
    return j;
}

inline nlohmann::ordered_json json_value(std::int64_t v) {
    return v;
}
inline nlohmann::ordered_json json_value(bool v) {
    return v;
}
inline nlohmann::ordered_json json_value(const std::string& v) {
    return v;
}
inline nlohmann::ordered_json json_value(const db::Text& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
inline nlohmann::ordered_json json_value(const db::Int& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
inline nlohmann::ordered_json json_value(Timestamp t) {
    if (t.stored.empty()) return nullptr;
    return db::iso_timestamp(t.stored);
}

inline void write_value(text::JsonWriter& w, std::int64_t v) {
    w.value(v);
}
inline void write_value(text::JsonWriter& w, bool v) {
    w.value(v);
}
inline void write_value(text::JsonWriter& w, const std::string& v) {
    w.value(std::string_view(v));
}
inline void write_value(text::JsonWriter& w, const db::Text& v) {
    if (v) {
        w.value(std::string_view(*v));
    } else {
        w.null();
    }
}
inline void write_value(text::JsonWriter& w, const db::Int& v) {
    if (v) {
        w.value(*v);
    } else {
        w.null();
    }
}
inline void write_value(text::JsonWriter& w, Timestamp t) {
    if (t.stored.empty()) {
        w.null();
    } else {
        w.value(db::IsoTimestamp(t.stored).view());
    }
}

// The record's members collected into an object with room for `room` of them.
template <class Record>
nlohmann::ordered_json tree_of(const Record& r, std::size_t room) {
    auto j = object_with_room(room);
    members(r, [&j](const char* name, const auto& v) { j[name] = json_value(v); });
    return j;
}

// The record's members written into the object being written.
template <class Record>
void write_members(text::JsonWriter& w, const Record& r) {
    members(r, [&w](const char* name, const auto& v) {
        w.key(name);
        write_value(w, v);
    });
}

// The record's members written as an object.
template <class Record>
void write_object(text::JsonWriter& w, const Record& r) {
    w.begin_object();
    write_members(w, r);
    w.end_object();
}

}  // namespace fitloom::models
