// The four record stores: defaults, updates, identity within a session,
// deletion and paging.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>

#include "dao/clothing_dao.h"
#include "dao/composition_preset_dao.h"
#include "dao/generated_image_dao.h"
#include "dao/model_dao.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace fitloom;
using testing_support::TempDir;

// Runs the model, clothing, try-on and preset stores against a real SQLite file built from the
// project's schema. Store calls go through a db::Session, which keeps one object per row, so a
// test that wants to know what reached the database opens a second session and reads the row again
// there. The fixture's two helpers go round the stores with a connection of their own, to plant
// rows with known times and to count what is left. The paging arithmetic is tested without a
// database, and the two limits below serve as its extreme inputs and those of the list test.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// GoogleTest builds a new fixture for each test, so every test starts with an empty database, and
// ids and totals can be stated without regard to other tests.
class DaoTest : public ::testing::Test {
  protected:
    // The schema is read from the source tree, so the build has to define FITLOOM_SOURCE_DIR.
    // SetUp runs after the members are constructed, when db_ already has its path.
    void SetUp() override { db::init_db(db_, fs::path(FITLOOM_SOURCE_DIR) / "sql" / "schema.sql"); }

    // A model row with a chosen creation time, to make the list order known.
    std::int64_t insert_model(const std::string& name, const std::string& created_at,
                              const std::string& status = "ready") {
        // The row is written on a separate connection, so no session holds an object for it yet
        // and a store has to read it from the file. The id must come from this same connection,
        // since SQLite keeps the last inserted rowid per connection.
        db::Connection conn(db_.path());
        auto st = conn.prepare(
            "INSERT INTO models (name, image_url, source, status, created_at) "
            "VALUES (?, '', 'upload', ?, ?)");
        st.bind(1, name).bind(2, status).bind(3, created_at);
        st.run();
        return conn.last_insert_rowid();
    }

    // A table name can't be bound as a parameter, so it is joined into the SQL; pass literals
    // only. COUNT(*) gives one row even for an empty table, which is why the result of step()
    // isn't checked.
    std::int64_t count(const std::string& table) {
        db::Connection conn(db_.path());
        auto st = conn.prepare("SELECT COUNT(*) FROM " + table);
        st.step();
        return st.int64(0);
    }

    // The order of these two members matters: db_ takes its path from dir_, so dir_ has to be
    // constructed first. Destruction runs the other way, so db_ goes before its folder is removed.
    TempDir dir_;
    db::Database db_{(dir_.path() / "fitloom.db").string()};
};

