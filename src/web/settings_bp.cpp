// /api/settings: read all settings, save some of them.
#include <algorithm>

#include "http/request.h"
#include "utils/settings_store.h"
#include "web/blueprints.h"
#include "web/response.h"

namespace fitloom::web {
namespace {

bool is_allowed_key(const std::string& key) {
    const auto& keys = settings_store::kKeys;
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The answer carries both API keys: no browser may keep it in its cache,
// which is a folder of plain files.
Reply get_settings(http::Request& req) {
    Reply reply = ok(settings_store::get_all_settings(req.db()));
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

Reply update_settings(http::Request& req) {
    Json body = req.json_object();
    Json allowed = Json::object();
    for (auto& [key, value] : body.items()) {
        if (is_allowed_key(key)) allowed[key] = value;
    }
    if (allowed.empty()) return bad_request("No valid keys provided");

    // An empty value never clears a setting: it is left out of the save.
    Json to_save = Json::object();
    for (auto& [key, value] : allowed.items()) {
        if (http::is_empty_value(value)) continue;
        if (!value.is_string()) return bad_request("Setting " + key + " must be text");
        to_save[key] = value;
    }
    settings_store::set_settings(req.db(), to_save);
    return ok(nullptr, "Settings saved");
}

}  // namespace

http::Blueprint settings_bp() {
    return {
        "settings", "/api/settings", {{{"GET"}, "", get_settings}, {{"PUT"}, "", update_settings}}};
}

}  // namespace fitloom::web
