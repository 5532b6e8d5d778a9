/*
 * Turns a garment record into a JSON tree or directly into JSON text, both driven by its `members`
 * list.
 */
#include "models/clothing.h"

namespace fitloom::models {

nlohmann::ordered_json to_dict(const Clothing& c) {
    return tree_of(c, 9);
}

void write_json(text::JsonWriter& w, const Clothing& c) {
    write_object(w, c);
}

}  // namespace fitloom::models