TEST_F(DaoTest, CreateDefaults) {
    db::Session s(db_);
    auto m = model_dao::create_model(s, "Ava", "/uploads/models/a.jpg");
    ASSERT_TRUE(m);
    EXPECT_GT(m->id, 0);
    EXPECT_EQ(m->source, "upload");
    EXPECT_EQ(m->status, "ready");
    EXPECT_FALSE(m->prompt);
    EXPECT_FALSE(m->flux_task_id);
    EXPECT_FALSE(m->seed);
    // Six fractional digits and zero-padded fields give every time the same width, so comparing
    // the texts orders them by time.
    EXPECT_TRUE(
        std::regex_match(m->created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})")));

    auto c = clothing_dao::create_clothing(s, "Coat", "", "generated", "red coat", "task-c",
                                           "generating");
    EXPECT_EQ(c->source, "generated");
    EXPECT_EQ(c->prompt, std::optional<std::string>("red coat"));
    EXPECT_EQ(c->status, "generating");

    // The composition prompt is passed as an empty optional and must come back empty, not as an
    // empty string.
    auto g = generated_image_dao::create_generated_image(s, "task-g", "prompt", m->id, c->id,
                                                         R"({"a":1})", db::Text{});
    EXPECT_EQ(g->status, "pending");
    EXPECT_FALSE(g->result_url);
    EXPECT_FALSE(g->error_message);
    EXPECT_FALSE(g->composition_prompt);
    EXPECT_EQ(g->model_id, m->id);
    // Equal at creation, which lets a later difference between the two show that an update took
    // place.
    EXPECT_EQ(g->updated_at, g->created_at);

    auto p = composition_preset_dao::create_preset(s, "Studio", db::Text{}, "beach");
    // regex_match has to cover the whole text, so a fractional part would fail here.
    EXPECT_TRUE(std::regex_match(p->created_at,
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << p->created_at;  // the database clock: whole seconds
    EXPECT_EQ(p->environment, std::optional<std::string>("beach"));
    EXPECT_FALSE(p->image_url);

    // Everything was committed: another session sees it.
    db::Session other(db_);
    EXPECT_TRUE(model_dao::get_model_by_id(other, m->id));
    EXPECT_TRUE(composition_preset_dao::get_preset_by_id(other, p->id));
}

TEST_F(DaoTest, ModelAndClothingGenerationsFinishOnceAndKeepUngivenValues) {
    db::Session s(db_);
    auto m = model_dao::create_model(s, "Gen", "", "generated", "p", "task-1", "generating");
    // The row is still "generating", so this call moves it and returns the session's own object.
    // The seed 0 is passed on purpose: a test for truth instead of presence would lose it.
    auto same = model_dao::finish_model_generation(s, m->id, "ready", "/uploads/models/x.jpg", 0);
    EXPECT_EQ(same, m);
    // A second poll that saw the task end too moves nothing.
    EXPECT_EQ(model_dao::finish_model_generation(s, m->id, "failed", "/uploads/models/y.jpg", 5),
              nullptr);
    // A new session holds no objects, so it shows the stored row: the refused second call left
    // neither its status, its image nor its seed 5 behind.
    db::Session fresh(db_);
    auto reread = model_dao::get_model_by_id(fresh, m->id);
    EXPECT_EQ(reread->status, "ready");
    EXPECT_EQ(reread->image_url, "/uploads/models/x.jpg");
    EXPECT_EQ(reread->seed, std::optional<std::int64_t>(0));  // 0 is a value

    auto m2 = model_dao::create_model(s, "Gen2", "/uploads/models/z.jpg", "generated", "p",
                                      "task-2", "generating", 7);
    // An empty image text and an empty seed both mean "not given": the status moves to "failed"
    // while the image and the seed 7 stay.
    auto kept = model_dao::finish_model_generation(s, m2->id, "failed", "", db::Int{});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->image_url, "/uploads/models/z.jpg");
    EXPECT_EQ(kept->seed, std::optional<std::int64_t>(7));

    auto c = clothing_dao::create_clothing(s, "C", "/uploads/clothing/c.jpg", "generated", "p",
                                           "task-3", "generating");
    // "failed" is as final as "ready": once this call has moved the row, the next one finds it no
    // longer generating and returns null.
    EXPECT_TRUE(clothing_dao::finish_clothing_generation(s, c->id, "failed"));
    EXPECT_EQ(clothing_dao::finish_clothing_generation(s, c->id, "ready", "/x"), nullptr);
    db::Session fresh2(db_);
    auto c2 = clothing_dao::get_clothing_by_id(fresh2, c->id);
    EXPECT_EQ(c2->status, "failed");
    EXPECT_EQ(c2->image_url, "/uploads/clothing/c.jpg");

    // An uploaded record is not generating: a poll never changes it.
    auto uploaded = clothing_dao::create_clothing(s, "U", "/uploads/clothing/u.jpg");
    EXPECT_EQ(clothing_dao::finish_clothing_generation(s, uploaded->id, "failed"), nullptr);
    EXPECT_EQ(model_dao::finish_model_generation(s, 9999, "ready", "/x"), nullptr);
    EXPECT_EQ(clothing_dao::finish_clothing_generation(s, 9999, "ready"), nullptr);
    // Calls that matched no row must also have ended their transaction; one left open could hold
    // up writers on other connections.
    EXPECT_FALSE(s.conn().in_transaction());
}

TEST_F(DaoTest, GeneratedImageStatusUpdates) {
    db::Session s(db_);
    auto g = generated_image_dao::create_generated_image(s, "t", "p", {}, {}, {}, {});
    auto first = generated_image_dao::update_status(s, g->id, "failed", "", "boom");
    // A copy of the text, because `first` is the session's object and the next update changes its
    // time in place.
    std::string moved = first->updated_at;
    EXPECT_GT(moved, g->created_at);
    // Lets the clock move on, so that the next update can be checked for a strictly later time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    generated_image_dao::update_status(s, g->id, "failed", "", "");
    EXPECT_GT(g->updated_at, moved);                                  // moves even without a change
    EXPECT_EQ(g->error_message, std::optional<std::string>("boom"));  // kept
    // Unlike the finish functions, update_status accepts a row that has already ended: "failed"
    // becomes "done" here. No error text is given, so the old "boom" stays on the finished record.
    generated_image_dao::update_status(s, g->id, "done", "/uploads/generated/r.jpg");

    db::Session fresh(db_);
    auto reread = generated_image_dao::get_by_id(fresh, g->id);
    EXPECT_EQ(reread->status, "done");
    EXPECT_EQ(reread->result_url, std::optional<std::string>("/uploads/generated/r.jpg"));
    EXPECT_EQ(reread->error_message, std::optional<std::string>("boom"));
    // The time on the session's object must be the very one stored, not a second reading of the
    // clock.
    EXPECT_EQ(reread->updated_at, g->updated_at);
    EXPECT_EQ(generated_image_dao::update_status(s, 4242, "done"), nullptr);
}

TEST_F(DaoTest, PresetUpdates) {
    db::Session s(db_);
    auto p = composition_preset_dao::create_preset(s, "Name", "/img", "env", "expr", "light",
                                                   "photo", "pose");
    // With no field set, the update still returns the session's object and leaves its values
    // alone.
    composition_preset_dao::PresetChanges none;
    auto same = composition_preset_dao::update_preset(s, p->id, none);
    ASSERT_EQ(same, p);
    EXPECT_EQ(p->name, "Name");
    EXPECT_EQ(p->pose, std::optional<std::string>("pose"));

    composition_preset_dao::PresetChanges some;
    // Presence decides here, not content: a set but empty name is written, whereas the empty texts
    // given to update_status mean "keep".
    some.name = "";
    some.lighting = "soft";
    composition_preset_dao::update_preset(s, p->id, some);

    db::Session fresh(db_);
    auto reread = composition_preset_dao::get_preset_by_id(fresh, p->id);
    EXPECT_EQ(reread->name, "");  // the empty text is stored
    EXPECT_EQ(reread->lighting, std::optional<std::string>("soft"));
    EXPECT_EQ(reread->environment, std::optional<std::string>("env"));
    EXPECT_EQ(reread->created_at, p->created_at);
    EXPECT_EQ(composition_preset_dao::update_preset(s, 777, some), nullptr);
}

// The comparisons are between pointers, not field values: lookups by id, by task, by list and by a
// set of ids must all lead to the object that create returned.
TEST_F(DaoTest, OneObjectPerRowWithinASession) {
    db::Session s(db_);
    auto m = model_dao::create_model(s, "A", "/a", "generated", {}, "task-a", "generating");
    auto by_id = model_dao::get_model_by_id(s, m->id);
    auto by_task = model_dao::get_model_by_flux_task_id(s, "task-a");
    auto listed = model_dao::list_models(s).items;
    auto by_ids = model_dao::get_models_by_ids(s, {m->id});
    EXPECT_EQ(by_id, m);
    EXPECT_EQ(by_task, m);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], m);
    EXPECT_EQ(by_ids.at(m->id), m);

    // A change through the store shows through every reference.
    model_dao::finish_model_generation(s, m->id, "ready", "/b");
    EXPECT_EQ(by_task->status, "ready");
    EXPECT_EQ(by_task->image_url, "/b");

    // Another session has its own object, and a later lookup here sees its
    // committed change.
    db::Session other(db_);
    auto theirs = model_dao::get_model_by_id(other, m->id);
    EXPECT_NE(theirs, m);
    model_dao::set_favorite(other, m->id, true);
    // This lookup is also what refreshes `m`: it reads the row again and updates the existing
    // object in place. Without it the next check would still see the old star.
    EXPECT_EQ(model_dao::get_model_by_id(s, m->id), m);
    EXPECT_TRUE(m->favorite);

    auto g = generated_image_dao::create_generated_image(s, "task-g", "p", {}, {}, {}, {});
    EXPECT_EQ(generated_image_dao::get_by_flux_task_id(s, "task-g"), g);
    generated_image_dao::update_status(s, g->id, "generating");
    EXPECT_EQ(generated_image_dao::list_generated_images(s).items.at(0)->status, "generating");
    EXPECT_EQ(generated_image_dao::get_by_flux_task_id(s, "task-"), nullptr);  // exact match
}

