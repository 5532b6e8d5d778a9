// Record lists beyond plain paging: pages read from the far end, the kept
// counts, search by substring in any letter case, favourites and order, the
// migration of a database made before these columns, and the per-table
// versions that the answer cache keeps its entries under.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "dao/clothing_dao.h"
#include "dao/composition_preset_dao.h"
#include "dao/generated_image_dao.h"
#include "dao/model_dao.h"
#include "dao/record_query.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace fitloom;
using testing_support::TempDir;

const fs::path kSchema = fs::path(FITLOOM_SOURCE_DIR) / "sql" / "schema.sql";

class ListTest : public ::testing::Test {
  protected:
    void SetUp() override { db::init_db(db_, kSchema); }

    std::int64_t insert(const std::string& sql) {
        db::Connection conn(db_.path());
        conn.exec(sql);
        return conn.last_insert_rowid();
    }
    std::int64_t scalar(const std::string& sql) {
        db::Connection conn(db_.path());
        auto st = conn.prepare(sql);
        return st.step() ? st.int64(0) : -1;
    }
    // The ids a plain COUNT(*) and LIMIT/OFFSET query gives.
    std::vector<std::int64_t> reference(const std::string& where, std::int64_t limit,
                                        std::int64_t offset, bool oldest = false) {
        db::Connection conn(db_.path());
        const char* dir = oldest ? " ASC" : " DESC";
        auto st = conn.prepare("SELECT id FROM generated_images " + where + " ORDER BY created_at" +
                               dir + ", id" + dir + " LIMIT ? OFFSET ?");
        st.bind(1, limit).bind(2, offset);
        std::vector<std::int64_t> ids;
        while (st.step()) ids.push_back(st.int64(0));
        return ids;
    }
    // Every page of the gallery, unfiltered and by status, both ways and in
    // several sizes, against the plain COUNT(*) and LIMIT/OFFSET query.
    void expect_pages_match_plain_query() {
        db::Session s(db_);
        struct Case {
            std::string status;
            std::string where;
        };
        for (const Case& c : {Case{"", ""}, Case{"done", "WHERE status = 'done'"},
                              Case{"failed", "WHERE status = 'failed'"}, Case{"none", "WHERE 0"}}) {
            SCOPED_TRACE(c.status);
            const std::int64_t total = scalar("SELECT COUNT(*) FROM generated_images " + c.where);
            for (bool oldest : {false, true}) {
                for (std::int64_t size : {10, 7, 1, 100}) {
                    for (std::int64_t page = 0; page <= total / size + 2; ++page) {
                        dao::ListFilter f{.status = c.status, .oldest = oldest};
                        auto got = generated_image_dao::list_generated_images(s, f, page, size);
                        EXPECT_EQ(got.total, total);
                        EXPECT_EQ(ids_of(got),
                                  reference(c.where, size,
                                            std::max<std::int64_t>(page - 1, 0) * size, oldest))
                            << "page " << page << " size " << size << " oldest " << oldest;
                    }
                }
            }
            // No items for size 0; every item from the offset on for a negative size.
            auto none = generated_image_dao::list_generated_images(s, {.status = c.status}, 1, 0);
            EXPECT_TRUE(none.items.empty());
            EXPECT_EQ(none.total, total);
            for (std::int64_t page : {2, 9}) {
                auto rest =
                    generated_image_dao::list_generated_images(s, {.status = c.status}, page, -1);
                EXPECT_EQ(ids_of(rest), reference(c.where, -1, 0)) << "page " << page;
            }
        }
    }
    // The kept counts per month and per day agree with counting.
    void expect_kept_counts_by_time() {
        for (auto [counts, column, length] :
             {std::tuple{"list_months", "month", "7"}, std::tuple{"list_days", "day", "10"}}) {
            SCOPED_TRACE(counts);
            EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM (SELECT CASE typeof(created_at) "
                                         "WHEN 'text' THEN substr(created_at, 1, ") +
                             length +
                             ") ELSE '' END AS m, status, COUNT(*) AS n FROM generated_images "
                             "GROUP BY 1, 2 EXCEPT SELECT " +
                             column + ", status, n FROM " + counts +
                             " WHERE list = 'generated_images' AND n > 0)"),
                      0);
            EXPECT_EQ(scalar(std::string("SELECT SUM(n) FROM ") + counts +
                             " WHERE list = 'generated_images'"),
                      scalar("SELECT COUNT(*) FROM generated_images"));
        }
    }
    template <class T>
    static std::vector<std::int64_t> ids_of(const dao::Page<T>& page) {
        std::vector<std::int64_t> ids;
        for (const auto& r : page.items) ids.push_back(r->id);
        return ids;
    }
    std::int64_t model(const std::string& name, const std::string& prompt = "",
                       const std::string& created = "2025-01-01 00:00:00.000000") {
        return insert(
            "INSERT INTO models (name, image_url, source, prompt, status, created_at) "
            "VALUES ('" +
            name + "', '', 'upload', " + (prompt.empty() ? "NULL" : "'" + prompt + "'") +
            ", 'ready', '" + created + "')");
    }

    TempDir dir_;
    db::Database db_{(dir_.path() / "fitloom.db").string()};
};

