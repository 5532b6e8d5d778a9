// The JSON forms of the four record kinds.
#include <gtest/gtest.h>

#include "models/clothing.h"
#include "models/composition_preset.h"
#include "models/generated_image.h"
#include "models/model.h"
#include "text/json_writer.h"

namespace {

using namespace fitloom::models;
using nlohmann::ordered_json;

// An ordered_json keeps its members in the order they were added, so comparing this list checks
// the order of the members as well as their names.
std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

TEST(Records, ModelForm) {
    Model m;
    m.id = 3;
    m.name = "Ava";
    m.image_url = "/uploads/models/a.jpg";
    m.source = "generated";
    m.prompt = "tall";
    // Zero is a real seed and has to appear as 0; only a seed that was never set may become null.
    m.seed = 0;
    m.status = "ready";
    m.created_at = "2025-03-01 14:05:09.048213";
    m.favorite = true;
    m.source_image_id = 12;
    auto j = to_dict(m);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "name", "image_url", "source", "prompt",
                                                 "flux_task_id", "seed", "status", "created_at",
                                                 "favorite", "source_image_id"}));
    // Compares the complete text, so a change in order, spacing or number format shows up too. The
    // blank between date and time becomes a "T", and flux_task_id, which was not set, is written
    // as null.
    EXPECT_EQ(j.dump(),
              R"({"id":3,"name":"Ava","image_url":"/uploads/models/a.jpg","source":"generated",)"
              R"("prompt":"tall","flux_task_id":null,"seed":0,"status":"ready",)"
              R"("created_at":"2025-03-01T14:05:09.048213","favorite":true,"source_image_id":12})");
}

TEST(Records, ClothingForm) {
    Clothing c;
    c.id = 1;
    c.name = "Coat";
    c.flux_task_id = "task-1";
    c.created_at = "2025-03-01 14:05:09.000000";
    auto j = to_dict(c);
    EXPECT_EQ(keys(j),
              (std::vector<std::string>{"id", "name", "image_url", "source", "prompt",
                                        "flux_task_id", "status", "created_at", "favorite"}));
    // Neither favorite nor source was set above, so these two checks pin the defaults of a new
    // Clothing.
    EXPECT_EQ(j["favorite"], false);
    EXPECT_EQ(j["source"], "upload");
    EXPECT_TRUE(j["prompt"].is_null());
    EXPECT_EQ(j["flux_task_id"], "task-1");
    EXPECT_EQ(j["created_at"], "2025-03-01T14:05:09");  // zero microseconds are left out
}

TEST(Records, GeneratedImageForm) {
    GeneratedImage g;
    g.id = 9;
    g.model_id = 4;
    g.flux_task_id = "t";
    g.prompt = "p";
    g.style_options = R"({"pose":"standing"})";
    g.created_at = "2025-03-01 14:05:09.100000";
    g.updated_at = "2025-03-01 14:05:10.000000";
    auto j = to_dict(g);
    EXPECT_EQ(keys(j), (std::vector<std::string>{
                           "id", "model_id", "clothing_id", "result_url", "flux_task_id", "status",
                           "prompt", "style_options", "composition_prompt", "error_message",
                           "created_at", "updated_at", "favorite"}));
    EXPECT_EQ(j["model_id"], 4);
    EXPECT_TRUE(j["clothing_id"].is_null());
    EXPECT_TRUE(j["result_url"].is_null());
    EXPECT_EQ(j["status"], "pending");
    ASSERT_TRUE(j["style_options"].is_string());  // stays text, not expanded
    EXPECT_EQ(j["style_options"], R"({"pose":"standing"})");
    // A fraction that is not zero keeps all six digits; it is not shortened to ".1".
    EXPECT_EQ(j["created_at"], "2025-03-01T14:05:09.100000");
    EXPECT_EQ(j["updated_at"], "2025-03-01T14:05:10");
}

TEST(Records, PresetFormAndMissingTimestamp) {
    CompositionPreset p;
    p.id = 2;
    p.name = "";
    p.pose = "seated";
    p.created_at = "2025-03-01 14:05:09";
    auto j = to_dict(p);
    EXPECT_EQ(keys(j),
              (std::vector<std::string>{"id", "name", "image_url", "environment", "expression",
                                        "lighting", "photography", "pose", "created_at"}));
    // An empty name stays an empty text, while an optional member that was not set, such as
    // lighting, becomes null.
    EXPECT_EQ(j["name"], "");
    EXPECT_EQ(j["pose"], "seated");
    EXPECT_TRUE(j["lighting"].is_null());
    EXPECT_EQ(j["created_at"], "2025-03-01T14:05:09");

    // An empty timestamp is treated as missing and gives null, unlike the empty name above.
    p.created_at.clear();
    EXPECT_TRUE(to_dict(p)["created_at"].is_null());
    EXPECT_TRUE(to_dict(Model{})["created_at"].is_null());
}

// List pages write each record's text straight; it is the text of its tree,
// for records with every member set and with every optional one missing.
template <class Record>
void expect_text_is_tree(const Record& r) {
    std::string text;
    fitloom::text::JsonWriter w(text);
    write_json(w, r);
    // The arguments ask for compact output with non-ASCII characters left as they are. Invalid
    // UTF-8 is replaced by the replacement character; with the default handler, dump would throw
    // on the odd text used below.
    EXPECT_EQ(text, to_dict(r).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

TEST(Records, WrittenTextIsTheTreesText) {
    // Holds what needs care when writing JSON: a line break, quotes, a two-byte character, a
    // control character and, at the end, the first byte of a two-byte character without its
    // second. The blank after \x01 matters: without it the "ba" of "bad" would be read as more hex
    // digits.
    const std::string odd = "line\nbreak \"quoted\" caf\xC3\xA9 \x01 bad \xC3";
    Model m;
    expect_text_is_tree(m);
    // The values are assigned by position, so adding or moving a member of the struct means
    // changing this list as well. The timestamps in this test vary in form (a one-digit fraction,
    // a date alone, "not a time", blanks around it); the test does not say what becomes of them,
    // only that both ways of writing agree.
    m = {7,  odd,      "/uploads/models/a.jpg", "generated", odd, "t-1",
         -5, "failed", "2025-03-01 14:05:09.5", true,        3};
    expect_text_is_tree(m);

    Clothing c;
    expect_text_is_tree(c);
    c = {8, odd, "", "generated", odd, "t-2", "generating", "2025-03-01", true};
    expect_text_is_tree(c);

    GeneratedImage g;
    expect_text_is_tree(g);
    g = {9,
         1,
         2,
         odd,
         "t-3",
         "done",
         odd,
         R"({"pose":"standing"})",
         odd,
         odd,
         "2025-03-01 14:05:09",
         "not a time",
         true};
    expect_text_is_tree(g);

    CompositionPreset p;
    expect_text_is_tree(p);
    p = {10, odd, odd, odd, odd, odd, odd, odd, " 2025-03-01 14:05:09 "};
    expect_text_is_tree(p);
}

}  // namespace
