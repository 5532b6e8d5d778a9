// The API keys as the settings resource serves them: asked of the credential
// store once, replaced by a save, and read anew at the next start. This test
// program shares the server's throw-away credential store (run it under
// scripts/with-keyring.sh), so it can change an entry as another program would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/secret_store.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using testing_support::ServerProcess;
namespace secret_store = fitloom::secret_store;

json settings_of(ServerProcess& server) {
    auto r = server.client().Get("/api/settings");
    if (!r || r->status != 200) throw std::runtime_error("GET /api/settings failed");
    return json::parse(r->body)["data"];
}

void save(ServerProcess& server, const json& settings) {
    auto r = server.client().Put("/api/settings", settings.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
}

void expect_keys(ServerProcess& server, const std::string& pictova, const std::string& openrouter) {
    json data = settings_of(server);
    EXPECT_EQ(data["pictova_api_key"], pictova);
    EXPECT_EQ(data["openrouter_api_key"], openrouter);
}

TEST(SettingsKeys, KeptFromTheFirstReadUntilTheNextStart) {
    if (!std::getenv("FITLOOM_KEYRING_HOME"))
        GTEST_SKIP() << "needs the private keyring of scripts/with-keyring.sh";
    secret_store::remove_secret("pictova_api_key");
    secret_store::store_secret("openrouter_api_key", "or-before-start");

    ServerProcess server;
    expect_keys(server, "", "or-before-start");

    save(server, {{"pictova_api_key", "pv-first"}, {"locale", "de"}});
    expect_keys(server, "pv-first", "or-before-start");

    // Another program changes the store: the running server keeps its values.
    secret_store::store_secret("pictova_api_key", "pv-elsewhere");
    secret_store::remove_secret("openrouter_api_key");
    expect_keys(server, "pv-first", "or-before-start");

    // A save replaces the kept value at once; ordinary settings are read as before.
    save(server, {{"openrouter_api_key", "or-saved"}});
    expect_keys(server, "pv-first", "or-saved");
    EXPECT_EQ(settings_of(server)["locale"], "de");

    // The next start reads the store anew.
    secret_store::store_secret("pictova_api_key", "pv-elsewhere-again");
    secret_store::remove_secret("openrouter_api_key");
    server.restart();
    expect_keys(server, "pv-elsewhere-again", "");
    EXPECT_EQ(settings_of(server)["locale"], "de");

    std::string log = server.log_text();
    for (const char* key : {"pv-first", "pv-elsewhere", "or-before-start", "or-saved"})
        EXPECT_EQ(log.find(key), std::string::npos) << key;
}

// The answer that carries the keys is never written to a browser's cache.
TEST(SettingsKeys, TheAnswerWithTheKeysIsNotStoredByCaches) {
    if (!std::getenv("FITLOOM_KEYRING_HOME"))
        GTEST_SKIP() << "needs the private keyring of scripts/with-keyring.sh";
    ServerProcess server;
    save(server, {{"pictova_api_key", "pv-not-cached"}});
    auto r = server.client().Get("/api/settings");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("pv-not-cached"), std::string::npos);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
}

}  // namespace
