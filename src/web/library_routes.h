// The routes that the two picture libraries (models and garments) share:
// listing, reading, renaming, deleting, polling a generation task, the presets
// table and the generation of one to three records from a prompt.
//
// Each handler is a template over a library type that names the record kind
// and its store:
//
//   struct SomeLibrary {
//       using Record = ...;                           // models::Model, models::Clothing
//       static constexpr std::string_view kNotFound;  // "Model not found"
//       static constexpr std::string_view kSubfolder; // "models"
//       static constexpr std::string_view kDefaultName;  // name of an unnamed generation
//       static spdlog::logger& log();
//       static std::shared_ptr<Record> get(db::Session&, std::int64_t id);
//       static dao::Page<Record> list(db::Session&, std::int64_t page,
//                                     std::int64_t page_size, const std::string& status);
//       static std::shared_ptr<Record> update_status(db::Session&, std::int64_t id,
//                                                    const std::string& status,
//                                                    const std::string& image_url);
//       static void save(db::Session&, const Record&);
//       static bool remove(db::Session&, std::int64_t id);
//       static Json presets();
//       static std::string build_prompt(const Json& selections);
//       // Creates (and names) generated record number `i` of `count`.
//       static std::shared_ptr<Record> create_generated(db::Session&, const std::string& name,
//                                                       int i, int count,
//                                                       const std::string& prompt,
//                                                       const db::Text& task_id);
//   };
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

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

// The address a finished task leaves on its record: the local copy of
// `result_url`, or `result_url` itself when the copy failed. "" when the task
// gave no address.
std::string finished_address(const http::Request& req, const Json& result_url,
                             std::string_view subfolder);

template <class Library>
Reply list_records(http::Request& req) {
    ListQuery q = list_query(req);
    return cached_reply(req, list_key(Library::kSubfolder, q), [&] {
        auto page = Library::list(req.db(), q.page, q.page_size, q.status);
        Json items = Json::array();
        for (const auto& record : page.items) items.push_back(to_dict(*record));
        return paginate(std::move(items), page.total, q.page, q.page_size);
    });
}

template <class Library>
Reply get_record(http::Request& req) {
    auto record = Library::get(req.db(), req.int_param("id"));
    if (!record) return not_found(std::string(Library::kNotFound));
    return ok(to_dict(*record));
}

// Only the name can change; it is trimmed and must not be empty.
template <class Library>
Reply rename_record(http::Request& req) {
    auto record = Library::get(req.db(), req.int_param("id"));
    if (!record) return not_found(std::string(Library::kNotFound));
    Json body = req.json_object();
    std::string name = text::trimmed(http::text_member(body, "name").value_or(""));
    if (name.empty()) return bad_request("name is required");
    record->name = name;
    Library::save(req.db(), *record);
    return ok(to_dict(*record));
}

// Removes the row only: the picture file and try-on records stay.
template <class Library>
Reply delete_record(http::Request& req) {
    if (!Library::remove(req.db(), req.int_param("id")))
        return not_found(std::string(Library::kNotFound));
    return ok(nullptr, "Deleted");
}

// Asks the service about a generating record's task and moves the record to
// "ready" or "failed" when the task has ended. Records that are not
// generating, or have no task id, are answered as stored.
template <class Library>
Reply poll_record(http::Request& req) {
    auto& session = req.db();
    const std::int64_t id = req.int_param("id");
    auto record = Library::get(session, id);
    if (!record) return not_found(std::string(Library::kNotFound));
    if (record->status != "generating" || !record->flux_task_id || record->flux_task_id->empty())
        return ok(to_dict(*record));

    flux_client::Progress task;
    try {
        task = flux_client::get_task(pictova_service(session), *record->flux_task_id, "generate");
    } catch (const ConfigError& e) {
        return config_required(e.what());
    } catch (const std::exception& e) {
        Library::log().error("Pictova get_task error: {}", e.what());
        return bad_request(std::string("API error: ") + e.what());
    }

    const std::string status =
        task.status.is_string() ? task.status.template get<std::string>() : "";
    if (status == "done") {
        std::string address = finished_address(req, task.result_url, Library::kSubfolder);
        record = Library::update_status(session, id, "ready", address);
    } else if (status == "failed") {
        record = Library::update_status(session, id, "failed", "");
    }
    // The row went away while the service was asked.
    if (!record) return not_found(std::string(Library::kNotFound));

    Json data = to_dict(*record);
    data["progress"] = task.progress;
    data["api_status"] = task.status;
    return ok(std::move(data));
}

template <class Library>
Reply get_presets(http::Request&) {
    return ok(Library::presets());
}

// A generation request: a prompt (or one built from preset selections) sent
// once per record. Records made before a failed submission stay.
template <class Library>
Reply create_generated(http::Request& req, const Json& body) {
    std::string name = body.contains("name") ? http::text_member(body, "name").value_or("")
                                             : std::string(Library::kDefaultName);

    std::string prompt = http::text_member(body, "prompt").value_or("");
    if (prompt.empty()) {
        auto selections = body.find("selections");
        if (selections == body.end() || http::is_empty_value(*selections))
            return bad_request(std::string(kNothingToGenerate));
        prompt = Library::build_prompt(*selections);
    }
    const int count = generation_count(body);

    auto& session = req.db();
    Json forms = Json::array();
    for (int i = 1; i <= count; ++i) {
        db::Text task_id;
        try {
            task_id = flux_client::generate_image(pictova_service(session), prompt);
        } catch (const ConfigError& e) {
            return config_required(e.what());
        } catch (const std::exception& e) {
            Library::log().error("Pictova generate error: {}", e.what());
            return bad_request(std::string("Pictova API error: ") + e.what());
        }
        auto record = Library::create_generated(session, name, i, count, prompt, task_id);
        forms.push_back(to_dict(*record));
    }
    return created(count > 1 ? std::move(forms) : std::move(forms.front()));
}

}  // namespace fitloom::web::library
