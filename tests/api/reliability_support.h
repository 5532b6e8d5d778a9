// Helpers of the robustness tests (hostile input, outside faults, other
// sites, load, crashes, secrets): multipart bodies, answers read without
// trusting them, a studio wired to the fakes, and direct looks into the
// database file with the SQLite C API.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fakes/fixture_picture.h"
#include "fakes_control.h"
#include "multipart.h"
#include "test_support.h"

namespace reliability {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::FakesControl;
using testing_support::FakeServices;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

inline std::string png() {
    return fakes::fixture_png();
}
inline std::string jpeg() {
    return fakes::fixture_jpeg();
}

using testing_support::multipart;
using testing_support::Multipart;
using testing_support::Part;

// An answer as it came: the status, the raw body and, when the body is JSON,
// its value. A missing answer has status 0.
struct Answer {
    int status = 0;
    std::string raw;
    json body;  // null when the body is not JSON
    std::string error;

    bool is_envelope() const {
        return body.is_object() && body.contains("success") && body.contains("message") &&
               body.contains("data");
    }
    std::string message() const {
        return body.is_object() && body.contains("message") && body["message"].is_string()
                   ? body["message"].get<std::string>()
                   : "";
    }
    const json& data() const { return body.at("data"); }
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
    if (a.status == 0) return os << "no answer (" << a.error << ")";
    return os << a.status << " " << a.raw.substr(0, 400);
}

inline Answer answer_of(const httplib::Result& r) {
    Answer a;
    if (!r) {
        a.error = httplib::to_string(r.error());
        return a;
    }
    a.status = r->status;
    a.raw = r->body;
    a.body = json::parse(r->body, nullptr, false);
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
}

// The envelope of a failure: success false, data null, the message given.
inline void expect_failure(const Answer& a, int status, const std::string& message,
                           const std::string& what = "") {
    EXPECT_EQ(a.status, status) << what << ": " << a;
    ASSERT_TRUE(a.is_envelope()) << what << ": " << a;
    EXPECT_EQ(a.body["success"], false) << what << ": " << a;
    EXPECT_TRUE(a.body["data"].is_null()) << what << ": " << a;
    if (!message.empty()) {
        EXPECT_EQ(a.message(), message) << what << ": " << a;
    }
}

// The server still answers a plain request at once.
inline void expect_serving(const ServerProcess& server, const std::string& after) {
    auto c = server.client();
    c.set_read_timeout(10, 0);
    Answer a = answer_of(c.Get("/api/settings"));
    EXPECT_EQ(a.status, 200) << "after " << after << ": " << a;
}

// Occurrences of `needle` in `text`.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos;
         pos += needle.size())
        ++n;
    return n;
}

// The real studio in server-only mode, its image service at the fakes.
inline ServerOptions studio_options(const FakeServices& fakes) {
    ServerOptions options;
    options.env["PICTOVA_ORIGIN"] = fakes.origin();
    options.env["CORS_ORIGINS"] = std::nullopt;
    options.env["LOG_LEVEL"] = std::nullopt;
    return options;
}

// Saves both keys and points the chat gateway at the fakes.
inline void configure(const ServerProcess& server, const FakeServices& fakes,
                      const std::string& pictova_key = "test-pictova-key",
                      const std::string& openrouter_key = "test-openrouter-key") {
    auto c = server.client();
    json settings = {{"pictova_api_key", pictova_key},
                     {"openrouter_api_key", openrouter_key},
                     {"openrouter_model", "vision-test"},
                     {"openrouter_base_url", fakes.origin() + "/v1"}};
    Answer a = answer_of(c.Put("/api/settings", settings.dump(), "application/json"));
    if (a.status != 200) throw std::runtime_error("saving the settings failed: " + a.raw);
}

// A database file opened with the SQLite C API, read-only unless asked.
class DatabaseFile {
  public:
    explicit DatabaseFile(const fs::path& path, bool writable = false) {
        int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + path.string() + ": " + msg);
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~DatabaseFile() { sqlite3_close(db_); }
    DatabaseFile(const DatabaseFile&) = delete;
    DatabaseFile& operator=(const DatabaseFile&) = delete;

    // The rows of a query, each row's columns as text ("" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) const {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        std::vector<std::vector<std::string>> out;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto text = sqlite3_column_text(st, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            out.push_back(std::move(row));
        }
        std::string err = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + err);
        return out;
    }

    // "ok" for a sound file, else the problems SQLite found.
    std::string integrity() const {
        std::string out;
        for (const auto& row : rows("PRAGMA integrity_check")) {
            if (!out.empty()) out += "; ";
            out += row.at(0);
        }
        return out;
    }

    std::set<long long> ids(const std::string& table) const {
        std::set<long long> out;
        for (const auto& row : rows("SELECT id FROM " + table)) out.insert(std::stoll(row.at(0)));
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// The ids of `expected` that `present` lacks.
inline std::vector<long long> missing_ids(const std::set<long long>& expected,
                                          const std::set<long long>& present) {
    std::vector<long long> out;
    for (long long id : expected) {
        if (!present.count(id)) out.push_back(id);
    }
    return out;
}

}  // namespace reliability
