/*
 * Holds the two preset tables and joins chosen phrases into one comma-separated prompt. The two
 * public builders differ just in the table and recipe they hand to build_prompt, which looks up
 * each recipe category in the user's selection and translates the label found there through
 * find_phrase. A category name therefore has to be spelled alike in the table, the recipe and the
 * selection; a mismatch raises no error, the phrase is simply left out. presets_json turns the
 * same tables into nested JSON, so the labels it gives out are the ones the builders accept.
 */
#include "utils/prompt_builder.h"

#include <algorithm>

namespace fitloom::prompt_builder {

using Json = nlohmann::ordered_json;

// A label serves as display text and as lookup key: after a rename, selections holding the old
// label add nothing, while a changed phrase alters just the prompt. The array size is part of the
// type and is repeated in the header. Too many entries do not compile, but too few leave blank
// entries at the end, which presets_json would turn into a category named "". The header's extern
// declaration gives this const object external linkage.
const std::array<PresetEntry, 28> MODEL_PRESETS = {{
    {"ethnicity", "East Asian", "East Asian woman"},
    {"ethnicity", "South Asian", "South Asian woman"},
    {"ethnicity", "Southeast Asian", "Southeast Asian woman"},
    {"ethnicity", "Black", "Black woman"},
    {"ethnicity", "Caucasian", "Caucasian woman"},
    {"ethnicity", "Latina", "Latina woman"},
    {"ethnicity", "Middle Eastern", "Middle Eastern woman"},
    {"skin_tone", "Fair", "fair skin"},
    {"skin_tone", "Light", "light skin"},
    {"skin_tone", "Medium", "medium skin tone"},
    {"skin_tone", "Tan", "tan skin"},
    {"skin_tone", "Dark", "dark skin"},
    {"skin_tone", "Deep", "deep dark skin"},
    {"body_type", "Slim", "slim figure"},
    {"body_type", "Athletic", "athletic build"},
    {"body_type", "Curvy", "curvy figure"},
    {"body_type", "Plus Size", "plus size figure"},
    {"body_type", "Petite", "petite frame"},
    {"hair", "Long Black", "long straight black hair"},
    {"hair", "Long Blonde", "long blonde hair"},
    {"hair", "Short Black", "short black hair"},
    {"hair", "Curly Brown", "curly brown hair"},
    {"hair", "Red Wavy", "wavy red hair"},
    {"hair", "Bun", "hair in a bun"},
    {"age_group", "Teen (16-18)", "teenage girl age 17"},
    {"age_group", "Young Adult (20s)", "young woman in her mid-20s"},
    {"age_group", "Adult (30s)", "woman in her early 30s"},
    {"age_group", "Mature (40s)", "mature woman in her 40s"},
}};

// Phrases may contain commas and may overlap between categories, and the builder does not remove
// repeats: "Full Body" framing with the "Standing Straight" pose gives "full body shot, head to
// toe visible, standing straight, full body shot".
const std::array<PresetEntry, 67> STYLE_PRESETS = {{
    {"photography", "Studio Clean",
     "clean white studio photography, professional commercial fashion"},
    {"photography", "Street Style", "urban street photography, candid fashion editorial"},
    {"photography", "Editorial", "high fashion editorial photography, dramatic magazine style"},
    {"photography", "Lifestyle", "warm lifestyle photography, natural and relaxed atmosphere"},
    {"photography", "Lookbook", "minimalist lookbook photography, neutral tones"},
    {"photography", "E-commerce",
     "e-commerce product photography, clear bright background, full outfit visible"},
    {"photography", "Runway", "fashion runway photography, catwalk, dramatic lighting"},
    {"photography", "Vogue Cover",
     "Vogue magazine cover style, luxury high fashion, artistic composition"},
    {"photography", "Outdoor Natural", "outdoor natural setting, soft ambient light, candid feel"},
    {"framing", "Full Body", "full body shot, head to toe visible"},
    {"framing", "Half Body", "half body shot, waist up"},
    {"framing", "Close-up", "close-up detail shot, fabric texture visible"},
    {"framing", "Three-quarter", "three-quarter length shot"},
    {"framing", "Wide Shot", "wide angle shot, environment prominent"},
    {"framing", "Overhead Flat Lay", "overhead flat lay composition, clothing laid flat"},
    {"lighting", "Natural Daylight", "soft natural daylight, even illumination"},
    {"lighting", "Golden Hour", "warm golden hour sunlight, long soft shadows"},
    {"lighting", "Studio Softbox", "professional studio softbox lighting, even shadows"},
    {"lighting", "Dramatic Side", "dramatic side lighting, strong contrast"},
    {"lighting", "Backlit", "beautiful backlit glow, rim lighting"},
    {"lighting", "Overcast", "soft overcast outdoor lighting, diffused shadows"},
    {"lighting", "Neon Night", "vibrant neon lights at night, colorful urban glow"},
    {"lighting", "Candlelight Warm", "warm candlelight ambiance, soft orange glow"},
    {"lighting", "High Key", "high key bright lighting, minimal shadows, fresh look"},
    {"lighting", "Low Key", "low key moody lighting, deep shadows, dramatic"},
    {"expression", "Warm Smile", "warm confident smile, friendly expression"},
    {"expression", "Serious", "serious composed expression, high fashion"},
    {"expression", "Natural", "natural relaxed expression, candid"},
    {"expression", "Confident", "strong confident look, direct eye contact"},
    {"expression", "Joyful", "joyful laughing expression, lively"},
    {"expression", "Pensive", "pensive thoughtful gaze, dreamy look"},
    {"expression", "Sultry", "sultry intense gaze, mysterious expression"},
    {"expression", "Playful", "playful fun expression, energetic vibe"},
    {"pose", "Standing Straight", "standing straight, full body shot"},
    {"pose", "Walking", "walking forward, dynamic motion blur"},
    {"pose", "Casual Lean", "casually leaning against wall, relaxed pose"},
    {"pose", "Sitting", "sitting elegantly, three-quarter shot"},
    {"pose", "Arms Crossed", "arms crossed, powerful pose"},
    {"pose", "Hand on Hip", "hand on hip, fashion model pose"},
    {"pose", "Looking Back", "looking back over shoulder, dynamic pose"},
    {"pose", "Jumping", "mid-air jumping pose, energetic movement"},
    {"pose", "Crouching", "crouching down, low angle perspective"},
    {"pose", "Side Profile", "side profile view, elegant silhouette"},
    {"environment", "White Studio", "pure white studio background, seamless backdrop"},
    {"environment", "Urban Street", "city street background, urban environment"},
    {"environment", "Coffee Shop", "cozy coffee shop interior, warm ambiance"},
    {"environment", "Garden", "lush garden outdoor, green foliage background"},
    {"environment", "Shopping Mall", "modern shopping mall, luxury retail environment"},
    {"environment", "Minimalist Indoor", "minimalist indoor space, concrete walls"},
    {"environment", "Beach", "sunny beach background, sand and sea"},
    {"environment", "Rooftop", "rooftop terrace, city skyline background"},
    {"environment", "Forest", "forest path, dappled sunlight through trees"},
    {"environment", "Luxury Hotel", "luxury hotel lobby, marble and gold interior"},
    {"environment", "Industrial Loft", "industrial loft space, exposed brick and metal"},
    {"environment", "Night City", "night city street, bokeh lights background"},
    {"season", "Spring Blossom", "spring cherry blossom background, soft pink petals"},
    {"season", "Summer Sunny", "bright summer sunshine, vibrant colors"},
    {"season", "Autumn Leaves", "autumn foliage, warm orange and red leaves"},
    {"season", "Winter Snow", "winter snowy landscape, soft cold light"},
    {"tone", "Film Grain", "film grain texture, analog photography aesthetic"},
    {"tone", "Bright Airy", "bright airy tones, light and fresh color grading"},
    {"tone", "Moody Dark", "moody dark color grading, cinematic atmosphere"},
    {"tone", "Warm Vintage", "warm vintage tones, retro color grading"},
    {"tone", "Cool Toned", "cool toned color grading, clean and modern"},
    {"tone", "High Contrast", "high contrast bold color grading"},
    {"tone", "Pastel Soft", "pastel soft color palette, gentle and delicate"},
    {"tone", "Black and White", "black and white photography, timeless monochrome"},
}};

namespace {

// No trailing comma here or in the other parts, since build_prompt writes the separator in front
// of each part it adds.
constexpr std::string_view kModelLead = "A professional fashion model";
// Age comes second and skin tone fourth, unlike the table's declaration order.
constexpr std::array<std::string_view, 5> kModelLookup = {"ethnicity", "age_group", "body_type",
                                                          "skin_tone", "hair"};
// One part, commas and all.
constexpr std::array<std::string_view, 1> kModelTail = {
    "neutral expression, standing upright, plain white background, full body visible, sharp "
    "focus, 8K professional photography"};

constexpr std::string_view kTryonLead =
    "A fashion model wearing the outfit from the reference image";
// Kept separately from the table: a category added to STYLE_PRESETS appears in presets_json at
// once but reaches the prompt only when it is listed here too.
constexpr std::array<std::string_view, 8> kTryonLookup = {
    "photography", "framing", "lighting", "expression", "pose", "environment", "season", "tone"};
// Four parts, yet the result reads the same as one string with the commas written in, as
// kModelTail has it.
constexpr std::array<std::string_view, 4> kTryonTails = {
    "photorealistic", "high detail", "professional fashion photography", "8K resolution"};

}  // namespace

Json presets_json(PresetTable table) {
    Json out = Json::object();
    for (const auto& entry : table) {
        // The first access to a category creates its object, and ordered_json keeps insertion
        // order. A label repeated within a category would keep its last phrase here while
        // find_phrase returns the first, so labels must be unique per category.
        out[std::string(entry.category)][std::string(entry.label)] = std::string(entry.phrase);
    }
    return out;
}

std::optional<std::string_view> find_phrase(PresetTable table, std::string_view category,
                                            std::string_view label) {
    auto it = std::find_if(table.begin(), table.end(), [&](const PresetEntry& entry) {
        return entry.category == category && entry.label == label;
    });
    if (it == table.end()) return std::nullopt;
    // The view points into the table's own text, which for the two preset tables is string
    // literals, so it stays valid after the call.
    return it->phrase;
}

std::string build_prompt(PresetTable table, const PromptRecipe& recipe, const Json& selections,
                         const std::optional<std::string>& extra) {
    std::string out(recipe.lead);
    auto append = [&out](std::string_view part) {
        out += ", ";
        out += part;
    };
    if (selections.is_object()) {
        // Walking the recipe instead of the selection makes the prompt independent of the order of
        // the user's keys and ignores keys the recipe does not list.
        for (std::string_view category : recipe.lookup_order) {
            auto it = selections.find(std::string(category));
            // The type test must precede get_ref below, which throws when the value is not a
            // string.
            if (it == selections.end() || !it->is_string()) continue;
            if (auto phrase = find_phrase(table, category, it->get_ref<const std::string&>()))
                append(*phrase);
        }
    }
    // Added verbatim, so text made of spaces alone still counts as a part.
    if (extra && !extra->empty()) append(*extra);
    for (std::string_view tail : recipe.tails) append(tail);
    return out;
}

std::string build_model_prompt(const Json& selections) {
    // {"hair": "Bun", "ethnicity": "Black"} gives "A professional fashion model, Black woman, hair
    // in a bun, " and then the tail: ethnicity is looked up first although hair was named first.
    return build_prompt(MODEL_PRESETS, {kModelLead, kModelLookup, kModelTail}, selections);
}

std::string build_tryon_prompt(const Json& style_selections,
                               const std::optional<std::string>& composition_prompt) {
    // The composition prompt travels as `extra`, landing after the style phrases and before
    // "photorealistic". With {"tone": "Film Grain", "season": "Winter Snow"} and the text "low
    // angle", the middle reads "winter snowy landscape, soft cold light, film grain texture,
    // analog photography aesthetic, low angle".
    return build_prompt(STYLE_PRESETS, {kTryonLead, kTryonLookup, kTryonTails}, style_selections,
                        composition_prompt);
}

}  // namespace fitloom::prompt_builder
