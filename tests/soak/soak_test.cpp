// The studio under load: 32 clients for at least 30 seconds mixing uploads,
// listings, gallery pages, polls, settings saves and try-on submissions
// against the fakes. Afterwards: no unexpected 5xx, no "database is locked",
// a sound database file, and every record whose creation was answered is
// there. FITLOOM_SOAK_SECONDS and FITLOOM_SOAK_CLIENTS change the run.
// Run under scripts/with-keyring.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "load_mix.h"

namespace reliability {
namespace {

int from_env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

TEST(Soak, ManyClientsMixedRequests) {
    const int seconds = std::max(30, from_env("FITLOOM_SOAK_SECONDS", 32));
    const int clients = std::max(32, from_env("FITLOOM_SOAK_CLIENTS", 32));

    FakeServices fakes;
    ServerProcess server(studio_options(fakes));
    configure(server, fakes, "soak-pictova-key", "soak-openrouter-key");
    Ledger ledger;
    LoadMix mix(fakes, ledger);
    mix.seed_library(server.port());

    LoadStats stats = mix.run(server.port(), clients, std::chrono::seconds(seconds));
    std::cout << "[soak] " << clients << " clients: " << stats.summary() << "\n";
    std::cout << "[soak] " << ledger.count() << " records whose creation was answered\n";

    EXPECT_GE(stats.seconds, 30.0);
    EXPECT_EQ(stats.unexpected_count, 0) << [&] {
        std::string s;
        for (const auto& u : stats.unexpected) s += "\n  " + u;
        return s;
    }();
    // Every kind of request was really exercised, most of them successfully.
    for (const char* op : {"upload model", "upload clothing", "try-on submit", "try-on poll",
                           "gallery page", "settings save", "list models", "poll model"}) {
        const auto& statuses = stats.by_operation[op];
        long long ok = 0;
        for (int s : {200, 201}) ok += statuses.count(s) ? statuses.at(s) : 0;
        EXPECT_GT(ok, 0) << op;
    }
    EXPECT_GT(stats.requests, 1000);

    const std::string log = server.log_text();
    EXPECT_EQ(log.find("database is locked"), std::string::npos);
    EXPECT_EQ(log.find("SQLITE_BUSY"), std::string::npos);
    EXPECT_EQ(count_of(log, "Unhandled exception"), 0u);

    // The file while the server holds it, then after a clean stop.
    {
        DatabaseFile db(server.data_dir() / "fitloom.db");
        EXPECT_EQ(db.integrity(), "ok");
        auto missing = missing_records(db, ledger);
        EXPECT_TRUE(missing.empty()) << describe(missing);
    }
    server.stop();
    DatabaseFile db(server.data_dir() / "fitloom.db");
    EXPECT_EQ(db.integrity(), "ok");
    auto missing = missing_records(db, ledger);
    EXPECT_TRUE(missing.empty()) << describe(missing);
    // Every stored model and garment names a picture that is there.
    for (const char* table : {"models", "clothing"}) {
        for (const auto& row : db.rows(std::string("SELECT image_url FROM ") + table +
                                       " WHERE image_url LIKE '/uploads/%'")) {
            EXPECT_TRUE(fs::is_regular_file(server.uploads_dir() / row[0].substr(9))) << row[0];
        }
    }
    std::cout << "[soak] checked " << ledger.count() << " records: all present, integrity ok\n";
}

// Many clients connecting in the same instant (the first moment of any load,
// a page opening its connections): every one is answered, none waits for the
// system to retry its connection.
TEST(Soak, BurstOfNewConnections) {
    FakeServices fakes;
    ServerProcess server(studio_options(fakes));
    constexpr int kClients = 128;
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> waiting{kClients};
        std::vector<Answer> answers(kClients);
        std::vector<double> seconds(kClients);
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i) {
            threads.emplace_back([&, i] {
                httplib::Client c("127.0.0.1", server.port());
                c.set_read_timeout(10, 0);
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                auto start = Clock::now();
                answers[i] = answer_of(c.Post("/api/composition/presets",
                                              json{{"name", "burst " + std::to_string(i)}}.dump(),
                                              "application/json"));
                seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
            });
        }
        for (auto& t : threads) t.join();
        int lost = 0, slow = 0;
        for (int i = 0; i < kClients; ++i) {
            if (answers[i].status != 200) ++lost;
            if (seconds[i] > 0.9) ++slow;
        }
        EXPECT_EQ(lost, 0) << "round " << round;
        EXPECT_EQ(slow, 0) << "round " << round << ": answers held back by a full accept queue";
    }
    Answer presets = answer_of(server.client().Get("/api/composition/presets?page_size=1"));
    EXPECT_EQ(presets.data()["total"], 5 * kClients);
}

}  // namespace
}  // namespace reliability