// 57 try-ons, many sharing a creation time, in three states; some deleted
// and some moved to another state after they were counted.
TEST_F(ListTest, EveryPageAndTotalMatchThePlainQuery) {
    const char* states[] = {"done", "pending", "failed"};
    for (int i = 0; i < 60; ++i) {
        insert(
            "INSERT INTO generated_images (flux_task_id, status, prompt, created_at, "
            "updated_at) VALUES ('t" +
            std::to_string(i) + "', '" + states[i % 3] + "', 'p', '2025-01-01 00:00:0" +
            std::to_string(i % 7) + ".000000', 'x')");
    }
    insert("DELETE FROM generated_images WHERE id IN (3, 10, 44)");
    insert("UPDATE generated_images SET status = 'done' WHERE id IN (2, 5, 8)");

    expect_pages_match_plain_query();
    // The kept counts agree with counting.
    EXPECT_EQ(scalar("SELECT SUM(n) FROM list_counts WHERE list = 'generated_images'"),
              scalar("SELECT COUNT(*) FROM generated_images"));
    EXPECT_EQ(scalar("SELECT n FROM list_counts WHERE list = 'generated_images' AND "
                     "status = 'done'"),
              scalar("SELECT COUNT(*) FROM generated_images WHERE status = 'done'"));
}

// Try-ons over many months, some months empty or emptied, a few created_at
// values of other shapes (a bare date, a month, ISO with "T", a number); then
// rows moved to another month and state, and some deleted. Pages far down
// start at their month from the kept counts per month.
TEST_F(ListTest, PagesAcrossMonthsMatchThePlainQuery) {
    const char* states[] = {"done", "pending", "failed", "done"};
    const std::vector<std::string> odd = {"2024-03-05", "2024-07", "2024-09-01T10:00:00.5",
                                          "2025-02-28 23:59:59"};
    for (int i = 0; i < 90; ++i) {
        char when[40];
        // Months 2023-01 .. 2025-12, skipping every fifth; several rows per second.
        const int month = (i * 7) % 36;
        if (month % 5 == 4) continue;
        std::snprintf(when, sizeof when, "%04d-%02d-%02d 12:00:0%d.000000", 2023 + month / 12,
                      month % 12 + 1, 1 + i % 28, i % 3);
        const std::string created =
            i % 11 == 0 ? odd[static_cast<std::size_t>(i / 11) % odd.size()] : when;
        insert(
            "INSERT INTO generated_images (flux_task_id, status, prompt, created_at, updated_at) "
            "VALUES ('t" +
            std::to_string(i) + "', '" + states[i % 4] + "', 'p', '" + created + "', 'x')");
    }
    insert(
        "INSERT INTO generated_images (flux_task_id, status, prompt, created_at, updated_at) "
        "VALUES ('n', 'done', 'p', 20240101, 'x')");
    insert("DELETE FROM generated_images WHERE id IN (4, 17, 30, 31)");
    insert("UPDATE generated_images SET status = 'failed' WHERE id IN (2, 6, 9)");
    insert("UPDATE generated_images SET created_at = '2026-01-15 08:00:00.000000' WHERE id = 12");
    insert(
        "UPDATE generated_images SET created_at = '2022-12-31 23:00:00.000000', status = 'done' "
        "WHERE id = 20");
    expect_pages_match_plain_query();

    expect_kept_counts_by_time();
}

