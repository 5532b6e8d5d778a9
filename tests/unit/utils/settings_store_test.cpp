// The settings store against a real, throw-away credential store. Run it with
// scripts/with-keyring.sh; without that wrapper it skips, so that it never
// touches the keyring of the person running it.
#include "utils/settings_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "models/base.h"
#include "platform/logging.h"
#include "platform/secret_store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace fitloom;
using testing_support::TempDir;

// Each test gets its own directory for log and database, but the credential store lies outside it
// and is shared by all tests. put_row and rows open their own connection to the database file, so
// a test can plant rows and check them without going through the code under test.
class SettingsStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so the removal loop further down is not reached
        // without the variable, and the test body does not run either.
        if (!std::getenv("FITLOOM_KEYRING_HOME")) {
            GTEST_SKIP() << "needs the private keyring of scripts/with-keyring.sh";
        }
        logging::setup(dir_.path() / "test.log", spdlog::level::info);
        db::init_db(db_, fs::path(FITLOOM_SOURCE_DIR) / "sql" / "schema.sql");
        // Entries outlive the test that stored them. Without this loop a key saved by one test
        // would hide the table value that another test expects to read. Keys with no entry are
        // fine here, as remove_secret then just returns false.
        for (auto key : settings_store::kSecretKeys) secret_store::remove_secret(std::string(key));
    }

    // Writes past set_settings, which is the only way for these tests to get a secret into the
    // table. An existing row with the same key is replaced.
    void put_row(const std::string& key, const db::Text& value) {
        db::Connection conn(db_.path());
        auto st = conn.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
        st.bind(1, key).bind(2, value);
        st.run();
    }

    // key -> value ("<null>" for NULL) of every row.
    std::map<std::string, std::string> rows() {
        db::Connection conn(db_.path());
        std::map<std::string, std::string> out;
        auto st = conn.prepare("SELECT key, value FROM settings");
        while (st.step()) out[st.text(0)] = st.is_null(1) ? "<null>" : st.text(1);
        return out;
    }

    std::string log_text() { return testing_support::read_file(dir_.path() / "test.log"); }

    TempDir dir_;
    // Must stay declared after dir_, because its initializer uses the directory's path. Members
    // are destroyed in reverse order, so the database object also goes before the directory does.
    db::Database db_{(dir_.path() / "fitloom.db").string()};
};

// Covers three kinds of unset value: a row without text, a row with empty text, and no row at all
// for the remaining keys.
TEST_F(SettingsStore, UnsetValuesReadAsEmptyText) {
    put_row("openrouter_model", db::Text{});
    put_row("openrouter_base_url", "");
    db::Session s(db_);
    for (auto key : settings_store::kKeys) {
        EXPECT_EQ(settings_store::get_setting(s, std::string(key)), "") << key;
    }
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(settings_store::get_all_settings(s).dump(),
              R"({"pictova_api_key":"","openrouter_api_key":"","openrouter_model":"",)"
              R"("openrouter_base_url":"","locale":""})");
    // A missing value is a normal state, so reading it must not log a warning.
    EXPECT_EQ(log_text().find("WARNING"), std::string::npos) << log_text();
}

TEST_F(SettingsStore, UnknownKeysAreReadableButNotListed) {
    put_row("theme", "dark");
    put_row("locale", "de");
    db::Session s(db_);
    EXPECT_EQ(settings_store::get_setting(s, "theme"), "dark");
    auto all = settings_store::get_all_settings(s);
    EXPECT_FALSE(all.contains("theme"));
    EXPECT_EQ(all["locale"], "de");
    // The table holds two rows, yet the result has the five known keys: theme is left out, and
    // known keys without a row are still listed.
    EXPECT_EQ(all.size(), 5u);
}

TEST_F(SettingsStore, SecretFallsBackToAnOldTableValue) {
    put_row("pictova_api_key", "from-table");
    db::Session s(db_);
    EXPECT_EQ(settings_store::get_setting(s, "pictova_api_key"), "from-table");  // no entry
    EXPECT_EQ(settings_store::get_all_settings(s)["pictova_api_key"], "from-table");
    secret_store::store_secret("pictova_api_key", "");  // an empty entry counts as none
    EXPECT_EQ(settings_store::get_setting(s, "pictova_api_key"), "from-table");
    EXPECT_EQ(settings_store::get_all_settings(s)["pictova_api_key"], "from-table");
}

// The two places hold different values, so the result shows which one was read.
TEST_F(SettingsStore, CredentialStoreWinsOverTheTable) {
    put_row("openrouter_api_key", "from-table");
    secret_store::store_secret("openrouter_api_key", "from-keyring");
    db::Session s(db_);
    EXPECT_EQ(settings_store::get_setting(s, "openrouter_api_key"), "from-keyring");
    EXPECT_EQ(settings_store::get_all_settings(s)["openrouter_api_key"], "from-keyring");
}

