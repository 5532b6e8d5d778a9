// Seeds a data directory for the read benchmarks: 10000 models, 10000
// garments and 50000 try-on records, with the studio's own schema.
//
//   seed_db DATA_DIR SCHEMA_SQL [MODELS GARMENTS TRYONS]
//
// DATA_DIR is what the studio uses as ~/.fitloom; the database file
// DATA_DIR/fitloom.db must not exist yet. The contents are deterministic
// (a fixed random seed): uploaded and generated records with real prompts,
// try-on records in every state, about 1 in 100 naming a deleted model or
// garment. Prints the task id of one finished try-on record on standard output
// as "finished_task_id=<id>".
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "models/base.h"
#include "utils/prompt_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace fitloom;
using Json = nlohmann::ordered_json;

// Fills a fresh SQLite database with a repeatable set of rows. main creates the file, applies the
// schema, then drives one Seeder inside a single transaction: models first, garments next, try-on
// records last. The Seeder draws its choices from one shared random engine and its timestamps from
// one shared clock, so the same counts and preset tables give the same rows, while an added,
// dropped or moved draw changes the values after it. The try-on step must get the same counts as
// the two library calls, since it works out ids from them.
class Seeder {
  public:
    explicit Seeder(db::Connection& conn) : conn_(conn), rng_(20240601) {}

    // Uses one draw per character and keeps its low four bits, an index from 0 to 15.
    std::string hex32() {
        static const char* digits = "0123456789abcdef";
        std::string out(32, '0');
        for (auto& c : out) c = digits[rng_() & 15];
        return out;
    }

    // Cuts 32 hex digits into the 8-4-4-4-12 groups of a UUID. The digit at index 12 is dropped
    // and a fixed 4, the version digit, takes its place.
    std::string task_id() {
        std::string h = hex32();
        return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-" +
               h.substr(16, 4) + "-" + h.substr(20, 12);
    }

    // Gives 0 to n - 1, so n must be above zero. The C++ standard fixes the output of mt19937_64,
    // and a plain remainder keeps the result equal on every standard library, which
    // uniform_int_distribution would not.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
    // pick(100) gives 0 to 99, so chance(3) holds for 0, 1 and 2.
    bool chance(int percent) { return pick(100) < percent; }