TEST_F(DaoTest, SaveWritesChangedFields) {
    db::Session s(db_);
    auto m = model_dao::create_model(s, "Old", "/a");
    // Assigning the field changes the object alone; save_model is what writes it to the row.
    m->name = "New";
    model_dao::save_model(s, *m);
    auto c = clothing_dao::create_clothing(s, "Old", "/c");
    models::Clothing copy = *c;  // a copy updates the session's object too
    copy.name = "Renamed";
    clothing_dao::save_clothing(s, copy);
    EXPECT_EQ(c->name, "Renamed");

    db::Session fresh(db_);
    EXPECT_EQ(model_dao::get_model_by_id(fresh, m->id)->name, "New");
    EXPECT_EQ(clothing_dao::get_clothing_by_id(fresh, c->id)->name, "Renamed");
    EXPECT_EQ(model_dao::get_model_by_id(fresh, m->id)->created_at, m->created_at);
}

// A rename writes the name (and the star, when given) alone: what another
// session wrote since the record was read stays, and the session's object
// shows it.
TEST_F(DaoTest, RenameKeepsWhatOthersWroteSince) {
    db::Session s(db_);
    auto m =
        model_dao::create_model(s, "Old", "", "generated", "p", db::Text{"task-m"}, "generating");
    auto c = clothing_dao::create_clothing(s, "Old", "", "generated", "p", db::Text{"task-c"},
                                           "generating");
    {
        // While this second session finishes both records, the objects in `s` still say
        // "generating" and have no image. A rename that wrote back whole objects would undo the
        // finish.
        db::Session poll(db_);
        ASSERT_TRUE(
            model_dao::finish_model_generation(poll, m->id, "ready", "/uploads/models/m.jpg"));
        ASSERT_TRUE(clothing_dao::finish_clothing_generation(poll, c->id, "ready",
                                                             "/uploads/clothing/c.jpg"));
        model_dao::set_favorite(poll, m->id, true);
    }
    // nullopt leaves the star as stored, so the favourite set by the other session survives. The
    // object returned has also picked up the status and image that `s` had not seen.
    auto renamed = model_dao::rename(s, m->id, "New", std::nullopt);
    ASSERT_EQ(renamed, m);
    EXPECT_EQ(m->name, "New");
    EXPECT_EQ(m->status, "ready");
    EXPECT_EQ(m->image_url, "/uploads/models/m.jpg");
    EXPECT_TRUE(m->favorite);
    // Here the star is given, so false is a value to store and not a sign to keep the old one.
    auto garment = clothing_dao::rename(s, c->id, "Shirt", false);
    ASSERT_TRUE(garment);
    EXPECT_EQ(garment->status, "ready");
    EXPECT_EQ(garment->image_url, "/uploads/clothing/c.jpg");
    EXPECT_FALSE(garment->favorite);

    db::Session fresh(db_);
    auto stored = model_dao::get_model_by_id(fresh, m->id);
    EXPECT_EQ(stored->name, "New");
    EXPECT_EQ(stored->status, "ready");
    EXPECT_TRUE(stored->favorite);
    EXPECT_EQ(clothing_dao::get_clothing_by_id(fresh, c->id)->name, "Shirt");
    EXPECT_EQ(model_dao::rename(s, 999999, "Gone", true), nullptr);
}

