// JSON text in the form that try-on records keep their style options in:
// members in the order they come, one blank after each ":" and ",", every
// character outside printable ASCII written as a \uXXXX escape (lower-case hex,
// surrogate pairs beyond U+FFFF), floating-point numbers in their shortest
// round-trip form ("1.0", "1e-05", "1e+16"). Nested values are written the
// same way.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace fitloom::stored_json {

std::string dumps(const nlohmann::ordered_json& value);

}  // namespace fitloom::stored_json
