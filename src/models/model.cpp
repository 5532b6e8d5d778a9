/*
 * Produces a fashion model's JSON as a tree or as written text, both from `members`.
 */
#include "models/model.h"

namespace fitloom::models {

nlohmann::ordered_json to_dict(const Model& m) {
    return tree_of(m, 11);
}

void write_json(text::JsonWriter& w, const Model& m) {
    write_object(w, m);
}

}  // namespace fitloom::models