TEST_F(DaoTest, DeleteRemovesOnlyThatRowAndIdsAreNotReused) {
    db::Session s(db_);
    auto m = model_dao::create_model(s, "M", "/m");
    auto c = clothing_dao::create_clothing(s, "C", "/c");
    auto g = generated_image_dao::create_generated_image(s, "t", "p", m->id, c->id, {}, {});
    auto p = composition_preset_dao::create_preset(s, "P");

    EXPECT_TRUE(model_dao::delete_model(s, m->id));
    EXPECT_FALSE(model_dao::delete_model(s, m->id));
    // The session must not answer from the object it still knows: after the delete the lookup
    // finds nothing, even though `m` itself stays usable for its id.
    EXPECT_EQ(model_dao::get_model_by_id(s, m->id), nullptr);
    EXPECT_TRUE(clothing_dao::delete_clothing(s, c->id));
    EXPECT_FALSE(clothing_dao::delete_clothing(s, c->id));
    EXPECT_TRUE(composition_preset_dao::delete_preset(s, p->id));
    EXPECT_FALSE(composition_preset_dao::delete_preset(s, p->id));

    // The try-on record keeps the old ids.
    db::Session fresh(db_);
    auto kept = generated_image_dao::get_by_id(fresh, g->id);
    EXPECT_EQ(kept->model_id, m->id);
    EXPECT_EQ(kept->clothing_id, c->id);
    EXPECT_TRUE(model_dao::get_models_by_ids(fresh, {m->id}).empty());

    // A new record never takes a deleted id.
    EXPECT_GT(model_dao::create_model(s, "M2", "/m")->id, m->id);
    // The table is empty at this point, where a plain SQLite rowid would start again at 1. A
    // strictly greater id shows that used ids are remembered, so the old ids in try-on records
    // can't come to mean a new garment.
    EXPECT_GT(clothing_dao::create_clothing(s, "C2", "/c")->id, c->id);
    EXPECT_TRUE(generated_image_dao::delete_generated_image(s, g->id));
    EXPECT_FALSE(generated_image_dao::delete_generated_image(s, g->id));
    EXPECT_GT(generated_image_dao::create_generated_image(s, "t2", "p", {}, {}, {}, {})->id, g->id);
    // The first try-on was deleted and "t2" added, so one row is left.
    EXPECT_EQ(count("generated_images"), 1);
}

