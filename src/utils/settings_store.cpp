// API keys are written only to the credential store. When it cannot be
// written the save fails: a key is never put into the settings table. A
// table value that older data left under a secret key is still read while
// the credential store has none, and saving the key to the credential store
// deletes that row, so that no key stays in the clear.
#include "utils/settings_store.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/logging.h"
#include "platform/secret_store.h"

namespace fitloom::settings_store {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static auto log = logging::get("utils.settings_store");
    return log;
}

bool is_known_key(std::string_view key) {
    return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// A non-empty credential-store value, or nullopt.
std::optional<std::string> secret_value(const std::string& key) {
    auto value = secret_store::lookup_secret(key);
    if (value && !value->empty()) return value;
    return std::nullopt;
}

// Values arrive as JSON text; any other value is stored as its JSON text.
std::string text_of(const nlohmann::ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

bool is_secret_key(std::string_view key) {
    return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end();
}

std::string get_setting(db::Session& session, const std::string& key) {
    try {
        if (is_secret_key(key)) {
            if (auto value = secret_value(key)) return *value;
        }
        auto st = session.conn().prepare("SELECT value FROM settings WHERE key = ?");
        st.bind(1, key);
        if (st.step()) return st.text(0);  // a NULL reads as ""
    } catch (const std::exception& e) {
        logger()->warn("settings_store.get_setting error: {}", e.what());
    }
    return "";
}

nlohmann::ordered_json get_all_settings(db::Session& session) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    for (auto key : kKeys) result[std::string(key)] = "";
    try {
        auto st = session.conn().prepare("SELECT key, value FROM settings");
        while (st.step()) {
            std::string key = st.text(0);
            std::string value = st.text(1);
            if (is_known_key(key) && !value.empty()) result[key] = value;
        }
        for (auto key : kSecretKeys) {
            if (auto value = secret_value(std::string(key))) result[std::string(key)] = *value;
        }
    } catch (const std::exception& e) {
        logger()->warn("settings_store.get_all_settings error: {}", e.what());
    }
    return result;
}

// The credential-store entries are written first, in the order of `data`,
// and the table rows afterwards in one transaction, so that the database's
// write lock is never held while the credential store is slow to answer. A
// failed credential-store write ends the call before any row is written.
void set_settings(db::Session& session, const nlohmann::ordered_json& data) {
    if (!data.is_object() && !data.is_null()) {
        throw std::invalid_argument("settings must be a JSON object");
    }
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> stored_secrets;
    for (const auto& [key, raw] : data.items()) {
        std::string value = text_of(raw);
        if (!is_secret_key(key)) {
            rows.emplace_back(key, std::move(value));
            continue;
        }
        try {
            secret_store::store_secret(key, value);
        } catch (const secret_store::SecretStoreError& e) {
            logger()->error("The credential store is unavailable: {} was not saved ({})", key,
                            e.what());
            throw;
        }
        stored_secrets.push_back(key);
    }

    auto& conn = session.conn();
    bool own_transaction = !conn.in_transaction();
    if (own_transaction) session.begin();
    try {
        for (const auto& [key, value] : rows) {
            auto st = conn.prepare(
                "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
                "ON CONFLICT(key) DO UPDATE SET value=excluded.value, "
                "updated_at=excluded.updated_at");
            st.bind(1, key).bind(2, value);
            st.run();
        }
        for (const auto& key : stored_secrets) {
            auto st = conn.prepare("DELETE FROM settings WHERE key = ?");
            st.bind(1, key);
            st.run();
        }
        session.commit();
    } catch (...) {
        if (own_transaction && conn.in_transaction()) {
            try {
                conn.exec("ROLLBACK");
            } catch (...) {
            }
        }
        throw;
    }
}

}  // namespace fitloom::settings_store
