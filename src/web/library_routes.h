// The routes that the two picture libraries (models and garments) share:
// listing, reading, renaming, deleting, polling a generation task, the presets
// table and the generation of one to three records from a prompt.
//
// Each handler is a template over a type that meets the concept Library below.
#pragma once

#include <spdlog/spdlog.h>

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dao/list_filter.h"
#include "dao/page.h"
#include "db/session.h"
#include "http/request.h"
#include "net/errors.h"
#include "text/strings.h"
#include "utils/flux_client.h"
#include "utils/image_utils.h"
#include "web/cached_reply.h"
#include "web/list_query.h"
#include "web/response.h"
#include "web/service_settings.h"

namespace fitloom::web::library {

// A picture library: its record kind, store, texts, presets and prompt builder.
template <class L>
concept Library = requires(db::Session& s, std::int64_t id, const std::string& text,
                           const Json& selections, int i, const db::Text& task_id,
                           const dao::ListFilter& filter, bool flag, std::optional<bool> star) {
    typename L::Record;
    { L::kNotFound } -> std::convertible_to<std::string_view>;   // "Model not found"
    { L::kSubfolder } -> std::convertible_to<std::string_view>;  // "models"
    { L::kTable } -> std::convertible_to<std::string_view>;      // "models"
    { L::kDefaultName } -> std::convertible_to<std::string_view>;
    { L::log() } -> std::same_as<spdlog::logger&>;
    { L::get(s, id) } -> std::same_as<std::shared_ptr<typename L::Record>>;
    // A page of the records that the filter keeps.
    { L::list(s, filter, id, id) } -> std::same_as<dao::Page<typename L::Record>>;
    // Stars or unstars a record and commits; null when it is gone.
    { L::set_favorite(s, id, flag) } -> std::same_as<std::shared_ptr<typename L::Record>>;
    // Moves a generating record to a status, with its picture address; null
    // when it is gone or no longer generating.
    {
        L::finish_generation(s, id, text, text)
        } -> std::same_as<std::shared_ptr<typename L::Record>>;
    // Renames a record (and stars or unstars it when `star` is given), writing
    // only those columns, and commits; null when it is gone.
    { L::rename(s, id, text, star) } -> std::same_as<std::shared_ptr<typename L::Record>>;
    { L::remove(s, id) } -> std::same_as<bool>;
    { L::presets() } -> std::same_as<Json>;
    { L::build_prompt(selections) } -> std::same_as<std::string>;
    // Creates (and names) generated record number `i` of `count` (both `i`).
    {
        L::create_generated(s, text, i, i, text, task_id)
        } -> std::same_as<std::shared_ptr<typename L::Record>>;
};

inline constexpr std::string_view kInvalidFileType =
    "Invalid file type. Allowed: png, jpg, jpeg, webp";
inline constexpr std::string_view kNothingToGenerate =
    "Provide either a file upload, a prompt, or preset selections";

// Generated records per request.
inline constexpr int kMinCount = 1;
inline constexpr int kMaxCount = 3;
// The member `count` (default 1) clamped into 1..3: a number with a fraction is
// cut toward zero, text holding a whole decimal number counts as that number.
// Null, other text, truth values, arrays and objects throw http::BadValue.
int generation_count(const Json& body);

// "<name> #<i>" when the request makes more than one record, else the name.
std::string numbered_name(const std::string& name, int i, int count);

// Stores an uploaded picture in UPLOAD_FOLDER/<subfolder> and gives its local
// address "/uploads/<subfolder>/<stored name>". Undecodable content throws.
std::string store_upload(const http::Request& req, const httplib::MultipartFormData& part,
                         std::string_view subfolder);

// The local copy made of a finished task's picture at `remote`, in
// UPLOAD_FOLDER/<subfolder>; nullopt when there is no address, when it is one
// of ours already, or when the picture cannot be fetched (the record then
// keeps `remote`). A copy that cannot be written here throws, and the record
// stays as it is for a later poll.
std::optional<std::string> local_copy_of(const http::Request& req, const std::string& remote,
                                         std::string_view subfolder);

// The answer to a task submission when the data folder's disk has less room
// than limits::kRoomForATask, given before anything is sent; nullopt when
// there is room, or when the room cannot be told.
std::optional<Reply> refusal_without_room(const http::Request& req);

// Removes the stored file behind a local address (of a copy that no record
// keeps); other addresses are left alone.
void remove_local_copy(const http::Request& req, const std::string& address);

// A picture stored for a record that is not written yet. Unless the record
// is written and says so (kept()), the picture is removed again on leaving
// the scope, also when the write throws (a full disk, a database held by
// another program): nothing would ever name it.
class UnclaimedCopy {
  public:
    UnclaimedCopy(const http::Request& req, std::string address)
        : req_(req), address_(std::move(address)) {}
    ~UnclaimedCopy() {
        if (!kept_) remove_local_copy(req_, address_);
    }
    UnclaimedCopy(const UnclaimedCopy&) = delete;
    UnclaimedCopy& operator=(const UnclaimedCopy&) = delete;

    const std::string& address() const { return address_; }
    // The address for the record: the copy, else `remote` when none was made.
    const std::string& address_or(const std::string& remote) const {
        return address_.empty() ? remote : address_;
    }
    void kept() { kept_ = true; }