TEST_F(DaoTest, GetByIds) {
    std::vector<std::int64_t> created;
    // Row i is named "m" + i, so a name found later shows which position in `created` it came
    // from.
    for (int i = 0; i < 600; ++i) {
        created.push_back(insert_model("m" + std::to_string(i), "2025-01-01 00:00:00.000000"));
    }
    db::Session s(db_);
    EXPECT_TRUE(model_dao::get_models_by_ids(s, {}).empty());
    // Three ids go in and one entry comes out: the repeated id is merged and the unknown one left
    // out, without an error.
    auto few = model_dao::get_models_by_ids(s, {created[3], created[3], 99999});
    ASSERT_EQ(few.size(), 1u);
    EXPECT_EQ(few.at(created[3])->name, "m3");

    std::vector<std::int64_t> many = created;
    many.push_back(-5);
    auto all = model_dao::get_models_by_ids(s, many);  // more ids than one query binds
    EXPECT_EQ(all.size(), 600u);
    // Splitting the ids over several queries must still give the session's one object per row.
    EXPECT_EQ(all.at(created[3]), few.at(created[3]));
    // These are ids of models; the clothing table is empty, so none of them is found there.
    EXPECT_EQ(clothing_dao::get_clothing_by_ids(s, created).size(), 0u);

    // Lists on both sides of the lengths that one statement is compiled for
    // (the rest of its list repeats the last id), with an unknown id at either
    // end of the sorted list.
    for (std::size_t n : {1u, 2u, 3u, 5u, 64u, 65u, 100u, 499u, 500u, 501u}) {
        for (std::int64_t unknown : {std::int64_t{-5}, std::int64_t{99999}}) {
            std::vector<std::int64_t> ids(created.begin(), created.begin() + n);
            ids.push_back(unknown);
            auto found = model_dao::get_models_by_ids(s, ids);
            // Exactly n entries means that ids repeated as filling added nothing and that no real
            // id was lost at a boundary between queries. The last real id is then checked by name,
            // as it is the one nearest the filling.
            ASSERT_EQ(found.size(), n) << n << " ids and " << unknown;
            EXPECT_EQ(found.at(created[n - 1])->name, "m" + std::to_string(n - 1));
            EXPECT_EQ(found.count(unknown), 0u);
        }
    }
}

// The offset is (page - 1) * size, held within 64 bits: page 3 of 20 gives 2 * 20 = 40. Signed
// overflow is undefined in C++, so both the subtraction and the product need guarding.
TEST(PageOffset, Saturates) {
    EXPECT_EQ(dao::page_offset(1, 20), 0);
    EXPECT_EQ(dao::page_offset(3, 20), 40);
    // Page 0 gives -1 * 20 = -20; the negative value is passed on, and the lists treat it as 0.
    EXPECT_EQ(dao::page_offset(0, 20), -20);
    EXPECT_EQ(dao::page_offset(kMax, 20), kMax);
    EXPECT_EQ(dao::page_offset(kMin, 20), kMin);
    // Here the subtraction alone would overflow, although the size of 1 changes nothing.
    EXPECT_EQ(dao::page_offset(kMin, 1), kMin);
    // Two negatives give a positive result too large to hold, so the sign of the true product
    // decides which limit is returned.
    EXPECT_EQ(dao::page_offset(kMin, -1), kMax);
    // 1 * kMin fits exactly, so this is the true value and not a clamped one.
    EXPECT_EQ(dao::page_offset(2, kMin), kMin);
    EXPECT_EQ(dao::page_offset(kMax, kMax), kMax);
}