TEST_F(SettingsStore, SavingPutsSecretsOnlyIntoTheCredentialStore) {
    put_row("pictova_api_key", "old-clear-text");
    db::Session s(db_);
    settings_store::set_settings(s, {{"pictova_api_key", "sk-new"},
                                     {"locale", "fr"},
                                     {"openrouter_api_key", "or-new"},
                                     {"openrouter_model", "vision-1"}});
    // Asks the credential store directly, since get_setting could hide a missing entry by falling
    // back to the table.
    EXPECT_EQ(secret_store::lookup_secret("pictova_api_key"), std::optional<std::string>("sk-new"));
    EXPECT_EQ(secret_store::lookup_secret("openrouter_api_key"),
              std::optional<std::string>("or-new"));
    // The old clear-text row is gone, and no secret reached the table.
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"locale", "fr"},
                                                          {"openrouter_model", "vision-1"}}));
    // The save has to finish its own transaction; one left open would keep the rows from other
    // connections.
    EXPECT_FALSE(s.conn().in_transaction());

    // A new session shows that the values were really stored and not just remembered by the first
    // one. openrouter_base_url was never saved and still appears, as empty text.
    db::Session fresh(db_);
    EXPECT_EQ(settings_store::get_all_settings(fresh).dump(),
              R"({"pictova_api_key":"sk-new","openrouter_api_key":"or-new",)"
              R"("openrouter_model":"vision-1","openrouter_base_url":"","locale":"fr"})");
    auto log = log_text();
    EXPECT_EQ(log.find("sk-new"), std::string::npos);
    EXPECT_EQ(log.find("or-new"), std::string::npos);
}

TEST_F(SettingsStore, SavingAKeyAgainReplacesItsRow) {
    db::Session s(db_);
    settings_store::set_settings(s, {{"locale", "de"}});
    std::string first_time;
    {
        // The block ends the unfinished SELECT and its connection before the next save, so that no
        // open read can get in the way of the write.
        db::Connection conn(db_.path());
        auto st = conn.prepare("SELECT updated_at FROM settings WHERE key = 'locale'");
        ASSERT_TRUE(st.step());
        first_time = st.text(0);
    }
    settings_store::set_settings(s, {{"locale", "en"}, {"custom", 5}});
    // A key outside the known list is saved too, and the number 5 ends up as the text "5".
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"custom", "5"}, {"locale", "en"}}));
    db::Connection conn(db_.path());
    auto st = conn.prepare("SELECT updated_at FROM settings WHERE key = 'locale'");
    ASSERT_TRUE(st.step());
    // The time stamps compare correctly as text because their parts run from year to second with
    // fixed widths. Equal values are allowed, as both saves can fall within the same second.
    EXPECT_GE(st.text(0), first_time);
    EXPECT_EQ(st.text(0).size(), 19u);  // CURRENT_TIMESTAMP: whole seconds
}

TEST_F(SettingsStore, EmptyAndInvalidInput) {
    db::Session s(db_);
    settings_store::set_settings(s, nlohmann::ordered_json::object());
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(s.conn().in_transaction());
    // Anything but an object is refused before a row is written, so the table is still empty
    // afterwards.
    EXPECT_THROW(settings_store::set_settings(s, nlohmann::ordered_json::array({"locale", "x"})),
                 std::invalid_argument);
    EXPECT_TRUE(rows().empty());
}

TEST_F(SettingsStore, MissingTableReadsAsEmptyWithWarnings) {
    // init_db is not called for this database, so every query on settings fails. Readers turn that
    // into empty text and a warning instead of an exception.
    db::Database bare((dir_.path() / "bare.db").string());
    db::Session s(bare);
    EXPECT_EQ(settings_store::get_setting(s, "locale"), "");
    auto all = settings_store::get_all_settings(s);
    EXPECT_EQ(all.size(), 5u);
    for (const auto& [k, v] : all.items()) EXPECT_EQ(v, "") << k;
    auto log = log_text();
    EXPECT_NE(log.find("[WARNING] [utils.settings_store] settings_store.get_setting error: "
                       "no such table: settings"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[WARNING] [utils.settings_store] settings_store.get_all_settings error: "
                       "no such table: settings"),
              std::string::npos)
        << log;
}

TEST_F(SettingsStore, SecretStoreRoundTrip) {
    EXPECT_EQ(secret_store::lookup_secret("openrouter_api_key"), std::nullopt);
    secret_store::store_secret("openrouter_api_key", "first");
    // The check mark takes several bytes in UTF-8, so this also shows that text beyond ASCII comes
    // back unchanged.
    secret_store::store_secret("openrouter_api_key", "second value ✓");  // replaces
    EXPECT_EQ(secret_store::lookup_secret("openrouter_api_key"),
              std::optional<std::string>("second value ✓"));
    EXPECT_EQ(secret_store::lookup_secret("pictova_api_key"), std::nullopt);  // separate entries
    EXPECT_TRUE(secret_store::remove_secret("openrouter_api_key"));
    // A second removal finds nothing and reports false rather than throwing.
    EXPECT_FALSE(secret_store::remove_secret("openrouter_api_key"));
}

}  // namespace
