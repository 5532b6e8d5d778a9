// /api/composition: analysis of reference photos (a free-text composition
// prompt or a five-field description) and the library of composition presets.
#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dao/composition_preset_dao.h"
#include "http/request.h"
#include "net/errors.h"
#include "pictures/data_url.h"
#include "platform/logging.h"
#include "platform/stored_file.h"
#include "text/strings.h"
#include "text/uuid.h"
#include "utils/openrouter_client.h"
#include "web/blueprints.h"
#include "web/list_query.h"
#include "web/response.h"
#include "web/service_settings.h"

namespace fitloom::web {
namespace {

namespace fs = std::filesystem;

auto log() {
    static auto logger = logging::get("web.composition_bp");
    return logger;
}

constexpr std::int64_t kDefaultPresetPageSize = 50;
constexpr std::string_view kSubfolder = "composition";
constexpr std::array<const char*, 5> kDescriptionFields = {"environment", "expression", "lighting",
                                                           "photography", "pose"};

// The request is a multipart form when its Content-Type says so anywhere.
bool declares_multipart(const http::Request& req) {
    return req.raw().get_header_value("Content-Type").find("multipart/form-data") !=
           std::string::npos;
}

// The first file part `image` that carries a file name.
const httplib::MultipartFormData* image_part(const http::Request& req) {
    for (const auto* part : req.parts("image")) {
        if (!part->filename.empty()) return part;
    }
    return nullptr;
}

// A text field of the form (file parts of that name are not fields).
std::optional<std::string> text_field(const http::Request& req, const std::string& name) {
    for (const auto* part : req.parts(name)) {
        if (part->filename.empty()) return part->content;
    }
    return std::nullopt;
}

// The extension of a stored photo: the upload's own when it is ASCII letters
// and digits only (its letter case kept), else "jpg".
std::string stored_extension(const std::string& filename) {
    auto dot = filename.rfind('.');
    if (dot == std::string::npos) return "jpg";
    std::string ext = filename.substr(dot + 1);
    if (ext.empty()) return "jpg";
    for (char c : ext) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return "jpg";
    }
    return ext;
}

// Writes the uploaded bytes unchanged under a fresh random name in the
// composition folder and gives the photo's local address. Failures throw.
std::string store_reference_photo(const http::Request& req,
                                  const httplib::MultipartFormData& part) {
    fs::path folder = req.config().upload_folder / kSubfolder;
    fs::create_directories(folder);
    std::string name = random_hex_uuid() + "." + stored_extension(part.filename);
    stored_file::write(folder / name, part.content);
    return "/uploads/" + std::string(kSubfolder) + "/" + name;
}

std::string part_data_url(const httplib::MultipartFormData& part) {
    return data_url::make(part.content_type.empty() ? "image/jpeg" : part.content_type,
                          part.content);
}

Reply analyze(http::Request& req) {
    Json body = req.json_object();
    std::string image_url = http::trimmed_member(body, "image_url");
    if (image_url.empty()) return bad_request("image_url is required");

    std::string prompt;
    try {
        prompt = openrouter_client::analyze_composition(openrouter_gateway(req.db()), image_url);
    } catch (const ConfigError& e) {
        return config_required(e.what());
    } catch (const std::exception& e) {
        log()->error("Composition analysis error: {}", e.what());
        return bad_request(std::string("Analysis failed: ") + e.what());
    }
    Json data = Json::object();
    data["composition_prompt"] = prompt;
    return ok(std::move(data));
}

Reply analyze_structured(http::Request& req) {
    std::string image;     // what the gateway gets
    std::string reported;  // what the answer names
    if (declares_multipart(req)) {
        const auto* part = image_part(req);
        if (!part) return bad_request("image file is required");
        image = part_data_url(*part);
        reported = store_reference_photo(req, *part);
    } else {
        Json body = req.json_object();
        image = http::trimmed_member(body, "image_url");
        if (image.empty()) return bad_request("image file or image_url is required");
        reported = image;
    }

    Json description;
    try {
        description =
            openrouter_client::analyze_composition_structured(openrouter_gateway(req.db()), image);
    } catch (const ConfigError& e) {
        return config_required(e.what());
    } catch (const std::exception& e) {
        log()->error("Structured composition analysis error: {}", e.what());
        return bad_request(std::string("Analysis failed: ") + e.what());
    }
    if (!description.is_object()) description = Json::object();
    description["image_url"] = reported;
    return ok(std::move(description));
}

Reply list_composition_presets(http::Request& req) {
    // No status and no star; the page size has no upper limit here.
    const ListQuery q =
        list_query(req, {.status = false, .favorite = false}, kDefaultPresetPageSize, 0);
    if (!q.error.empty()) return bad_request(q.error);
    auto result = composition_preset_dao::list_presets(req.db(), q.filter, q.page, q.page_size);
    return paginate(
        [&result](text::JsonWriter& w) {
            for (const auto& preset : result.items) models::write_json(w, *preset);
        },
        result.total, q.page, q.page_size);
}

// A form field trimmed; null when absent or blank.
db::Text trimmed_field(const http::Request& req, const std::string& name) {
    auto value = text_field(req, name);
    if (!value) return std::nullopt;
    std::string trimmed = text::trimmed(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A JSON member as sent; null when absent or empty of any kind. Values of
// another kind than text are refused.
struct WrongKind {
    std::string key;
};
db::Text member_as_sent(const Json& body, const std::string& key) {
    auto it = body.find(key);
    if (it == body.end() || http::is_empty_value(*it)) return std::nullopt;
    if (!it->is_string()) throw WrongKind{key};
    return it->get<std::string>();
}

struct PresetFields {
    std::string name;
    db::Text image_url;
    std::array<db::Text, 5> description;  // in the order of kDescriptionFields
};

PresetFields fields_from_form(const http::Request& req) {
    PresetFields f;
    if (const auto* part = image_part(req)) f.image_url = store_reference_photo(req, *part);
    f.name = text::trimmed(text_field(req, "name").value_or(""));
    for (std::size_t i = 0; i < kDescriptionFields.size(); ++i)
        f.description[i] = trimmed_field(req, kDescriptionFields[i]);
    return f;
}

PresetFields fields_from_json(const http::Request& req) {
    Json body = req.json_object();
    PresetFields f;
    f.name = http::trimmed_member(body, "name");
    f.image_url = member_as_sent(body, "image_url");
    for (std::size_t i = 0; i < kDescriptionFields.size(); ++i)
        f.description[i] = member_as_sent(body, kDescriptionFields[i]);
    return f;
}

Reply create_composition_preset(http::Request& req) {
    PresetFields f;
    try {
        // A photo sent with the form is stored before the name is tested.
        f = declares_multipart(req) ? fields_from_form(req) : fields_from_json(req);
    } catch (const WrongKind& e) {
        return bad_request(e.key + " must be text");
    }
    if (f.name.empty()) return bad_request("name is required");
    const auto& d = f.description;
    auto preset = composition_preset_dao::create_preset(req.db(), f.name, f.image_url, d[0], d[1],
                                                        d[2], d[3], d[4]);
    return ok(models::to_dict(*preset));
}

Reply get_composition_preset(http::Request& req) {
    auto preset = composition_preset_dao::get_preset_by_id(req.db(), req.int_param("preset_id"));
    if (!preset) return not_found("Preset not found");
    return ok(models::to_dict(*preset));
}

Reply update_composition_preset(http::Request& req) {
    const std::int64_t id = req.int_param("preset_id");
    auto& session = req.db();
    if (!composition_preset_dao::get_preset_by_id(session, id))
        return not_found("Preset not found");

    Json body = req.json_object();
    composition_preset_dao::PresetChanges changes;
    // Null leaves a field as it is; text is stored as sent, the empty text included.
    auto take = [&](const char* key, std::optional<std::string>& field) -> bool {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        field = it->get<std::string>();
        return true;
    };
    const std::pair<const char*, std::optional<std::string>*> members[] = {
        {"name", &changes.name},
        {"image_url", &changes.image_url},
        {"environment", &changes.environment},
        {"expression", &changes.expression},
        {"lighting", &changes.lighting},
        {"photography", &changes.photography},
        {"pose", &changes.pose},
    };
    for (const auto& [key, field] : members) {
        if (!take(key, *field)) return bad_request(std::string(key) + " must be text");
    }

    auto preset = composition_preset_dao::update_preset(session, id, changes);
    if (!preset) return not_found("Preset not found");
    return ok(models::to_dict(*preset));
}

Reply delete_composition_preset(http::Request& req) {
    const std::int64_t id = req.int_param("preset_id");
    if (!composition_preset_dao::delete_preset(req.db(), id)) return not_found("Preset not found");
    Json data = Json::object();
    data["id"] = id;
    return ok(std::move(data));
}

}  // namespace

http::Blueprint composition_bp() {
    return {"composition",
            "/api/composition",
            {{{"POST"}, "/analyze", analyze},
             {{"POST"}, "/analyze-structured", analyze_structured},
             {{"GET"}, "/presets", list_composition_presets},
             {{"POST"}, "/presets", create_composition_preset},
             {{"GET"}, "/presets/<int:preset_id>", get_composition_preset},
             {{"PUT"}, "/presets/<int:preset_id>", update_composition_preset},
             {{"DELETE"}, "/presets/<int:preset_id>", delete_composition_preset}}};
}

}  // namespace fitloom::web
