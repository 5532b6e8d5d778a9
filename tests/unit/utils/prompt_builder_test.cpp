/*
 * Pins the prompts built from preset selections, down to commas and blanks, and the tables that
 * supply their phrases. A builder starts with a fixed lead, looks up the phrase for each selected
 * category and label, adds the found ones in its own lookup order and ends with fixed tails; the
 * try-on builder puts a free composition text just before those tails. The first tests compare
 * finished prompts, including selections that match nothing. The later ones check the shape of the
 * tables through presets_json and finally send each table entry through its builder.
 */
#include "utils/prompt_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/clothing_bp.h"

namespace fitloom::prompt_builder {
namespace {

using Json = nlohmann::ordered_json;
using web::clothing::build_clothing_prompt;
using web::clothing::CLOTHING_PRESETS;

// The three bases are what the builders return when no phrase is found. The text up to the first
// comma is the lead, the rest are the tails, and found phrases go in between.
const std::string kModelBase =
    "A professional fashion model, neutral expression, standing upright, plain white background, "
    "full body visible, sharp focus, 8K professional photography";
const std::string kTryonBase =
    "A fashion model wearing the outfit from the reference image, photorealistic, high detail, "
    "professional fashion photography, 8K resolution";
const std::string kClothingBase =
    "product photo of clothing item, flat lay photography, white background, sharp focus, "
    "commercial product shot";

TEST(BuildPrompts, WorkedResults) {
    // The selection starts with hair, yet the prompt has ethnicity, age and then hair: the
    // builder's lookup order decides. The label is only a key, so "Adult (30s)" turns into "woman
    // in her early 30s".
    EXPECT_EQ(build_model_prompt(
                  {{"hair", "Bun"}, {"ethnicity", "East Asian"}, {"age_group", "Adult (30s)"}}),
              "A professional fashion model, East Asian woman, woman in her early 30s, hair in a "
              "bun, neutral expression, standing upright, plain white background, full body "
              "visible, sharp focus, 8K professional photography");
    EXPECT_EQ(build_model_prompt(Json::object()), kModelBase);

    const Json style = {{"tone", "Film Grain"}, {"photography", "Editorial"}, {"pose", "Walking"}};
    const std::string without =
        "A fashion model wearing the outfit from the reference image, high fashion editorial "
        "photography, dramatic magazine style, walking forward, dynamic motion blur, film grain "
        "texture, analog photography aesthetic, photorealistic, high detail, professional fashion "
        "photography, 8K resolution";
    EXPECT_EQ(build_tryon_prompt(style, std::nullopt), without);
    // The composition text goes in unchanged, after the preset phrases. Its two leading blanks
    // follow the one of the separator, which makes three, and its own final comma meets the next
    // separator, which makes ",,".
    EXPECT_EQ(build_tryon_prompt(style, std::string("  soft window light ,")),
              "A fashion model wearing the outfit from the reference image, high fashion editorial "
              "photography, dramatic magazine style, walking forward, dynamic motion blur, film "
              "grain texture, analog photography aesthetic,   soft window light ,, "
              "photorealistic, high detail, professional fashion photography, 8K resolution");

    EXPECT_EQ(build_clothing_prompt(
                  {{"material", "Silk"}, {"category", "Dress"}, {"color", "Navy Blue"}}),
              "product photo of clothing item, a elegant dress, navy blue, smooth silk, flat lay "
              "photography, white background, sharp focus, commercial product shot");
}

TEST(BuildPrompts, EveryCategoryInLookupOrder) {
    // Model lookup order differs from the declaration order: age second, skin fourth.
    EXPECT_EQ(build_model_prompt({{"hair", "Red Wavy"},
                                  {"skin_tone", "Deep"},
                                  {"body_type", "Petite"},
                                  {"age_group", "Teen (16-18)"},
                                  {"ethnicity", "Latina"}}),
              "A professional fashion model, Latina woman, teenage girl age 17, petite frame, deep "
              "dark skin, wavy red hair, neutral expression, standing upright, plain white "
              "background, full body visible, sharp focus, 8K professional photography");
    // The selection names all eight categories in the reverse of their order in the prompt, so a
    // builder that followed the selection would fail. "X" lands after the tone phrase, the last of
    // the presets.
    EXPECT_EQ(build_tryon_prompt({{"tone", "Black and White"},
                                  {"season", "Winter Snow"},
                                  {"environment", "Night City"},
                                  {"pose", "Side Profile"},
                                  {"expression", "Playful"},
                                  {"lighting", "Low Key"},
                                  {"framing", "Overhead Flat Lay"},
                                  {"photography", "Outdoor Natural"}},
                                 std::string("X")),
              "A fashion model wearing the outfit from the reference image, outdoor natural "
              "setting, soft ambient light, candid feel, overhead flat lay composition, clothing "
              "laid flat, low key moody lighting, deep shadows, dramatic, playful fun expression, "
              "energetic vibe, side profile view, elegant silhouette, night city street, bokeh "
              "lights background, winter snowy landscape, soft cold light, black and white "
              "photography, timeless monochrome, X, photorealistic, high detail, professional "
              "fashion photography, 8K resolution");
    // Again the reverse of the prompt, which has category, style, color and material.
    EXPECT_EQ(build_clothing_prompt({{"material", "Synthetic"},
                                     {"color", "Plaid"},
                                     {"style", "Luxury"},
                                     {"category", "Suit"}}),
              "product photo of clothing item, a formal suit, luxury high-end fashion, plaid "
              "pattern, polyester blend, flat lay photography, white background, sharp focus, "
              "commercial product shot");
}

TEST(BuildPrompts, SelectionsThatAddNothing) {
    // Labels and categories must match exactly, and a value that is not a string is skipped rather
    // than converted or refused. The nested braces for body_type make an object with the member
    // "Slim", so a label hidden inside a value does not count either. A selection that is not an
    // object acts like an empty one.
    const std::vector<Json> selections = {
        Json::object(),
        {{"ethnicity", "east asian"}, {"hair", "BUN"}},  // another letter case
        {{"ethnicity", "Bun"}},                          // label of another category
        {{"hair", " Bun"}},                              // blanks count
        {{"hair", ""}, {"ethnicity", nullptr}},          // empty and null
        {{"unknown", "Bun"}},                            // not a category
        {{"hair", 3}, {"ethnicity", Json::array({"East Asian"})}, {"age_group", true}},
        {{"body_type", {{"Slim", "Slim"}}}},
        Json::array({"Bun"}),  // not an object at all
        Json("Bun"),
        Json(nullptr),
    };
    // Each selection goes through all three builders, so keys such as "hair" are also tried where
    // the builder does not know them.
    for (const auto& s : selections) {
        EXPECT_EQ(build_model_prompt(s), kModelBase) << s.dump();
        EXPECT_EQ(build_tryon_prompt(s, std::nullopt), kTryonBase) << s.dump();
        EXPECT_EQ(build_clothing_prompt(s), kClothingBase) << s.dump();
    }
}

TEST(BuildPrompts, KeyOrderOfTheSelectionDoesNotMatter) {
    // ordered_json keeps the order of insertion, so the two objects really iterate differently.
    // With a type that sorts its keys they would be the same and the test would prove nothing.
    Json forward = {{"ethnicity", "Black"}, {"skin_tone", "Tan"}, {"hair", "Bun"}};
    Json backward = {{"hair", "Bun"}, {"skin_tone", "Tan"}, {"ethnicity", "Black"}};
    EXPECT_EQ(build_model_prompt(forward), build_model_prompt(backward));
    // The equality above would also hold if both prompts were wrong in the same way, so one is
    // compared with the full text.
    EXPECT_EQ(build_model_prompt(forward),
              "A professional fashion model, Black woman, tan skin, hair in a bun, neutral "
              "expression, standing upright, plain white background, full body visible, sharp "
              "focus, 8K professional photography");
}

TEST(BuildPrompts, EmptyCompositionPromptAddsNoPart) {
    EXPECT_EQ(build_tryon_prompt(Json::object(), std::string()), kTryonBase);
    EXPECT_EQ(build_tryon_prompt(Json::object(), std::nullopt), kTryonBase);
    // Only a text of length zero is dropped. A single blank is a part of its own and leaves two
    // blanks between the commas.
    EXPECT_EQ(build_tryon_prompt(Json::object(), std::string(" ")),
              "A fashion model wearing the outfit from the reference image,  , photorealistic, "
              "high detail, professional fashion photography, 8K resolution");
}

TEST(BuildPrompts, SameLabelInTwoTablesIsIndependent) {
    EXPECT_EQ(find_phrase(MODEL_PRESETS, "ethnicity", "Black"), "Black woman");
    EXPECT_EQ(find_phrase(CLOTHING_PRESETS, "color", "Black"), "solid black");
    // The label exists in this table, but under ethnicity. The category has to match too, and a
    // miss gives nullopt instead of an empty phrase.
    EXPECT_EQ(find_phrase(MODEL_PRESETS, "color", "Black"), std::nullopt);
    // The ethnicity entry is no category of the clothing table, so only the color adds a phrase.
    EXPECT_EQ(build_clothing_prompt({{"color", "Black"}, {"ethnicity", "Black"}}),
              "product photo of clothing item, solid black, flat lay photography, white "
              "background, sharp focus, commercial product shot");
}

// What is expected of one category: how many options it has, and the label and phrase of the first
// and the last. The options between them are only counted, not compared.
struct CategoryShape {
    const char* category;
    std::size_t options;
    const char* first_label;
    const char* first_phrase;
    const char* last_label;
    const char* last_phrase;
};

// Returns void because the ASSERT macros need it. A failing ASSERT leaves only this helper, and
// the calling test goes on after it.
void expect_shape(PresetTable table, const std::vector<CategoryShape>& shapes) {
    Json json = presets_json(table);
    // Stops here on a wrong count, since the loop below uses the same index for both lists and
    // would run past the end of shapes.
    ASSERT_EQ(json.size(), shapes.size());
    std::size_t index = 0, total = 0;
    for (auto it = json.begin(); it != json.end(); ++it, ++index) {
        const auto& want = shapes[index];
        // Adds the category name to any failure in this round, as the same checks run for every
        // category.
        SCOPED_TRACE(want.category);
        EXPECT_EQ(it.key(), want.category);  // declaration order
        const Json& options = it.value();
        // Has to come before the looks at the first and last option, which need at least one
        // entry.
        ASSERT_EQ(options.size(), want.options);
        EXPECT_EQ(options.begin().key(), want.first_label);
        EXPECT_EQ(options.begin().value(), want.first_phrase);
        // The object keeps insertion order, so one step back from the end is the option declared
        // last.
        EXPECT_EQ((--options.end()).key(), want.last_label);
        EXPECT_EQ((--options.end()).value(), want.last_phrase);
        total += options.size();
    }
    // No label repeats within a category (it would vanish from the JSON object).
    EXPECT_EQ(total, table.size());
}

TEST(PresetTables, ModelPresets) {
    // The sum of the counts below: 7 + 6 + 5 + 6 + 4.
    EXPECT_EQ(MODEL_PRESETS.size(), 28u);
    // This is the order of declaration, which presets_json keeps. It differs from the order in the
    // prompt: age_group is last here but comes second there.
    expect_shape(MODEL_PRESETS,
                 {{"ethnicity", 7, "East Asian", "East Asian woman", "Middle Eastern",
                   "Middle Eastern woman"},
                  {"skin_tone", 6, "Fair", "fair skin", "Deep", "deep dark skin"},
                  {"body_type", 5, "Slim", "slim figure", "Petite", "petite frame"},
                  {"hair", 6, "Long Black", "long straight black hair", "Bun", "hair in a bun"},
                  {"age_group", 4, "Teen (16-18)", "teenage girl age 17", "Mature (40s)",
                   "mature woman in her 40s"}});
}

TEST(PresetTables, StylePresets) {
    // 9 + 6 + 10 + 8 + 10 + 12 + 4 + 8 options. A new preset changes this number and the count of
    // its category, and also the last label if it is appended.
    EXPECT_EQ(STYLE_PRESETS.size(), 67u);
    expect_shape(
        STYLE_PRESETS,
        {{"photography", 9, "Studio Clean",
          "clean white studio photography, professional commercial fashion", "Outdoor Natural",
          "outdoor natural setting, soft ambient light, candid feel"},
         {"framing", 6, "Full Body", "full body shot, head to toe visible", "Overhead Flat Lay",
          "overhead flat lay composition, clothing laid flat"},
         {"lighting", 10, "Natural Daylight", "soft natural daylight, even illumination", "Low Key",
          "low key moody lighting, deep shadows, dramatic"},
         {"expression", 8, "Warm Smile", "warm confident smile, friendly expression", "Playful",
          "playful fun expression, energetic vibe"},
         {"pose", 10, "Standing Straight", "standing straight, full body shot", "Side Profile",
          "side profile view, elegant silhouette"},
         {"environment", 12, "White Studio", "pure white studio background, seamless backdrop",
          "Night City", "night city street, bokeh lights background"},
         {"season", 4, "Spring Blossom", "spring cherry blossom background, soft pink petals",
          "Winter Snow", "winter snowy landscape, soft cold light"},
         {"tone", 8, "Film Grain", "film grain texture, analog photography aesthetic",
          "Black and White", "black and white photography, timeless monochrome"}});
}

TEST(PresetTables, ClothingPresets) {
    // 8 + 7 + 9 + 6 options.
    EXPECT_EQ(CLOTHING_PRESETS.size(), 30u);
    expect_shape(
        CLOTHING_PRESETS,
        {{"category", 8, "T-Shirt", "a flat lay t-shirt", "Suit", "a formal suit"},
         {"style", 7, "Casual", "casual everyday style", "Luxury", "luxury high-end fashion"},
         {"color", 9, "White", "pure white", "Plaid", "plaid pattern"},
         {"material", 6, "Cotton", "100% cotton fabric", "Synthetic", "polyester blend"}});
}

TEST(PresetTables, EveryOptionReachesItsPrompt) {
    // Each option alone gives lead, its phrase, tails: catches a category key
    // that the builder's lookup order misspells.
    for (const auto& e : MODEL_PRESETS) {
        // One pair in double braces makes an object with a single member, the category with its
        // label.
        Json s = {{std::string(e.category), std::string(e.label)}};
        // The separators on both sides make the phrase match as a whole part, not as a piece of a
        // longer one. They are there in every case, since a found phrase stands between the lead
        // and the tails.
        EXPECT_NE(build_model_prompt(s).find(", " + std::string(e.phrase) + ", "),
                  std::string::npos)
            << e.label;
    }
    for (const auto& e : STYLE_PRESETS) {
        Json s = {{std::string(e.category), std::string(e.label)}};
        // With nullopt no composition text is added, so the fixed tails follow the phrase
        // directly.
        EXPECT_NE(build_tryon_prompt(s, std::nullopt).find(", " + std::string(e.phrase) + ", "),
                  std::string::npos)
            << e.label;
    }
    for (const auto& e : CLOTHING_PRESETS) {
        Json s = {{std::string(e.category), std::string(e.label)}};
        // Compares the whole prompt, so an unwanted extra part fails here too, which the searches
        // in the two loops above would let pass.
        EXPECT_EQ(build_clothing_prompt(s),
                  "product photo of clothing item, " + std::string(e.phrase) +
                      ", flat lay photography, white background, sharp focus, commercial "
                      "product shot")
            << e.label;
    }
}

}  // namespace
}  // namespace fitloom::prompt_builder
