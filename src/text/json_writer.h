// Compact JSON text written straight into a string, member by member. For
// large answers (a list page of a hundred records is about 160 kB) building
// a tree first costs more than the text: its nodes are made, freed and then
// walked again to be written. The text is exactly what nlohmann-json's
// dump(-1, ' ', false, error_handler_t::replace) writes for the same values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace fitloom::text {

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The name of the member whose value comes next.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(std::int64_t n);
    JsonWriter& value(bool b);
    JsonWriter& null();
    // A value of any kind, written as its tree would be.
    JsonWriter& value(const nlohmann::ordered_json& v);

  private:
    void next_value();

    std::string& out_;
    bool after_value_ = false;  // a comma is due before the next member or element
};

}  // namespace fitloom::text