    // Stored timestamps, one record every few minutes from the start of 2024,
    // always with six digits of microseconds.
    std::string next_timestamp() {
        // Steps 30 to 629 seconds, so times strictly rise across all three tables and try-on
        // records come after every model and garment. At about 330 seconds a step, the default
        // 70000 rows span some 267 days.
        seconds_ += 30 + pick(600);
        std::time_t t = seconds_;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, pick(1000000));
        return buf;
    }

    // A selection of one option in some of the table's categories.
    Json selection(prompt_builder::PresetTable table, int percent) {
        Json out = Json::object();
        std::string category;
        std::vector<std::string_view> labels;
        // Closes one category: with the given chance, files one of its labels under the current
        // name. The empty check comes first, so the call before the first category uses up no
        // draw.
        auto flush = [&] {
            if (!labels.empty() && chance(percent))
                out[category] = std::string(labels[pick(static_cast<int>(labels.size()))]);
            labels.clear();
        };
        for (const auto& entry : table) {
            // A change of name ends a category, so the table must keep the rows of one category
            // together. flush has to run before the name is replaced, or the labels would be filed
            // under the next category.
            if (entry.category != category) {
                flush();
                category = std::string(entry.category);
            }
            labels.push_back(entry.label);
        }
        // No change of name follows the last category, so it is closed here.
        flush();
        return out;
    }

    // Inserts count rows through one prepared statement. The table name is joined into the SQL
    // because a placeholder cannot stand for an identifier. With seed set, the extra column gets a
    // literal NULL, so both forms keep the same seven placeholders.
    void library(const std::string& table, const std::string& subfolder, int count, bool seed) {
        auto st = conn_.prepare("INSERT INTO " + table +
                                " (name, image_url, source, prompt, flux_task_id, status, "
                                "created_at" +
                                (seed ? ", seed" : "") + ") VALUES (?, ?, ?, ?, ?, ?, ?" +
                                (seed ? ", NULL" : "") + ")");
        static const char* names[] = {"Anna",  "Ben",  "Chloe", "Dev",   "Emma", "Felix",
                                      "Grace", "Hiro", "Ines",  "Jonas", "Kara", "Liam"};
        for (int i = 1; i <= count; ++i) {
            bool generated = chance(30);
            st.reset();
            if (generated) {
                std::string prompt = table == "models"
                                         ? prompt_builder::build_model_prompt(
                                               selection(prompt_builder::MODEL_PRESETS, 80))
                                         : "product photo of clothing item, a elegant dress, "
                                           "casual everyday style, floral print pattern, "
                                           "smooth silk, flat lay photography, white "
                                           "background, sharp focus, commercial product shot";
                // Applies to generated rows only: 3% of 30% is about 90 failed rows in 10000.
                bool failed = chance(3);
                st.bind(1, std::string(table == "models" ? "Model #" : "Clothing #") +
                               std::to_string(i));
                st.bind(2,
                        failed ? std::string() : "/uploads/" + subfolder + "/" + hex32() + ".jpg");
                st.bind(3, "generated").bind(4, prompt).bind(5, task_id());
                st.bind(6, failed ? "failed" : "ready");
            } else {
                st.bind(1, std::string(names[pick(12)]) + " " + std::to_string(i) + ".jpg");
                st.bind(2, "/uploads/" + subfolder + "/" + hex32() + ".jpg");
                st.bind(3, "upload").bind_null(4).bind_null(5).bind(6, "ready");
            }
            st.bind(7, next_timestamp());
            st.run();
        }
    }

    std::string tryons(int count, int models, int garments) {
        auto st = conn_.prepare(
            "INSERT INTO generated_images (model_id, clothing_id, result_url, flux_task_id, "
            "status, prompt, style_options, composition_prompt, error_message, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        static const char* compositions[] = {
            "Standing on a sunlit city street, relaxed smile, soft golden-hour light from the "
            "left, 85mm portrait lens at eye level, weight on one leg with hands in pockets",
            "Minimal white studio, neutral expression, large softbox overhead, full-length "
            "shot with a 50mm lens, walking towards the camera",
        };
        std::string finished;
        for (int i = 1; i <= count; ++i) {
            // About 1 in 100 records names a model or garment that was deleted.
            std::int64_t model_id = chance(1) ? models + 1 + pick(1000) : 1 + pick(models);
            std::int64_t clothing_id = chance(1) ? garments + 1 + pick(1000) : 1 + pick(garments);
            Json style = selection(prompt_builder::STYLE_PRESETS, 60);
            std::optional<std::string> composition;
            if (chance(30)) composition = compositions[pick(2)];
            // Built from the same style and composition that are stored below, so the three
            // columns of a row agree.
            std::string prompt = prompt_builder::build_tryon_prompt(style, composition);
            int roll = pick(100);
            // Rolls 0-89 are done, 90-94 failed, 95-97 pending and 98-99 generating: about 45000,
            // 2500, 1500 and 1000 of 50000 records.
            std::string status = roll < 90   ? "done"
                                 : roll < 95 ? "failed"
                                 : roll < 98 ? "pending"
                                             : "generating";
            std::string task = task_id();
            std::string created = next_timestamp();
            st.reset();
            st.bind(1, model_id).bind(2, clothing_id);
            // Both branches bind the slot, here and for the error message, so a reused statement
            // cannot carry a value over from the previous row.
            if (status == "done")
                st.bind(3, "/uploads/generated/" + hex32() + ".jpg");
            else
                st.bind_null(3);
            st.bind(4, task).bind(5, status).bind(6, prompt).bind(7, style.dump());
            st.bind(8, composition);
            if (status == "failed")
                st.bind(9, "Task failed: content moderation");
            else
                st.bind_null(9);
            st.bind(10, created).bind(11, created);
            st.run();
            // Keeps the first finished record, then swaps it for the one halfway (25000 of 50000)
            // if that is finished too. The result stays empty when no record is done.
            if (status == "done" && (finished.empty() || i == count / 2)) finished = task;
        }
        return finished;
    }

  private:
    db::Connection& conn_;
    std::mt19937_64 rng_;
    std::int64_t seconds_ = 1704067200;  // 2024-01-01 00:00:00 UTC
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 6) {
        std::cerr << "usage: seed_db DATA_DIR SCHEMA_SQL [MODELS GARMENTS TRYONS]\n";
        return 2;
    }
    fs::path data_dir = argv[1];
    fs::path schema = argv[2];
    int models = argc == 6 ? std::stoi(argv[3]) : 10000;
    int garments = argc == 6 ? std::stoi(argv[4]) : 10000;
    int tryons = argc == 6 ? std::stoi(argv[5]) : 50000;
    try {
        fs::create_directories(data_dir);
        fs::path file = data_dir / "fitloom.db";
        // Tested before the path is opened, so rows are not added to an earlier database, whose
        // ids would upset the ranges used by tryons.
        if (fs::exists(file)) {
            std::cerr << "seed_db: " << file << " exists already\n";
            return 1;
        }
        db::Database database(file.string());
        // The tables must exist before the Seeder prepares its INSERT statements, as SQLite
        // resolves table names at that point.
        db::init_db(database, schema);
        db::Connection conn(file.string());
        Seeder seeder(conn);
        // Without an explicit transaction SQLite would commit each INSERT by itself, which is far
        // slower over 70000 rows. If anything throws before COMMIT, none of the rows are kept.
        conn.exec("BEGIN");
        seeder.library("models", "models", models, true);
        seeder.library("clothing", "clothing", garments, false);
        std::string finished = seeder.tryons(tryons, models, garments);
        conn.exec("COMMIT");
        // Moves the write-ahead log into the main file and cuts the log to zero length. It has to
        // follow COMMIT, because a checkpoint cannot run inside the open write transaction.
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        std::cout << "finished_task_id=" << finished << "\n";
    } catch (const std::exception& e) {
        std::cerr << "seed_db: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