TEST_F(DaoTest, ListFilteringOrderAndPaging) {
    // Five records, created one second apart: e is the newest.
    insert_model("a", "2025-01-01 00:00:01.000000");
    insert_model("b", "2025-01-01 00:00:02.000000", "failed");
    insert_model("c", "2025-01-01 00:00:03.000000");
    insert_model("d", "2025-01-01 00:00:04.000000", "failed");
    insert_model("e", "2025-01-01 00:00:05.000000");

    // `names` joins the one-letter names in the order expected, so a single comparison covers
    // content, order and length. `total` counts all rows that pass the status filter, whatever the
    // page.
    struct Case {
        std::int64_t page, page_size;
        std::string status;
        std::string names;
        std::int64_t total;
    };
    // Page 3 of size 2 skips 4 rows and leaves "a". For {kMin, 20} the offset is clamped to kMin,
    // counts as 0 and lists everything; for {kMin, kMin} the product is positive, so the offset
    // becomes kMax and nothing is left.
    const std::vector<Case> cases = {
        {1, 20, "", "edcba", 5},    {1, 2, "", "ed", 5},        {2, 2, "", "cb", 5},
        {3, 2, "", "a", 5},         {4, 2, "", "", 5},  // past the last page
        {0, 2, "", "ed", 5},                            // page 0 is page 1
        {-3, 2, "", "ed", 5},                           // a negative offset counts as 0
        {1, 0, "", "", 5},                              // no items
        {1, -1, "", "edcba", 5},                        // no limit
        {3, -1, "", "edcba", 5},                        // negative offset, no limit
        {1, 20, "failed", "db", 2}, {2, 1, "failed", "b", 2},   {1, 20, "generating", "", 0},
        {1, 20, "READY", "", 0},  // exact match only
        {kMax, 20, "", "", 5},      {kMin, 20, "", "edcba", 5}, {2, kMax, "", "", 5},
        {kMax, kMax, "", "", 5},    {kMin, kMin, "", "", 5},    {1, kMax, "", "edcba", 5},
    };
    db::Session s(db_);
    for (const auto& c : cases) {
        auto page = model_dao::list_models(s, c.page, c.page_size, c.status);
        std::string names;
        for (const auto& m : page.items) names += m->name;
        EXPECT_EQ(names, c.names) << c.page << " " << c.page_size << " '" << c.status << "'";
        EXPECT_EQ(page.total, c.total) << c.page << " " << c.page_size;
    }
    EXPECT_FALSE(s.conn().in_transaction());
}

TEST_F(DaoTest, OtherListsUseTheirDefaults) {
    db::Session s(db_);
    // Five more than the default page of 50, so that the first page is full and the second holds
    // the remaining 5.
    for (int i = 0; i < 55; ++i) composition_preset_dao::create_preset(s, "p");
    for (int i = 0; i < 25; ++i) {
        clothing_dao::create_clothing(s, "c" + std::to_string(i), "/c");
        generated_image_dao::create_generated_image(s, "t" + std::to_string(i), "p", {}, {}, {},
                                                    {});
    }
    auto presets = composition_preset_dao::list_presets(s);
    EXPECT_EQ(presets.items.size(), 50u);
    EXPECT_EQ(presets.total, 55);
    EXPECT_EQ(composition_preset_dao::list_presets(s, 2).items.size(), 5u);

    auto clothing = clothing_dao::list_clothing(s);
    EXPECT_EQ(clothing.items.size(), 20u);
    EXPECT_EQ(clothing.items.front()->name, "c24");  // newest first
    EXPECT_EQ(clothing_dao::list_clothing(s, 1, 20, "ready").total, 25);

    // Page 2 of 25 records at the default size of 20 holds the 5 oldest, so it ends with the first
    // one created.
    auto images = generated_image_dao::list_generated_images(s, 2);
    EXPECT_EQ(images.items.size(), 5u);
    EXPECT_EQ(images.items.back()->flux_task_id, "t0");
    // The try-ons were created as "pending", so a filter on "done" has a total of 0.
    EXPECT_EQ(generated_image_dao::list_generated_images(s, 1, 20, "done").total, 0);
}

TEST_F(DaoTest, FailuresReachTheCaller) {
    db::Session s(db_);
    // With its table gone, any statement on models fails, which gives one write and one read that
    // must both throw.
    s.conn().exec("DROP TABLE models");
    EXPECT_THROW(model_dao::create_model(s, "x", "/x"), db::Error);
    EXPECT_THROW(model_dao::list_models(s), db::Error);
    // A failed call must close what it opened before the error leaves it, or the session would
    // stay inside a dead transaction.
    EXPECT_FALSE(s.conn().in_transaction());
}

}  // namespace
