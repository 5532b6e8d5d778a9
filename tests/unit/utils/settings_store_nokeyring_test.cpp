// The settings store when the credential store cannot be reached: saving an
// API key fails and never falls back to the settings table, reading gives the
// empty text, and neither the error nor the log carries the key's value.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "models/base.h"
#include "platform/logging.h"
#include "platform/secret_store.h"
#include "test_support.h"
#include "utils/settings_store.h"

namespace {

namespace fs = std::filesystem;
using namespace fitloom;
using testing_support::TempDir;

constexpr const char* kSecret = "sk-do-not-leak-4711";

void point_bus_at(const std::string& address) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("DISPLAY");
}

class NoCredentialStore : public ::testing::Test {
  protected:
    void SetUp() override {
        point_bus_at("unix:path=/nonexistent/fitloom-no-bus");
        logging::setup(dir_.path() / "test.log", spdlog::level::info);
        db::init_db(db_, fs::path(FITLOOM_SOURCE_DIR) / "sql" / "schema.sql");
    }

    std::int64_t row_count() {
        db::Connection conn(db_.path());
        auto st = conn.prepare("SELECT COUNT(*) FROM settings");
        st.step();
        return st.int64(0);
    }

    std::string log_text() { return testing_support::read_file(dir_.path() / "test.log"); }

    TempDir dir_;
    db::Database db_{(dir_.path() / "fitloom.db").string()};
};

TEST_F(NoCredentialStore, SavingASecretFailsAndWritesNothing) {
    db::Session s(db_);
    nlohmann::ordered_json data = {{"locale", "de"}, {"pictova_api_key", kSecret}};
    try {
        settings_store::set_settings(s, data);
        ADD_FAILURE() << "no error";
    } catch (const secret_store::SecretStoreError& e) {
        std::string what = e.what();
        EXPECT_EQ(what.find(kSecret), std::string::npos) << what;
        EXPECT_NE(what.find("pictova_api_key"), std::string::npos) << what;
    }
    EXPECT_EQ(row_count(), 0);  // neither the key nor the ordinary value
    auto log = log_text();
    EXPECT_NE(log.find("[ERROR] [utils.settings_store] The credential store is unavailable: "
                       "pictova_api_key was not saved"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;

    // Ordinary settings alone still save.
    settings_store::set_settings(s, {{"locale", "de"}});
    EXPECT_EQ(row_count(), 1);
}

TEST_F(NoCredentialStore, ReadingGivesTheEmptyTextWithAWarning) {
    {
        db::Connection conn(db_.path());
        conn.exec("INSERT INTO settings (key, value) VALUES ('openrouter_model', 'vision-1')");
    }
    db::Session s(db_);
    EXPECT_EQ(settings_store::get_setting(s, "openrouter_model"), "vision-1");
    EXPECT_EQ(settings_store::get_setting(s, "pictova_api_key"), "");
    auto all = settings_store::get_all_settings(s);
    EXPECT_EQ(all["openrouter_model"], "vision-1");  // filled before the failure
    EXPECT_EQ(all["pictova_api_key"], "");
    auto log = log_text();
    EXPECT_NE(log.find("[WARNING] [utils.settings_store] settings_store.get_setting error: "
                       "credential store: cannot read pictova_api_key"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("settings_store.get_all_settings error: credential store"),
              std::string::npos)
        << log;
}

// A bus that accepts the connection and never answers, like a keyring that
// waits for a password: the call gives up after its time-out.
TEST(SilentCredentialStore, CallsGiveUpInTime) {
    TempDir dir;
    std::string path = (dir.path() / "bus").string();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 8), 0);  // connections wait in the backlog, unanswered
    point_bus_at("unix:path=" + path);

    auto start = std::chrono::steady_clock::now();
    try {
        secret_store::store_secret("pictova_api_key", kSecret);
        ADD_FAILURE() << "no error";
    } catch (const secret_store::SecretStoreError& e) {
        EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos) << e.what();
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, secret_store::kCallTimeout - std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, secret_store::kCallTimeout + std::chrono::seconds(3));
    close(fd);
}

}  // namespace
