// SIGKILL in the middle of a load, three times over: the studio starts again
// on the same data directory, the database file passes the integrity check
// (as the kill left it, and after the restart), and every record whose
// creation was answered before the kill is still there.
// Run under scripts/with-keyring.sh.
#include <gtest/gtest.h>

#include <iostream>

#include "load_mix.h"

namespace reliability {
namespace {

constexpr int kRounds = 3;
constexpr int kClients = 32;
constexpr auto kLoadBeforeKill = std::chrono::milliseconds(4000);

// A copy of the database as the kill left it (the file and its write-ahead
// log), opened for writing so that SQLite recovers the log as a restart would.
std::unique_ptr<DatabaseFile> copy_as_left(const fs::path& data_dir, const fs::path& into) {
    fs::create_directories(into);
    for (const char* name : {"fitloom.db", "fitloom.db-wal"}) {
        std::error_code ec;
        fs::remove(into / name, ec);
        if (fs::exists(data_dir / name)) fs::copy_file(data_dir / name, into / name);
    }
    fs::remove(into / "fitloom.db-shm");
    return std::make_unique<DatabaseFile>(into / "fitloom.db", true);
}

TEST(Crash, KilledMidLoadLosesNothingThatWasAnswered) {
    FakeServices fakes;
    testing_support::TempDir scratch;
    ServerOptions options = studio_options(fakes);
    auto first = std::make_unique<ServerProcess>(options);
    options.home = first->home();
    configure(*first, fakes, "crash-pictova-key", "crash-openrouter-key");

    Ledger ledger;
    LoadMix mix(fakes, ledger);
    mix.seed_library(first->port());
    std::unique_ptr<ServerProcess> current;  // the restarted server, after the first round
    ServerProcess* server = first.get();
    LoadStats all;

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> down{false};
        std::atomic<bool> stop{false};
        const int port = server->port();
        LoadStats stats;
        std::thread load(
            [&] { stats = mix.run(port, kClients, std::chrono::seconds(60), &stop, &down); });
        std::this_thread::sleep_for(kLoadBeforeKill);
        down = true;
        server->process().kill_hard();
        stop = true;
        load.join();
        all.merge(stats);
        std::cout << "[crash] round " << round << ": killed after " << stats.requests
                  << " requests; " << ledger.count() << " records answered so far, "
                  << stats.lost_after_kill << " requests cut off by the kill\n";
        EXPECT_EQ(stats.unexpected_count, 0) << [&] {
            std::string s;
            for (const auto& u : stats.unexpected) s += "\n  " + u;
            return s;
        }();

        {
            auto left = copy_as_left(first->data_dir(), scratch.path() / std::to_string(round));
            EXPECT_EQ(left->integrity(), "ok");
            auto missing = missing_records(*left, ledger);
            EXPECT_TRUE(missing.empty()) << "as the kill left it: " << describe(missing);
        }

        // Start again on the same data directory.
        current = std::make_unique<ServerProcess>(options);
        server = current.get();
        expect_serving(*server, "the restart");
        DatabaseFile db(server->data_dir() / "fitloom.db");
        EXPECT_EQ(db.integrity(), "ok");
        auto missing = missing_records(db, ledger);
        EXPECT_TRUE(missing.empty()) << "after the restart: " << describe(missing);
        // The records read back through the API too.
        Answer models = answer_of(server->client().Get("/api/models?page_size=1"));
        ASSERT_EQ(models.status, 200) << models;
        EXPECT_GE(models.data()["total"].get<long long>(),
                  static_cast<long long>(ledger.ids("models").size()));
    }
    EXPECT_NE(server->log_text().find("Database schema initialized"), std::string::npos);
    std::cout << "[crash] " << kRounds << " kills, " << all.requests << " requests, "
              << ledger.count() << " answered records checked after each restart\n";
}

}  // namespace
}  // namespace reliability