  private:
    const http::Request& req_;
    std::string address_;
    bool kept_ = false;
};

template <Library L>
Reply list_records(http::Request& req) {
    ListQuery q = list_query(req);
    if (!q.error.empty()) return bad_request(q.error);
    return cached_reply(req, list_key(L::kTable, q), {L::kTable}, [&] {
        auto page = L::list(req.db(), q.filter, q.page, q.page_size);
        return paginate(
            [&page](text::JsonWriter& w) {
                for (const auto& record : page.items) write_json(w, *record);
            },
            page.total, q.page, q.page_size);
    });
}

template <Library L>
Reply get_record(http::Request& req) {
    auto record = L::get(req.db(), req.int_param("id"));
    if (!record) return not_found(std::string(L::kNotFound));
    return ok(to_dict(*record));
}

// The star of a PATCH body: nullopt when `favorite` is absent, the flag when it
// is true or false; any other value sets `error`.
std::optional<bool> favorite_member(const Json& body, std::string& error);

// The name (trimmed, not empty) and the star can change, each alone or both;
// a body with neither is refused as before ("name is required"). Every value
// is checked before anything is written.
template <Library L>
Reply update_record(http::Request& req) {
    auto record = L::get(req.db(), req.int_param("id"));
    if (!record) return not_found(std::string(L::kNotFound));
    Json body = req.json_object();
    std::string error;
    std::optional<bool> favorite = favorite_member(body, error);
    if (!error.empty()) return bad_request(error);
    const bool renames = body.contains("name") || !favorite;
    std::string name;
    if (renames) {
        name = text::trimmed(http::text_member(body, "name").value_or(""));
        if (name.empty()) return bad_request("name is required");
    }
    record = renames ? L::rename(req.db(), record->id, name, favorite)
                     : L::set_favorite(req.db(), record->id, *favorite);
    if (!record) return not_found(std::string(L::kNotFound));
    return ok(to_dict(*record));
}

// Removes the row only: the picture file and try-on records stay.
template <Library L>
Reply delete_record(http::Request& req) {
    if (!L::remove(req.db(), req.int_param("id"))) return not_found(std::string(L::kNotFound));
    return ok(nullptr, "Deleted");
}

// Asks the service about a generating record's task and moves the record to
// "ready" or "failed" when the task has ended. Records that are not
// generating, or have no task id, are answered as stored.
template <Library L>
Reply poll_record(http::Request& req) {
    auto& session = req.db();
    const std::int64_t id = req.int_param("id");
    auto record = L::get(session, id);
    if (!record) return not_found(std::string(L::kNotFound));
    if (record->status != "generating" || !record->flux_task_id || record->flux_task_id->empty())
        return ok(to_dict(*record));

    flux_client::Progress task;
    try {
        task = flux_client::get_task(pictova_service(session), *record->flux_task_id, "generate");
    } catch (const ConfigError& e) {
        return config_required(e.what());
    } catch (const std::exception& e) {
        L::log().error("Pictova get_task error: {}", e.what());
        return bad_request(std::string("API error: ") + e.what());
    }

    const std::string status =
        task.status.is_string() ? task.status.template get<std::string>() : "";
    if (status == "done" || status == "failed") {
        const std::string remote = status == "done" && task.result_url.is_string()
                                       ? task.result_url.template get<std::string>()
                                       : "";
        UnclaimedCopy copy(req, local_copy_of(req, remote, L::kSubfolder).value_or(""));
        record = L::finish_generation(session, id, status == "done" ? "ready" : "failed",
                                      copy.address_or(remote));
        if (record) {
            copy.kept();
        } else {
            // Another poll finished the record first (its copy is the one
            // kept), or the row went away while the service was asked.
            record = L::get(session, id);
            if (!record) return not_found(std::string(L::kNotFound));
            return ok(to_dict(*record));
        }
    }

    Json data = to_dict(*record);
    data["progress"] = task.progress;
    data["api_status"] = task.status;
    return ok(std::move(data));
}

template <Library L>
Reply get_presets(http::Request&) {
    return ok(L::presets());
}

// A generation request: a prompt (or one built from preset selections) sent
// once per record. Records made before a failed submission stay.
template <Library L>
Reply create_generated(http::Request& req, const Json& body) {
    std::string name = body.contains("name") ? http::text_member(body, "name").value_or("")
                                             : std::string(L::kDefaultName);

    std::string prompt = http::text_member(body, "prompt").value_or("");
    if (prompt.empty()) {
        auto selections = body.find("selections");
        if (selections == body.end() || http::is_empty_value(*selections))
            return bad_request(std::string(kNothingToGenerate));
        prompt = L::build_prompt(*selections);
    }
    const int count = generation_count(body);

    auto& session = req.db();
    Json forms = Json::array();
    for (int i = 1; i <= count; ++i) {
        if (auto refusal = refusal_without_room(req)) return *refusal;
        db::Text task_id;
        try {
            task_id = flux_client::generate_image(pictova_service(session), prompt);
        } catch (const ConfigError& e) {
            return config_required(e.what());
        } catch (const std::exception& e) {
            L::log().error("Pictova generate error: {}", e.what());
            return bad_request(std::string("Pictova API error: ") + e.what());
        }
        auto record = L::create_generated(session, name, i, count, prompt, task_id);
        forms.push_back(to_dict(*record));
    }
    return created(count > 1 ? std::move(forms) : std::move(forms.front()));
}

}  // namespace fitloom::web::library