// Many try-ons in a few months, on days of their own and on shared days,
// with the other shapes inside those months (a bare month, a bare date, ISO
// with "T", a slash after the month); then rows moved to another day and state, and a day emptied.
// Pages far down start at their day from the kept counts per day.
TEST_F(ListTest, PagesAcrossDaysMatchThePlainQuery) {
    const char* states[] = {"done", "pending", "failed", "done", "done"};
    for (int i = 0; i < 160; ++i) {
        char when[40];
        // Days 1..23 of 2025-01 and 2025-03 (none in 2025-02), more rows on some.
        const int day = 1 + (i * i) % 23;
        std::snprintf(when, sizeof when, "2025-%02d-%02d %02d:00:00.%06d", i % 3 == 2 ? 3 : 1, day,
                      i % 24, i);
        std::string created = when;
        if (i % 17 == 0) created = "2025-03";
        if (i % 19 == 0) created = "2025-01-09";
        if (i % 23 == 0) created = "2025-03-04T06:00:00";
        if (i % 29 == 0) created = "2025-01/15 10:00";  // sorts after every "2025-01-.."
        insert(
            "INSERT INTO generated_images (flux_task_id, status, prompt, created_at, updated_at) "
            "VALUES ('d" +
            std::to_string(i) + "', '" + states[i % 5] + "', 'p', '" + created + "', 'x')");
    }
    insert(
        "UPDATE generated_images SET created_at = '2025-01-02 00:00:00.000000', status = "
        "'failed' WHERE id IN (5, 50, 77)");
    insert("UPDATE generated_images SET created_at = '2025-03-23 23:00:00' WHERE id = 8");
    insert("DELETE FROM generated_images WHERE created_at LIKE '2025-01-05%'");
    expect_pages_match_plain_query();
    expect_kept_counts_by_time();
}

TEST_F(ListTest, SearchIsASubstringInAnyLetterCaseWithWildcardsLiteral) {
    const auto emilie = model("Émilie Noël", "tall woman, red hair");
    const auto percent = model("100% cotton_look");
    const auto plain = model("Anna", "ÉTÉ campaign");
    const auto ascii = model("ANNA-marie");
    struct Case {
        std::string q;
        std::vector<std::int64_t> ids;  // newest (highest id, same time) first
    };
    const std::vector<Case> cases = {
        {"émilie", {emilie}},
        {"ÉMILIE NOËL", {emilie}},
        {"noël", {emilie}},
        {"RED HAIR", {emilie}},
        {"été", {plain}},
        {"anna", {ascii, plain}},
        {"an", {ascii, plain, emilie}},
        {"É", {plain, emilie}},
        {"%", {percent}},
        {"0% c", {percent}},
        {"_", {percent}},
        {"n_l", {percent}},
        {"%%", {}},
        {"a_n", {}},
        {"\"", {}},
        {"zzz", {}},
        {"ë", {emilie}},
    };
    db::Session s(db_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        auto page = model_dao::list_models(s, {.q = c.q}, 1, 20);
        EXPECT_EQ(ids_of(page), c.ids);
        EXPECT_EQ(page.total, static_cast<std::int64_t>(c.ids.size()));
    }
    // A rename is found at once: the search table follows the row.
    auto m = model_dao::get_model_by_id(s, ascii);
    m->name = "Zoë";
    model_dao::save_model(s, *m);
    EXPECT_EQ(ids_of(model_dao::list_models(s, {.q = "ZOË"}, 1, 20)),
              std::vector<std::int64_t>{ascii});
    EXPECT_EQ(ids_of(model_dao::list_models(s, {.q = "marie"}, 1, 20)),
              std::vector<std::int64_t>{});
    model_dao::delete_model(s, emilie);
    EXPECT_TRUE(model_dao::list_models(s, {.q = "émilie"}, 1, 20).items.empty());
}

