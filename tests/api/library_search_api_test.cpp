// The library lists' search, favourites, order and gallery filters with
// their refusals; stars through PATCH; a model made from a finished try-on;
// thumbnails and the caching of stored pictures. Run under
// scripts/with-keyring.sh.
#include <vips/vips8>

#include "models/base.h"
#include "resource_api_support.h"

namespace resource_api {
namespace {

// The cases compare complete lists of ids, for example every model without a star, so records left
// over from elsewhere would break them.
class LibrarySearchApi : public ResourceApi {
  protected:
    // Returns a value, so the status can only be checked with EXPECT; after a refusal the id is
    // then read from null data and throws.
    static std::int64_t upload(const std::string& prefix, const std::string& name,
                               const std::string& content = png()) {
        Reply r = post_form(prefix, {file_part("file", "p.png", content), text_part("name", name)});
        EXPECT_EQ(r.status, 201) << r;
        return r.data()["id"].get<std::int64_t>();
    }
    // A try-on row written straight into the database, as a finished poll leaves it.
    static std::int64_t tryon(std::int64_t model, std::int64_t clothing, const std::string& status,
                              const fitloom::db::Text& result_url,
                              const fitloom::db::Text& composition = {}) {
        // Opens the database file of the running server from the test process, which spares the
        // cases a real generation.
        fitloom::db::Connection conn((server().data_dir() / "fitloom.db").string());
        auto st = conn.prepare(
            "INSERT INTO generated_images (model_id, clothing_id, result_url, flux_task_id, "
            "status, prompt, composition_prompt, created_at, updated_at) VALUES "
            "(?, ?, ?, 'task', ?, 'prompt', ?, ?, ?)");
        auto now = fitloom::db::utc_now();
        // Positions follow the question marks, not the column list: the task id and the prompt are
        // literals and take no number, so composition_prompt is 5 and the two times are 6 and 7.
        st.bind(1, model).bind(2, clothing).bind(3, result_url).bind(4, status);
        st.bind(5, composition).bind(6, now).bind(7, now);
        st.run();
        // SQLite keeps this id per connection, so it must be asked on the connection that made the
        // insert.
        return conn.last_insert_rowid();
    }
    // Takes the body as text, so a case shows exactly the JSON that is sent.
    static Reply patch(const std::string& p, const std::string& body) {
        return reply_of(server().client().Patch(p, body, "application/json"));
    }
    // Keeps the order of the list, so comparing the result checks sorting as well as membership.
    static std::vector<std::int64_t> ids(const Reply& r) {
        std::vector<std::int64_t> out;
        for (const auto& item : r.data()["list"]) out.push_back(item["id"].get<std::int64_t>());
        return out;
    }
};

TEST_F(LibrarySearchApi, BadListParametersAnswerAClear400) {
    struct Case {
        std::string path;
        std::string message;
    };
    // One character above the limit; the good values below include a text of exactly 200.
    const std::string too_long(201, 'a');
    // The values are case-sensitive, so OLDEST is refused. %FF%FE decodes to bytes that are not
    // UTF-8, and %00 to a NUL, which is refused in the middle and at the end. The presets list can
    // be sorted but not filtered by favorite, and it says so rather than ignoring the filter.
    const std::vector<Case> cases = {
        {"/api/models?favorite=yes", "favorite must be 1 or 0 (or true or false)"},
        {"/api/clothing?favorite=2", "favorite must be 1 or 0 (or true or false)"},
        {"/api/generate/gallery?favorite=on", "favorite must be 1 or 0 (or true or false)"},
        {"/api/models?sort=name", "sort must be newest or oldest"},
        {"/api/generate/gallery?sort=OLDEST", "sort must be newest or oldest"},
        {"/api/composition/presets?sort=up", "sort must be newest or oldest"},
        {"/api/composition/presets?favorite=1", "favorite is not a filter of this list"},
        {"/api/generate/gallery?model_id=abc", "model_id must be a whole number above 0"},
        {"/api/generate/gallery?model_id=-3", "model_id must be a whole number above 0"},
        {"/api/generate/gallery?clothing_id=1.5", "clothing_id must be a whole number above 0"},
        {"/api/generate/gallery?clothing_id=0", "clothing_id must be a whole number above 0"},
        {"/api/models?q=" + too_long, "q is too long (at most 200 characters)"},
        {"/api/clothing?q=%FF%FE", "q must be valid UTF-8 text"},
        {"/api/models?q=xx%00yy", "q must not contain NUL characters"},
        {"/api/generate/gallery?q=a%00", "q must not contain NUL characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_refusal(get(c.path), 400, c.message);
    }
    // Good values, and empty ones that count as absent.
    for (const std::string& p : std::vector<std::string>{
             "/api/models?favorite=1&sort=oldest&q=x", "/api/clothing?favorite=false",
             "/api/generate/gallery?model_id=7&clothing_id=2&favorite=true",
             "/api/composition/presets?q=%25&sort=newest", "/api/models?favorite=&sort=&q=%20%20",
             "/api/models?q=" + std::string(200, 'a')}) {
        // Nothing in this case creates model 7 or clothing 2: the filter checks the form of an id,
        // not whether the record exists. %25 is a percent sign and %20%20 two spaces.
        SCOPED_TRACE(p);
        expect_ok(get(p));
    }
    // Page numbers keep their old answer (the 500 of a value that is no number).
    expect_internal_error(get("/api/models?page=x&favorite=1"));
}

TEST_F(LibrarySearchApi, SearchFavouritesAndOrderOnEveryList) {
    // The name holds an accented capital for the folding of letters, and % and _, which are
    // wildcards in an SQL LIKE and must match only themselves here.
    const auto emilie = upload("/api/models", "Émilie 50%_off");
    const auto anna = upload("/api/models", "ANNA");
    const auto coat = upload("/api/clothing", "Wool Coat");
    const auto dress = upload("/api/clothing", "Summer dress");
    // The order in which g1, g2 and g3 are made decides the expected lists: newest first means g3
    // before g1. Only g2 has a composition text, and it mixes upper and lower case.
    const auto g1 = tryon(emilie, coat, "done", std::string("/uploads/generated/none.jpg"));
    const auto g2 = tryon(anna, dress, "failed", {}, std::string("Beach at DAWN"));
    const auto g3 = tryon(anna, coat, "done", {});
    // Creating a preset answers 200, unlike an upload, which answers 201.
    ASSERT_EQ(
        post_json("/api/composition/presets", {{"name", "Studio"}, {"pose", "Walking"}}).status,
        200);

    expect_ok(patch("/api/models/" + std::to_string(emilie), R"({"favorite": true})"));
    expect_ok(patch("/api/generate/gallery/" + std::to_string(g3), R"({"favorite": true})"));

    struct Case {
        std::string path;
        std::vector<std::int64_t> ids;
    };
    // "0_" finds nothing because the name has "0%" there; with _ as a wildcard it would match. The
    // gallery is searched by model name, clothing name and composition text, and filters combine:
    // "anna" gives g3 and g2, and status=done leaves g3. "coat" matches g3 and g1, so page 2 with
    // one row is g1.
    const std::vector<Case> cases = {
        {"/api/models?q=%C3%89MILIE", {emilie}},  // ÉMILIE
        {"/api/models?q=anna", {anna}},
        {"/api/models?q=50%25_", {emilie}},  // "50%_" literally
        {"/api/models?q=0_", {}},
        {"/api/models?favorite=1", {emilie}},
        {"/api/models?favorite=0", {anna}},
        {"/api/models?sort=oldest&page_size=1&page=2", {anna}},
        {"/api/clothing?q=COAT", {coat}},
        {"/api/generate/gallery?q=anna", {g3, g2}},
        {"/api/generate/gallery?q=coat", {g3, g1}},
        {"/api/generate/gallery?q=dawn", {g2}},
        {"/api/generate/gallery?q=anna&status=done", {g3}},
        {"/api/generate/gallery?model_id=" + std::to_string(anna), {g3, g2}},
        {"/api/generate/gallery?clothing_id=" + std::to_string(coat) + "&sort=oldest", {g1, g3}},
        {"/api/generate/gallery?favorite=1", {g3}},
        {"/api/generate/gallery?q=coat&page_size=1&page=2", {g1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = get(c.path);
        expect_ok(r);
        EXPECT_EQ(ids(r), c.ids);
    }
    // The total counts all matches, not the rows of this page.
    Reply paged = get("/api/generate/gallery?q=coat&page_size=1&page=2");
    EXPECT_EQ(paged.data()["total"], 2);
    EXPECT_EQ(paged.data()["page"], 2);
    // The preset is named "Studio", so the match comes from its pose, "Walking".
    EXPECT_EQ(get("/api/composition/presets?q=walk").data()["total"], 1);
    EXPECT_EQ(get("/api/composition/presets?q=run").data()["total"], 0);
    // Every record carries its star.
    EXPECT_EQ(get("/api/models/" + std::to_string(emilie)).data()["favorite"], true);
    EXPECT_EQ(get("/api/clothing/" + std::to_string(coat)).data()["favorite"], false);
    Reply item = get("/api/generate/gallery/" + std::to_string(g3));
    expect_ok(item);
    EXPECT_EQ(item.data()["favorite"], true);
    EXPECT_EQ(item.data()["model"]["name"], "ANNA");
}

// A search of one or two letters is answered row by row, a longer one through
// the full-text index: both must fold letters alike, in every script the
// names use.
TEST_F(LibrarySearchApi, ShortAndLongSearchesFoldLettersAlike) {
    // The short forms have one or two letters and the long ones four, so every name is searched in
    // both ways, each in upper and lower case.
    struct Case {
        std::string name, short_upper, short_lower, long_upper, long_lower;
    };
    const std::vector<Case> cases = {
        {"Élodie", "É", "é", "ÉLOD", "élod"}, {"Άννα", "Ά", "ά", "ΆΝΝΑ", "άννα"},
        {"Όλγα", "Όλ", "όλ", "ΌΛΓΑ", "όλγα"}, {"Ǵeorg", "Ǵ", "ǵ", "ǴEOR", "ǵeor"},
        {"Ƒabian", "Ƒ", "ƒ", "ƑABI", "ƒabi"}, {"Ёлка", "Ё", "ё", "ЁЛКА", "ёлка"},
    };
    // Filled in the order of cases, so made[i] belongs to cases[i].
    std::vector<std::pair<std::string, std::int64_t>> made;
    // All names are stored before the first search, so a folding that confused two of the letters
    // would bring up a second record.
    for (const auto& c : cases) made.emplace_back(c.name, upload("/api/clothing", c.name));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        for (const std::string& q : {c.short_upper, c.short_lower, c.long_upper, c.long_lower}) {
            SCOPED_TRACE(c.name + " q=" + q);
            // The letters are not ASCII and have to be percent-encoded to stand in a query.
            Reply r = get("/api/clothing?q=" + testing_support::encode_segment(q));
            expect_ok(r);
            // Exactly one id is expected: a missing record and an additional one both fail.
            EXPECT_EQ(ids(r), std::vector<std::int64_t>{made[i].second});
        }
    }
}

TEST_F(LibrarySearchApi, PatchSetsTheStarAndRefusesBadValues) {
    const auto model = upload("/api/models", "Kim");
    const auto clothing = upload("/api/clothing", "Scarf");
    const auto image = tryon(model, clothing, "done", {});
    // The rows run in order on the same three records, so the expected values of a row build on
    // the rows before it. A new row in the middle can change what the later ones must expect.
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string message;  // of a refusal
        json favorite;        // afterwards
        std::string name;     // afterwards ("" for try-ons)
    };
    const std::string m = "/api/models/" + std::to_string(model);
    const std::string c = "/api/clothing/" + std::to_string(clothing);
    const std::string g = "/api/generate/gallery/" + std::to_string(image);
    // A request with two fields takes effect as a whole or not at all. The bad star in the third
    // row keeps the name "Kim", and the blank name in the fifth keeps the star at false, as the
    // fourth row left it. An empty object is refused for the name on a model, but for the star on
    // a try-on, where a name is ignored. The number 0, null and the text "true" are no booleans
    // here, although the list filter accepts 0 and 1.
    const std::vector<Case> cases = {
        {m, R"({"favorite": true})", 200, "", true, "Kim"},
        {m, R"({"favorite": "yes"})", 400, "favorite must be true or false", true, "Kim"},
        {m, R"({"favorite": 0, "name": "Lee"})", 400, "favorite must be true or false", true,
         "Kim"},
        {m, R"({"favorite": false, "name": " Lee "})", 200, "", false, "Lee"},
        {m, R"({"favorite": true, "name": "  "})", 400, "name is required", false, "Lee"},
        {m, R"({})", 400, "name is required", false, "Lee"},
        {c, R"({"favorite": true})", 200, "", true, "Scarf"},
        {c, R"({"favorite": null})", 400, "favorite must be true or false", true, "Scarf"},
        {g, R"({"favorite": true})", 200, "", true, ""},
        {g, R"({"favorite": false, "name": "ignored"})", 200, "", false, ""},
        {g, R"({})", 400, "favorite is required", false, ""},
        {g, R"({"favorite": "true"})", 400, "favorite must be true or false", false, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path + " " + k.body);
        Reply r = patch(k.path, k.body);
        if (k.status == 200)
            expect_ok(r);
        else
            expect_refusal(r, k.status, k.message);
        // Read again after refusals too, to show that they changed nothing.
        Reply after = get(k.path);
        EXPECT_EQ(after.data()["favorite"], k.favorite);
        if (!k.name.empty()) {
            EXPECT_EQ(after.data()["name"], k.name);
        }
    }
    // A valid body, so the missing record is the only reason for a refusal.
    expect_refusal(patch("/api/models/999999", R"({"favorite": true})"), 404, "Model not found");
    expect_refusal(patch("/api/clothing/999999", R"({"favorite": true})"), 404,
                   "Clothing not found");
    expect_refusal(patch("/api/generate/gallery/999999", R"({"favorite": true})"), 404,
                   "Image not found");
}

TEST_F(LibrarySearchApi, AModelMadeFromAFinishedTryOnNamesItsSource) {
    // Names made from file names lose their picture extension in the new name.
    const auto model = upload("/api/models", "Mia.PNG");
    const auto clothing = upload("/api/clothing", "Jacket");
    // No generation has run in this case, so the folder may not exist yet.
    fs::create_directories(server().uploads_dir() / "generated");
    testing_support::write_file(server().uploads_dir() / "generated" / "result.jpg", jpeg());
    // Three sources: one with a picture file, one still pending without an address, and one whose
    // address names a file that was never written.
    const auto done = tryon(model, clothing, "done", std::string("/uploads/generated/result.jpg"));
    const auto pending = tryon(model, clothing, "pending", {});
    const auto lost = tryon(model, clothing, "done", std::string("/uploads/generated/gone.jpg"));

    Reply r = post_json("/api/models/from-tryon/" + std::to_string(done), json::object());
    ASSERT_EQ(r.status, 201) << r;
    EXPECT_EQ(r.data()["name"], "Mia + Jacket");
    // Holds the id of the try-on row, not that of the model worn in it.
    EXPECT_EQ(r.data()["source_image_id"], done);
    EXPECT_EQ(r.data()["status"], "ready");
    const std::string address = r.data()["image_url"];
    // Must hold before stored_file is used, since that helper relies on the "/uploads/" in front.
    ASSERT_TRUE(address.starts_with("/uploads/models/")) << address;
    // The new model has a file of its own under models, equal byte for byte to the try-on's
    // picture, so it was not encoded again.
    EXPECT_EQ(testing_support::read_file(stored_file(address)), jpeg());
    // The chain: the new model's try-on shows where its model came from.
    const auto second = tryon(r.data()["id"], clothing, "done", {});
    Reply item = get("/api/generate/gallery/" + std::to_string(second));
    EXPECT_EQ(item.data()["model"]["source_image_id"], done);

    // The refusals tell a try-on without a picture yet from one whose file is gone; only an
    // unknown id is a 404.
    expect_refusal(post_json("/api/models/from-tryon/" + std::to_string(pending), json::object()),
                   400, "Try-on is not finished (it has no picture yet)");
    expect_refusal(post_json("/api/models/from-tryon/" + std::to_string(lost), json::object()), 400,
                   "The try-on's picture cannot be read");
    expect_refusal(post_json("/api/models/from-tryon/999999", json::object()), 404,
                   "Image not found");
}

// A 1000 x 600 picture, stored as it is (within the 1024 limit).
std::string wide_jpeg() {
    // Adding 90 turns the black bands into a grey and the pixels into floating point, which is why
    // they are cast back to 8 bits before the JPEG is written.
    vips::VImage image =
        vips::VImage::black(1000, 600, vips::VImage::option()->set("bands", 3)) + 90;
    // libvips allocates the buffer and leaves it to the caller, so the bytes are copied into the
    // string before g_free.
    void* buffer = nullptr;
    std::size_t size = 0;
    image.cast(VIPS_FORMAT_UCHAR).write_to_buffer(".jpg", &buffer, &size);
    std::string out(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return out;
}

TEST_F(LibrarySearchApi, ThumbnailsAndStoredPicturesAreCachedAndValidated) {
    // libvips must be started in the test process before wide_jpeg and the reading of thumbnails;
    // the server is a process of its own.
    ASSERT_EQ(VIPS_INIT("library_search_api_test"), 0);
    Reply up =
        post_form("/api/models", {file_part("files", "wide.jpg", wide_jpeg(), "image/jpeg")});
    ASSERT_EQ(up.status, 201) << up;
    const std::string address = up.data()["image_url"];
    // Only the last part of the address: "/uploads/models/x.jpg" gives "x.jpg".
    const std::string file = address.substr(address.rfind('/') + 1);
    auto client = server().client();

    struct Size {
        int w;
        int width;
        int height;
    };
    // The longer side becomes w and the other follows the 1000 x 600 shape: 256 * 0.6 = 153.6 is
    // rounded to 154, and 512 * 0.6 = 307.2 to 307.
    for (Size s : {Size{256, 256, 154}, Size{512, 512, 307}}) {
        SCOPED_TRACE(s.w);
        const std::string url = address + "?w=" + std::to_string(s.w);
        auto first = client.Get(url);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->status, 200);
        EXPECT_EQ(first->get_header_value("Content-Type"), "image/jpeg");
        EXPECT_EQ(first->get_header_value("Cache-Control"), "private, max-age=31536000, immutable");
        vips::VImage thumb = vips::VImage::new_from_buffer(first->body, "");
        EXPECT_EQ(thumb.width(), s.width);
        EXPECT_EQ(thumb.height(), s.height);
        // ".jpg" is added to the full file name, so the thumbnail of x.jpg at 256 is
        // thumbnails/256/models/x.jpg.jpg.
        const fs::path kept =
            server().data_dir() / "thumbnails" / std::to_string(s.w) / "models" / (file + ".jpg");
        // The time of this file is read below, which would throw if it were missing.
        ASSERT_TRUE(fs::exists(kept));

        const std::string etag = first->get_header_value("ETag");
        ASSERT_FALSE(etag.empty());
        auto again = client.Get(url);
        EXPECT_EQ(again->get_header_value("ETag"), etag);  // kept, not made again
        // The header may list several tags, and a match on any of them is enough for the 304.
        auto unchanged = client.Get(url, {{"If-None-Match", "\"other\", " + etag}});
        EXPECT_EQ(unchanged->status, 304);
        EXPECT_TRUE(unchanged->body.empty());
        EXPECT_EQ(unchanged->get_header_value("ETag"), etag);

        // A source newer than its thumbnail makes it again.
        fs::last_write_time(stored_file(address),
                            fs::last_write_time(kept) + std::chrono::seconds(5));
        // Sends the tag that was valid a moment ago. It no longer matches the new thumbnail, so
        // the full picture comes back with another tag.
        auto remade = client.Get(url, {{"If-None-Match", etag}});
        EXPECT_EQ(remade->status, 200);
        EXPECT_NE(remade->get_header_value("ETag"), etag);
    }

    // The stored picture itself.
    auto whole = client.Get(address);
    ASSERT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("Cache-Control"), "private, max-age=31536000, immutable");
    const std::string etag = whole->get_header_value("ETag");
    // The current tag and "*" both give 304, while an unknown tag gets the whole picture again.
    EXPECT_EQ(client.Get(address, {{"If-None-Match", etag}})->status, 304);
    EXPECT_EQ(client.Get(address, {{"If-None-Match", "*"}})->status, 304);
    EXPECT_EQ(client.Get(address, {{"If-None-Match", "\"nope\""}})->status, 200);

    // Only the exact texts 256 and 512 are widths. An empty w is refused too, and does not fall
    // back to the full picture.
    for (std::string w : {"100", "0", "-256", "abc", "", "256.0", "1024"}) {
        SCOPED_TRACE(w);
        expect_refusal(reply_of(client.Get(address + "?w=" + w)), 400, "w must be 256 or 512");
    }
    // The width is valid here, so the answer is about the missing file.
    expect_refusal(reply_of(client.Get("/uploads/models/missing.jpg?w=256")), 404, "Not found");
    // A stored file that is no picture has no thumbnail.
    testing_support::write_file(server().uploads_dir() / "composition" / "note.txt", "hello");
    EXPECT_EQ(client.Get("/uploads/composition/note.txt?w=256")->status, 400);
}

}  // namespace
}  // namespace resource_api
