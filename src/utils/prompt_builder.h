// The preset vocabularies for model photos and try-on pictures, and the
// builders that turn a user's choice of options into an English prompt.
//
// A vocabulary is a flat constant table of (category, option label, prompt
// phrase) entries in declaration order; the interface shows the labels and
// only the phrases reach the image service. A selection is a JSON object that
// maps category keys to option labels.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fitloom::prompt_builder {

struct PresetEntry {
    std::string_view category;
    std::string_view label;
    std::string_view phrase;
};

using PresetTable = std::span<const PresetEntry>;

// Five categories: ethnicity, skin_tone, body_type, hair, age_group.
extern const std::array<PresetEntry, 28> MODEL_PRESETS;
// Eight categories: photography, framing, lighting, expression, pose,
// environment, season, tone.
extern const std::array<PresetEntry, 67> STYLE_PRESETS;

// The table as the presets routes send it: category -> label -> phrase, both
// levels in declaration order.
nlohmann::ordered_json presets_json(PresetTable table);

// The phrase of `label` in `category`; nullopt when the table has no such
// option. Labels are compared exactly.
std::optional<std::string_view> find_phrase(PresetTable table, std::string_view category,
                                            std::string_view label);

// How a builder assembles its prompt: the leading phrase, the categories it
// looks up (in this order) and the tail phrases.
struct PromptRecipe {
    std::string_view lead;
    std::span<const std::string_view> lookup_order;
    std::span<const std::string_view> tails;
};

// The lead, the phrase of each selected option (category by category in the
// recipe's lookup order), `extra` when present and not empty, then the tails,
// joined with ", " and not trimmed. A category that is missing, not text, or
// holds a label that the category does not know adds nothing; a selection
// that is not an object selects nothing.
std::string build_prompt(PresetTable table, const PromptRecipe& recipe,
                         const nlohmann::ordered_json& selections,
                         const std::optional<std::string>& extra = std::nullopt);

// "A professional fashion model, <phrases>, <tail>".
std::string build_model_prompt(const nlohmann::ordered_json& selections);

// "A fashion model wearing the outfit from the reference image, <phrases>,
// <composition prompt>, <tails>"; an absent or empty composition prompt adds
// no part.
std::string build_tryon_prompt(const nlohmann::ordered_json& style_selections,
                               const std::optional<std::string>& composition_prompt);

}  // namespace fitloom::prompt_builder
