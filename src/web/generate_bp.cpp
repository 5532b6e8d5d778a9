// /api/generate: try-on tasks (submission and poll), the gallery of results
// and the try-on style vocabulary.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dao/clothing_dao.h"
#include "dao/generated_image_dao.h"
#include "dao/model_dao.h"
#include "http/request.h"
#include "net/errors.h"
#include "pictures/data_url.h"
#include "pictures/local_address.h"
#include "platform/logging.h"
#include "text/stored_json.h"
#include "utils/flux_client.h"
#include "utils/prompt_builder.h"
#include "web/blueprints.h"
#include "web/cached_reply.h"
#include "web/library_routes.h"
#include "web/list_query.h"
#include "web/response.h"
#include "web/service_settings.h"

namespace fitloom::web {
namespace {

// The function-local static is set up on the first call, and the language makes that happen once
// even when several request threads arrive together.
auto log() {
    static auto logger = logging::get("web.generate_bp");
    return logger;
}

constexpr const char* kIdsRequired = "model_id and clothing_id are required";
constexpr const char* kIdsNotWhole = "model_id and clothing_id must be whole numbers";
constexpr const char* kNoTaskId = "the service did not return a task id";

// A record id as the body gives it: a JSON whole number, or text holding one.
std::optional<std::int64_t> record_id(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_string()) {
        try {
            // Text that is not a whole number ends as nullopt here instead of an exception, so
            // create_generation can answer kIdsNotWhole, which names both members.
            return http::parse_whole_number(value.get<std::string>());
        } catch (const http::BadValue&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The composition prompt: nullopt when absent or empty of any kind; text
// otherwise, and any other value is refused.
std::optional<std::string> optional_prompt(const Json& body) {
    auto it = body.find("composition_prompt");
    if (it == body.end() || http::is_empty_value(*it)) return std::nullopt;
    if (!it->is_string()) throw http::BadValue("composition_prompt must be text");
    return it->get<std::string>();
}

// Both tests are needed: poll_record moves a library record to "ready" even when the service gave
// no picture address, so a ready record can still have nothing to send.
bool is_usable(const std::string& status, const std::string& image_url) {
    return status == "ready" && !image_url.empty();
}

// Checks run from cheap to costly: ids, stored records, prompt, pictures, disk room, and only then
// the service. The row is written last because it needs the task id, by which poll_task later
// finds it.
Reply create_generation(http::Request& req) {
    Json body = req.json_object();
    auto model_member = body.find("model_id");
    auto clothing_member = body.find("clothing_id");
    if (model_member == body.end() || http::is_empty_value(*model_member) ||
        clothing_member == body.end() || http::is_empty_value(*clothing_member))
        return bad_request(kIdsRequired);

    auto& session = req.db();
    // The model is checked completely before the garment's id is even parsed. With an unknown
    // model 5 and a clothing_id of "x", the answer is therefore "Model not found" and says nothing
    // about the garment.
    auto model_id = record_id(*model_member);
    if (!model_id) return bad_request(kIdsNotWhole);
    auto model = model_dao::get_model_by_id(session, *model_id);
    if (!model) return not_found("Model not found");
    if (!is_usable(model->status, model->image_url))
        return bad_request("Model is not ready (still generating or has no image)");

    auto clothing_id = record_id(*clothing_member);
    if (!clothing_id) return bad_request(kIdsNotWhole);
    auto clothing = clothing_dao::get_clothing_by_id(session, *clothing_id);
    if (!clothing) return not_found("Clothing not found");
    if (!is_usable(clothing->status, clothing->image_url))
        return bad_request("Clothing is not ready (still generating or has no image)");

    // An absent member leaves an empty object, so the prompt builder and the stored text get an
    // object either way. An explicit null is not an object and is refused.
    Json style_options = Json::object();
    if (auto it = body.find("style_options"); it != body.end()) {
        if (!it->is_object()) throw http::BadValue("style_options must be a JSON object");
        style_options = *it;
    }
    std::optional<std::string> composition_prompt = optional_prompt(body);
    std::string prompt = prompt_builder::build_tryon_prompt(style_options, composition_prompt);

    // A picture that cannot be read or fetched ends the request here, before
    // anything is sent or stored.
    const auto& uploads = req.config().upload_folder;
    // The model's picture goes first and the garment's second. The service client gets a plain
    // list of strings, so position is all that tells the two apart; keep the order.
    std::vector<std::string> images;
    images.push_back(data_url::to_base64_image(model->image_url, uploads));
    images.push_back(data_url::to_base64_image(clothing->image_url, uploads));

    // Asked just before sending, since the finished picture will need space in the upload folder
    // when poll_task copies it there.
    if (auto refusal = library::refusal_without_room(req)) return *refusal;
    std::optional<std::string> task_id;
    try {
        // Handlers are tried in order, so the ConfigError one must stay ahead of the general one
        // for a settings problem to get its own answer.
        task_id = flux_client::edit_image(pictova_service(session), prompt, images);
    } catch (const ConfigError& e) {
        return config_required(e.what());
    } catch (const std::exception& e) {
        log()->error("Pictova edit error: {}", e.what());
        return bad_request(std::string("Pictova API error: ") + e.what());
    }
    // Without a task id the task could never be polled: refuse it rather than
    // store a record that stays pending for good.
    if (!task_id || task_id->empty()) {
        log()->error("Pictova edit error: {}", kNoTaskId);
        return bad_request(std::string("Pictova API error: ") + kNoTaskId);
    }

    // The row keeps the finished prompt as well as the options and the composition text it was
    // built from, the options as JSON text.
    auto record = generated_image_dao::create_generated_image(
        session, *task_id, prompt, *model_id, *clothing_id, stored_json::dumps(style_options),
        composition_prompt);
    return ok(models::to_dict(*record));
}

// The service's fields arrive as JSON values that may be null or of another type, and asking those
// for a string would throw. Here they simply count as empty.
std::string text_or_empty(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Each poll of an unfinished try-on asks the service and moves the stored record along. On "done"
// it also fetches the picture, so that one request can take noticeably longer.
Reply poll_task(http::Request& req) {
    auto& session = req.db();
    const std::string& task_id = req.param("flux_task_id");
    auto record = generated_image_dao::get_by_flux_task_id(session, task_id);
    if (!record) return not_found("Task not found");
    // Both words are final: the service is not asked again and no second copy is fetched. Such an
    // answer is the stored record alone, without the "progress" and "api_status" members added at
    // the end.
    if (record->status == "done" || record->status == "failed") return ok(models::to_dict(*record));

    flux_client::Progress task;
    try {
        // The kind "edit" goes with the edit_image call that submitted the task; the library
        // records, made by generate_image, are polled as "generate".
        task = flux_client::get_task(pictova_service(session), task_id, "edit");
    } catch (const ConfigError& e) {
        return config_required(e.what());
    } catch (const std::exception& e) {
        log()->error("Pictova get_task error: {}", e.what());
        return bad_request(std::string("API error: ") + e.what());
    }

    const std::int64_t id = record->id;
    const std::string status = text_or_empty(task.status);
    if (status != "done" && status != "failed" && status != "pending" && status != "generating") {
        // Another word, or none: the record stays as it is.
    } else {
        std::shared_ptr<models::GeneratedImage> updated;
        if (status == "done") {
            std::string remote = text_or_empty(task.result_url);
            // If no local copy was made, the guard holds an empty address and address_or gives
            // `remote`, so the record still points at the service's picture. Leaving the scope
            // then has no file to remove.
            library::UnclaimedCopy copy(
                req, library::local_copy_of(req, remote, "generated").value_or(""));
            updated =
                generated_image_dao::advance_status(session, id, "done", copy.address_or(remote));
            // Claimed only once the row names the file. When advance_status gives null, the guard
            // removes the copy at the end of this block, before the stored record is read again
            // below.
            if (updated) copy.kept();
        } else if (status == "failed") {
            // The empty text stands where the "done" call passes the picture address: a failed
            // try-on has none, only a message, which may be empty too.
            updated = generated_image_dao::advance_status(session, id, "failed", "",
                                                          text_or_empty(task.error_message));
        } else {
            updated = generated_image_dao::advance_status(session, id, status);
        }
        if (!updated) {
            // Another poll finished the record first (or it was deleted): its
            // copy is the one kept, and this poll answers the record as stored.
            auto stored = generated_image_dao::get_by_id(session, id);
            if (!stored) return not_found("Task not found");
            return ok(models::to_dict(*stored));
        }
        record = updated;
    }

    Json data = models::to_dict(*record);
    // These two come straight from the service's answer and are not stored. An unknown status word
    // thus still reaches the client as "api_status", while the record's own status stays
    // unchanged.
    data["progress"] = task.progress;
    data["api_status"] = task.status;
    return ok(std::move(data));
}

// The models and garments that a set of try-ons names, by id.
struct NamedRecords {
    // An id without an entry means that its record is gone; write_form_or_null relies on that.
    std::map<std::int64_t, std::shared_ptr<models::Model>> models;
    std::map<std::int64_t, std::shared_ptr<models::Clothing>> clothing;
};

// One query for the models and one for the garments.
NamedRecords named_by(db::Session& session,
                      const std::vector<std::shared_ptr<models::GeneratedImage>>& images) {
    // Either id may be unset and is then skipped. Ids may repeat: ten try-ons of model 4 push 4
    // ten times, yet the resulting map holds it once.
    std::vector<std::int64_t> model_ids, clothing_ids;
    for (const auto& image : images) {
        if (image->model_id) model_ids.push_back(*image->model_id);
        if (image->clothing_id) clothing_ids.push_back(*image->clothing_id);
    }
    return {model_dao::get_models_by_ids(session, model_ids),
            clothing_dao::get_clothing_by_ids(session, clothing_ids)};
}

template <class Record>
void write_form_or_null(text::JsonWriter& w,
                        const std::map<std::int64_t, std::shared_ptr<Record>>& found,
                        const db::Int& id) {
    // An unset id and an id whose record was deleted both end at end(), and so both are written as
    // null.
    auto it = id ? found.find(*id) : found.end();
    if (it == found.end()) {
        w.null();
    } else {
        models::write_json(w, *it->second);
    }
}

// A gallery item: the record's JSON form with its model and garment (null
// when gone).
void write_gallery_item(text::JsonWriter& w, const models::GeneratedImage& image,
                        const NamedRecords& named) {
    // The braces are written here and write_members adds only the record's own members, which lets
    // "model" and "clothing" join the same object.
    w.begin_object();
    models::write_members(w, image);
    w.key("model");
    write_form_or_null(w, named.models, image.model_id);
    w.key("clothing");
    write_form_or_null(w, named.clothing, image.clothing_id);
    w.end_object();
}

Reply list_gallery(http::Request& req) {
    // by_record turns on the model_id and clothing_id filters, which are otherwise not read at
    // all.
    const ListQuery q = list_query(req, {.by_record = true});
    // Must come before the query: reading stops at the first bad value, so the filter may be only
    // partly filled in.
    if (!q.error.empty()) return bad_request(q.error);
    // The items show the models and garments too.
    return cached_reply(
        req, list_key("gallery", q), {"generated_images", "models", "clothing"}, [&] {
            auto& session = req.db();
            auto result =
                generated_image_dao::list_generated_images(session, q.filter, q.page, q.page_size);
            const NamedRecords named = named_by(session, result.items);
            return paginate(
                [&](text::JsonWriter& w) {
                    for (const auto& image : result.items) write_gallery_item(w, *image, named);
                },
                result.total, q.page, q.page_size);
        });
}

// GET /api/generate/gallery/<id>: one gallery item, as the list shows it.
Reply get_image(http::Request& req) {
    auto image = generated_image_dao::get_by_id(req.db(), req.int_param("image_id"));
    if (!image) return not_found("Image not found");
    // A list of one goes through the same lookup and writer as the gallery page, which keeps the
    // two forms alike.
    const NamedRecords named = named_by(req.db(), {image});
    return ok_written([&](text::JsonWriter& w) { write_gallery_item(w, *image, named); });
}

// PATCH /api/generate/gallery/<id>: {"favorite": true|false}.
Reply update_image(http::Request& req) {
    auto& session = req.db();
    const std::int64_t id = req.int_param("image_id");
    // Looked up before the body is read, so an unknown id answers "not found" whatever the body
    // holds.
    if (!generated_image_dao::get_by_id(session, id)) return not_found("Image not found");
    Json body = req.json_object();
    std::string error;
    // Three outcomes: a wrong type sets `error`, an absent member gives nullopt, and otherwise the
    // flag is returned. The error is tested first because it comes with nullopt as well.
    auto favorite = library::favorite_member(body, error);
    if (!error.empty()) return bad_request(error);
    if (!favorite) return bad_request("favorite is required");
    auto image = generated_image_dao::set_favorite(session, id, *favorite);
    // The record can be deleted between the lookup above and this write, hence the second test.
    if (!image) return not_found("Image not found");
    return ok(models::to_dict(*image));
}

Reply delete_image(http::Request& req) {
    if (!generated_image_dao::delete_generated_image(req.db(), req.int_param("image_id")))
        return not_found("Image not found");
    return ok(nullptr, "Deleted");
}

Reply get_style_presets(http::Request&) {
    return ok(prompt_builder::presets_json(prompt_builder::STYLE_PRESETS));
}

}  // namespace

// Paths are relative to "/api/generate", so the empty one is the prefix itself. The names in angle
// brackets must match those the handlers pass to param and int_param.
http::Blueprint generate_bp() {
    return {"generate",
            "/api/generate",
            {{{"POST"}, "", create_generation},
             {{"GET"}, "/task/<flux_task_id>", poll_task},
             {{"GET"}, "/gallery", list_gallery},
             {{"GET"}, "/gallery/<int:image_id>", get_image},
             {{"PATCH"}, "/gallery/<int:image_id>", update_image},
             {{"DELETE"}, "/gallery/<int:image_id>", delete_image},
             {{"GET"}, "/presets", get_style_presets}}};
}

}  // namespace fitloom::web
