/*
 * Builds the JSON tree of a try-on record, or writes it as text, from the same `members` list.
 */
#include "models/generated_image.h"

namespace fitloom::models {

nlohmann::ordered_json to_dict(const GeneratedImage& g) {
    return tree_of(g, 15);
}

void write_json(text::JsonWriter& w, const GeneratedImage& g) {
    write_object(w, g);
}

}  // namespace fitloom::models
