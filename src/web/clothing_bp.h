// The garment vocabulary and its prompt builder, used by the /api/clothing
// resource to generate garment photos from preset selections.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/prompt_builder.h"

namespace fitloom::web::clothing {

// Four categories: category, style, color, material.
extern const std::array<prompt_builder::PresetEntry, 30> CLOTHING_PRESETS;

// "product photo of clothing item, <phrases>, <tails>"; categories are looked
// up in declaration order.
std::string build_clothing_prompt(const nlohmann::ordered_json& selections);

}  // namespace fitloom::web::clothing