TEST_F(ListTest, GalleryFiltersBySearchRecordAndFavourite) {
    const auto anna = model("Anna");
    const auto ben = model("Ben");
    const auto dress = insert(
        "INSERT INTO clothing (name, image_url, source, status, created_at) VALUES "
        "('Red Dress', '', 'upload', 'ready', '2025-01-01 00:00:00.000000')");
    auto tryon = [&](std::int64_t m, std::int64_t c, const std::string& composition, int second) {
        return insert(
            "INSERT INTO generated_images (model_id, clothing_id, flux_task_id, status, "
            "prompt, composition_prompt, created_at, updated_at) VALUES (" +
            std::to_string(m) + ", " + std::to_string(c) + ", 't', 'done', 'p', " +
            (composition.empty() ? "NULL" : "'" + composition + "'") + ", '2025-01-01 00:00:0" +
            std::to_string(second) + ".000000', 'x')");
    };
    const auto g1 = tryon(anna, dress, "", 1);
    const auto g2 = tryon(ben, 999, "Sunlit STREET", 2);
    const auto g3 = tryon(ben, dress, "", 3);
    db::Session s(db_);
    ASSERT_TRUE(generated_image_dao::set_favorite(s, g2, true));
    struct Case {
        const char* what;
        dao::ListFilter filter;
        std::vector<std::int64_t> ids;
    };
    const std::vector<Case> cases = {
        {"model name", {.q = "ANNA"}, {g1}},
        {"garment name", {.q = "red dr"}, {g3, g1}},
        {"composition prompt", {.q = "street"}, {g2}},
        {"short text", {.q = "be"}, {g3, g2}},
        {"model", {.model_id = ben}, {g3, g2}},
        {"garment", {.clothing_id = dress}, {g3, g1}},
        {"model and garment", {.model_id = ben, .clothing_id = dress}, {g3}},
        {"favourites", {.favorite = true}, {g2}},
        {"not favourites, oldest first", {.favorite = false, .oldest = true}, {g1, g3}},
        {"search and status", {.status = "failed", .q = "ben"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = generated_image_dao::list_generated_images(s, c.filter, 1, 20);
        EXPECT_EQ(ids_of(page), c.ids);
        EXPECT_EQ(page.total, static_cast<std::int64_t>(c.ids.size()));
    }
}

// Searches that find many try-ons (walked in the gallery's order) and few
// (looked up and sorted) give the pages and totals of the plain query, alone
// and with a status, newest and oldest first.
TEST_F(ListTest, GallerySearchesOfManyAndFewMatchesPageAsThePlainQuery) {
    const auto common = model("Common Model");
    const auto rare = model("Rare Zed");
    const auto other = model("Other");
    const auto coat = insert(
        "INSERT INTO clothing (name, image_url, source, status, created_at) VALUES "
        "('Blue Coat', '', 'upload', 'ready', '2025-01-01 00:00:00.000000')");
    // 3000 try-ons on 40 days, ten at each time; a composition on 3 of 4.
    insert(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
        "INSERT INTO generated_images (model_id, clothing_id, flux_task_id, status, prompt, "
        "composition_prompt, created_at, updated_at) SELECT CASE WHEN i % 500 = 7 THEN " +
        std::to_string(rare) + " WHEN i % 3 = 0 THEN " + std::to_string(common) + " ELSE " +
        std::to_string(other) + " END, CASE WHEN i % 7 = 0 THEN " + std::to_string(coat) +
        " END, 't' || i, CASE WHEN i % 5 = 0 THEN 'failed' ELSE 'done' END, 'p', CASE WHEN "
        "i % 4 != 0 THEN 'Sunset glow, take ' || i END, printf('2025-02-%02d %02d:00:00', "
        "1 + i / 100 % 28, i / 10 % 24), 'x' FROM n");
    db::Session s(db_);
    struct Case {
        std::string q, status;
        std::string like;  // the same search as a plain condition
    };
    const auto named = [](const char* table, const char* pattern) {
        return std::string("SELECT id FROM ") + table + " WHERE name LIKE '" + pattern + "'";
    };
    const std::vector<Case> cases = {
        {"sunset", "", "composition_prompt LIKE '%sunset%'"},
        {"SUNSET GLOW", "failed", "composition_prompt LIKE '%sunset glow%'"},
        {"model", "", "model_id IN (" + named("models", "%model%") + ")"},
        {"rare zed", "", "model_id IN (" + named("models", "%rare zed%") + ")"},
        {"blue c", "done", "clothing_id IN (" + named("clothing", "%blue c%") + ")"},
        {"take 12", "", "composition_prompt LIKE '%take 12%'"},
        {"o", "",
         "model_id IN (" + named("models", "%o%") + ") OR clothing_id IN (" +
             named("clothing", "%o%") + ") OR composition_prompt LIKE '%o%'"},
        {"12", "failed", "composition_prompt LIKE '%12%'"},
        {"Ed", "", "model_id IN (" + named("models", "%ed%") + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q + " " + c.status);
        const std::string where =
            "WHERE (" + c.like + ")" + (c.status.empty() ? "" : " AND status = '" + c.status + "'");
        const std::int64_t total = scalar("SELECT COUNT(*) FROM generated_images " + where);
        ASSERT_GT(total, 0);
        for (bool oldest : {false, true}) {
            for (std::int64_t size : {100, 7}) {
                const std::int64_t last = (total + size - 1) / size;
                for (std::int64_t page :
                     {std::int64_t{1}, std::int64_t{2}, last / 2, last, last + 1}) {
                    if (page < 1) continue;
                    dao::ListFilter f{.status = c.status, .q = c.q, .oldest = oldest};
                    auto got = generated_image_dao::list_generated_images(s, f, page, size);
                    EXPECT_EQ(got.total, total);
                    EXPECT_EQ(ids_of(got), reference(where, size, (page - 1) * size, oldest))
                        << "page " << page << " size " << size << " oldest " << oldest;
                }
            }
        }
    }
    // Both ways are taken: some searches find more rows than are sorted.
    EXPECT_GT(scalar("SELECT COUNT(*) FROM generated_images WHERE composition_prompt LIKE "
                     "'%sunset%'"),
              dao::detail::kFewMatches);
}

// A database made by an earlier version: no favorite or source_image_id
// columns, no kept counts, no search tables. The start adds them, keeps
// every row, and the counts and searches cover the old rows.
TEST_F(ListTest, AnOldDatabaseGainsTheNewColumnsAndKeepsItsRows) {
    TempDir old_dir;
    const std::string path = (old_dir.path() / "fitloom.db").string();
    {
        db::Connection conn(path);
        conn.exec(
            "CREATE TABLE models (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
            "image_url TEXT NOT NULL, source TEXT NOT NULL, prompt TEXT, flux_task_id TEXT, "
            "status TEXT NOT NULL, created_at DATETIME NOT NULL)");
        conn.exec(
            "CREATE TABLE generated_images (id INTEGER PRIMARY KEY AUTOINCREMENT, model_id "
            "INTEGER, clothing_id INTEGER, result_url TEXT, flux_task_id TEXT NOT NULL, status "
            "TEXT NOT NULL, prompt TEXT NOT NULL, style_options TEXT, composition_prompt TEXT, "
            "error_message TEXT, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL)");
        conn.exec(
            "INSERT INTO models (name, image_url, source, status, created_at) VALUES "
            "('Old Ánna', '/uploads/models/a.jpg', 'upload', 'ready', '2024-01-01 "
            "00:00:00.000001'),"
            "('Old Ben', '', 'generated', 'failed', '2024-01-02 00:00:00.000001')");
        conn.exec(
            "INSERT INTO generated_images (model_id, flux_task_id, status, prompt, "
            "composition_prompt, created_at, updated_at) VALUES (1, 't1', 'done', 'p', 'Beach "
            "walk', '2024-01-03 00:00:00.000001', '2024-01-03 00:00:00.000001')");
    }
    db::Database old(path);
    db::init_db(old, kSchema);
    db::init_db(old, kSchema);  // a second start changes nothing

    db::Session s(old);
    auto all = model_dao::list_models(s, {}, 1, 20);
    ASSERT_EQ(all.total, 2);
    EXPECT_EQ(all.items[0]->name, "Old Ben");
    EXPECT_EQ(all.items[1]->image_url, "/uploads/models/a.jpg");
    for (const auto& m : all.items) {
        EXPECT_FALSE(m->favorite);
        EXPECT_FALSE(m->source_image_id);
        EXPECT_FALSE(m->seed);
    }
    EXPECT_EQ(model_dao::list_models(s, {.status = "failed"}, 1, 20).total, 1);
    // The rows it had are counted by month and day too: the second page starts there.
    EXPECT_EQ(ids_of(model_dao::list_models(s, {}, 2, 1)),
              std::vector<std::int64_t>{all.items[1]->id});
    EXPECT_EQ(ids_of(model_dao::list_models(s, {.oldest = true}, 2, 1)),
              std::vector<std::int64_t>{all.items[0]->id});
    EXPECT_EQ(model_dao::list_models(s, {}, 3, 1).items.size(), 0u);
    EXPECT_EQ(ids_of(model_dao::list_models(s, {.q = "ÁNNA"}, 1, 20)),
              std::vector<std::int64_t>{1});
    auto gallery = generated_image_dao::list_generated_images(s, {.q = "beach"}, 1, 20);
    ASSERT_EQ(gallery.total, 1);
    EXPECT_EQ(gallery.items[0]->composition_prompt, "Beach walk");
    EXPECT_FALSE(gallery.items[0]->favorite);

    // New rows are counted from here on.
    model_dao::create_model(s, "New", "/x");
    EXPECT_EQ(model_dao::list_models(s, {}, 1, 20).total, 3);
    ASSERT_TRUE(model_dao::set_favorite(s, 1, true));
    EXPECT_EQ(ids_of(model_dao::list_models(s, {.favorite = true}, 1, 20)),
              std::vector<std::int64_t>{1});
}

TEST_F(ListTest, TableVersionsMoveOnlyWithTheirOwnTables) {
    auto models = [&] { return db_.tables_version({"models"}); };
    auto gallery = [&] { return db_.tables_version({"generated_images", "models", "clothing"}); };
    auto m0 = models();
    auto g0 = gallery();
    EXPECT_EQ(models(), m0);

    insert(
        "INSERT INTO generated_images (flux_task_id, status, prompt, created_at, updated_at) "
        "VALUES ('t', 'pending', 'p', 'x', 'x')");
    insert("INSERT INTO settings (key, value) VALUES ('locale', 'en')");
    EXPECT_EQ(models(), m0);  // a try-on or a setting leaves the model lists kept
    auto g1 = gallery();
    EXPECT_GT(g1, g0);

    model("Anna");
    EXPECT_GT(models(), m0);  // a model moves both: the gallery shows models
    EXPECT_GT(gallery(), g1);
}

}  // namespace
