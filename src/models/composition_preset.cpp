/*
 * Gives a composition preset its two JSON outputs, tree and written text, from one `members` list.
 */
#include "models/composition_preset.h"

namespace fitloom::models {

nlohmann::ordered_json to_dict(const CompositionPreset& p) {
    return tree_of(p, 9);
}

void write_json(text::JsonWriter& w, const CompositionPreset& p) {
    write_object(w, p);
}

}  // namespace fitloom::models
