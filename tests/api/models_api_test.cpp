// /api/models as clients meet it: the cases shared with the garment library,
// plus what only models do (several files per upload, names after the id).
// Run under scripts/with-keyring.sh.
#include "library_api_support.h"
#include "utils/prompt_builder.h"

namespace library_api {
namespace {

// The prompt text at the end has to agree with the three selections above it: "Bun" becomes "hair
// in a bun", "East Asian" becomes "East Asian woman" and "Adult (30s)" becomes "woman in her early
// 30s". Phrases such as "neutral expression" have no selection in the map, so rewording a preset
// means changing this string too.
Resource models_resource() {
    using namespace fitloom::prompt_builder;
    return {"/api/models",
            "models",
            "Model not found",
            "Generated Model",
            presets_json(MODEL_PRESETS),
            {{"hair", "Bun"}, {"ethnicity", "East Asian"}, {"age_group", "Adult (30s)"}},
            "A professional fashion model, East Asian woman, woman in her early 30s, hair in a "
            "bun, neutral expression, standing upright, plain white background, full body "
            "visible, sharp focus, 8K professional photography"};
}

// A TEST_P runs once for each parameter of each instantiation of its fixture, so the cases below
// run against whatever LibraryApi is instantiated with in this program. The name function returns
// a constant, which works for one parameter only, as gtest wants distinct names.
INSTANTIATE_TEST_SUITE_P(Models, LibraryApi, ::testing::Values(models_resource()),
                         [](const auto&) { return std::string("models"); });

// Takes both shapes of an upload answer, an array or a lone record, and keeps the order of the
// answer so that numbered names can be compared by position.
std::vector<std::string> names_of(const json& data) {
    std::vector<std::string> names;
    if (data.is_array()) {
        for (const auto& r : data) names.push_back(r["name"]);
    } else {
        names.push_back(data["name"]);
    }
    return names;
}

TEST_P(LibraryApi, ModelUploadNaming) {
    struct Case {
        const char* what;
        std::vector<Part> parts;
        std::vector<std::string> names;
    };
    // A given name gets " #1", " #2" only when more than one file is stored; a missing or empty
    // name leaves each record with its full file name, extension and letter case included. The
    // name part may come before or after the files.
    const std::vector<Case> cases = {
        {"two files named",
         {file_part("files", "a.png"), file_part("files", "b.jpg", jpeg()),
          text_part("name", "Anna")},
         {"Anna #1", "Anna #2"}},
        {"one file named", {text_part("name", "Anna"), file_part("files", "a.png")}, {"Anna"}},
        {"no name field",
         {file_part("files", "one.PNG"), file_part("files", "two.webp.png")},
         {"one.PNG", "two.webp.png"}},
        {"empty name field",
         {file_part("files", "x.jpeg", jpeg()), text_part("name", "")},
         {"x.jpeg"}},
        {"several parts named file",
         {file_part("file", "a.png"), file_part("file", "b.png"), text_part("name", "Kim")},
         {"Kim #1", "Kim #2"}},
        {"file parts ignored beside files",
         {file_part("file", "ignored.png"), file_part("files", "kept.png")},
         {"kept.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = upload(c.parts);
        ASSERT_EQ(r.status, 201) << r;
        // One stored file is answered with a bare object, not an array of one.
        EXPECT_EQ(r.data().is_array(), c.names.size() > 1);
        EXPECT_EQ(names_of(r.data()), c.names);
        const json list = r.data().is_array() ? r.data() : json::array({r.data()});
        for (const auto& rec : list) {
            EXPECT_EQ(rec["source"], "upload");
            EXPECT_EQ(rec["status"], "ready");
            // An upload involves no generation, so there is neither a seed nor a prompt to record.
            EXPECT_TRUE(rec["seed"].is_null());
            EXPECT_TRUE(rec["prompt"].is_null());
            expect_stored_jpeg(rec["image_url"].get<std::string>());
        }
    }
}

TEST_P(LibraryApi, ModelUploadStopsAtTheFirstRefusedFile) {
    // Totals are compared with a starting value, so records left by other cases do not matter.
    std::int64_t before = total();
    Reply r = upload({file_part("files", "good.png"), file_part("files", "bad.bmp"),
                      file_part("files", "never.png"), text_part("name", "Set")});
    expect_refusal(r, 400, kInvalidType);
    // One more record means good.png stayed and never.png was not reached; a rollback would give
    // +0, carrying on after the refusal +2.
    EXPECT_EQ(total(), before + 1);
    // Relies on the list putting the newest record first. The number follows from the three files
    // sent, so the lone survivor is still "Set #1".
    json kept = get(path("?page_size=1")).data()["list"][0];
    EXPECT_EQ(kept["name"], "Set #1");

    // A later part with an empty file name is refused the same way.
    before = total();
    expect_refusal(upload({file_part("files", "a.png"), file_part("files", "")}), 400,
                   kInvalidType);
    EXPECT_EQ(total(), before + 1);

    // An undecodable second file: the first stays, the answer is the 500 one.
    before = total();
    // The .png name passes the type check, so the failure comes only when the content is decoded.
    expect_refusal(upload({file_part("files", "a.png"), file_part("files", "b.png", "garbage")}),
                   500, "Internal server error");
    EXPECT_EQ(total(), before + 1);
}

TEST_P(LibraryApi, ModelMultipartWithoutAFileNameIsAGenerationRequest) {
    std::int64_t before = total();
    // The first file part decides: its empty name turns the whole request away from uploading,
    // even though a.png follows. With no prompt in the form there is nothing to generate either.
    expect_refusal(upload({file_part("files", ""), file_part("files", "a.png")}), 400, kNothing);
    expect_refusal(upload({file_part("file", "")}), 400, kNothing);
    expect_refusal(upload({text_part("name", "Anna")}), 400, kNothing);
    EXPECT_EQ(total(), before);
    EXPECT_EQ(submissions(), 0u);
}

TEST_P(LibraryApi, ModelNamedAfterItsOwnId) {
    // The id is part of the name, so the name can be completed only once the record has its id.
    // Ids 7, 8 and 9 would give "Model #7-1", "Model #8-2" and "Model #9-3".
    Reply three = post_json({{"prompt", "p"}, {"name", ""}, {"count", 3}});
    ASSERT_EQ(three.status, 201) << three;
    ASSERT_EQ(three.data().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const json& r = three.data()[i];
        std::string expected =
            "Model #" + std::to_string(r["id"].get<std::int64_t>()) + "-" + std::to_string(i + 1);
        EXPECT_EQ(r["name"], expected);
        EXPECT_TRUE(r["seed"].is_null());
        // The second commit reached the database.
        EXPECT_EQ(get(record_path(r["id"].get<std::int64_t>())).data()["name"], expected);
    }
    // An empty and a null name both count as no name, and a single record gets no "-1" ending.
    for (const json& name : {json(""), json(nullptr)}) {
        json one = generate_one({{"prompt", "p"}, {"name", name}});
        EXPECT_EQ(one["name"], "Model #" + std::to_string(one["id"].get<std::int64_t>()));
    }
}

TEST_P(LibraryApi, ModelSeedStaysNullThroughThePoll) {
    json rec = generate_one();
    // Needed before the null check: operator[] on a non-const json adds a missing key as null, so
    // a record without the field would pass the next line.
    EXPECT_TRUE(rec.contains("seed"));
    EXPECT_TRUE(rec["seed"].is_null());
    // The finished task reports seed 42, so a poll that copied it into the record would fail the
    // last check.
    control().set_task_sequence(rec["flux_task_id"].get<std::string>(),
                                json::array({{{"generation_status", "completed"},
                                              {"result_url", origin() + "/pictures/default.jpg"},
                                              {"seed", 42}}}));
    Reply done = poll(rec["id"].get<std::int64_t>());
    EXPECT_EQ(done.data()["status"], "ready");
    EXPECT_TRUE(done.data()["seed"].is_null());
}

}  // namespace
}  // namespace library_api
