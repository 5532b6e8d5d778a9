// The settings: API keys in the credential store (asked once per process and
// kept, see platform/secret_store.h), everything else in the `settings`
// table. Unset values read as the empty text.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/session.h"

namespace fitloom::settings_store {

inline constexpr std::array<std::string_view, 5> kKeys = {
    "pictova_api_key", "openrouter_api_key", "openrouter_model", "openrouter_base_url", "locale"};
inline constexpr std::array<std::string_view, 2> kSecretKeys = {"pictova_api_key",
                                                                "openrouter_api_key"};

bool is_secret_key(std::string_view key);

// The value of one setting, or "". Never throws; failures log a warning.
std::string get_setting(db::Session& session, const std::string& key);

// All five known settings in their order, each its value or "". Never throws.
nlohmann::ordered_json get_all_settings(db::Session& session);

// Writes every pair of `data` (an object of text values) in its order and
// commits once. Throws the underlying error when a write fails.
void set_settings(db::Session& session, const nlohmann::ordered_json& data);

}  // namespace fitloom::settings_store
