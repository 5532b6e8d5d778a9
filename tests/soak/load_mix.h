// A realistic mix of requests from many clients at once, for the soak and
// crash tests: uploads of small real pictures, listings, gallery pages,
// polls, settings saves, try-on submissions against the fakes, presets and
// analyses. A ledger keeps every record whose creation was answered, so that
// the tests can look for each of them in the database afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "../api/reliability_support.h"

namespace reliability {

using Clock = std::chrono::steady_clock;

// Records whose creation was answered, per table, less those whose deletion was.
class Ledger {
  public:
    // Called only once an answer has arrived, so an id in here is one the server has promised to
    // keep. The set absorbs a repeated id.
    void created(const std::string& table, long long id) {
        std::lock_guard lock(mutex_);
        ids_[table].insert(id);
    }
    void deleted(const std::string& table, long long id) {
        // Takes the id off the owed list only. The pair in tasks_ stays, so any_task() can still
        // hand out a deleted try-on; erasing an id that is already gone does nothing.
        std::lock_guard lock(mutex_);
        ids_[table].erase(id);
    }
    void ready(const std::string& table, long long id) {
        std::lock_guard lock(mutex_);
        ready_[table].push_back(id);
    }
    // Generated models are held apart from the ready ones: they are owed to the database through
    // created(), but any_ready() does not offer them for a try-on.
    void generating(long long model_id) {
        std::lock_guard lock(mutex_);
        generating_.push_back(model_id);
    }
    // Keeps both ids of a try-on because polls go by the task id and deletions by the image id.
    void task(const std::string& task_id, long long image_id) {
        std::lock_guard lock(mutex_);
        tasks_.emplace_back(task_id, image_id);
    }

    // Hands back a copy, so the caller can walk it without the lock while other clients go on
    // adding. A table with no records gives an empty set.
    std::set<long long> ids(const std::string& table) const {
        std::lock_guard lock(mutex_);
        auto it = ids_.find(table);
        return it == ids_.end() ? std::set<long long>{} : it->second;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [table, ids] : ids_) n += ids.size();
        return n;
    }
    // The generator belongs to the calling thread and needs no lock of its own. The empty check
    // must come before the draw, since a remainder by a size of zero is undefined.
    template <class Rng>
    std::optional<long long> any_ready(const std::string& table, Rng& rng) const {
        std::lock_guard lock(mutex_);
        auto it = ready_.find(table);
        if (it == ready_.end() || it->second.empty()) return std::nullopt;
        return it->second[rng() % it->second.size()];
    }
    template <class Rng>
    std::optional<long long> any_generating(Rng& rng) const {
        std::lock_guard lock(mutex_);
        if (generating_.empty()) return std::nullopt;
        return generating_[rng() % generating_.size()];
    }
    template <class Rng>
    std::optional<std::pair<std::string, long long>> any_task(Rng& rng) const {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return std::nullopt;
        return tasks_[rng() % tasks_.size()];
    }

  private:
    // Guards all four containers; mutable so that the const readers can lock it. It is not
    // recursive, so no method here may call another while holding it.
    mutable std::mutex mutex_;
    std::map<std::string, std::set<long long>> ids_;
    // Vectors rather than sets, for a random pick by index. Entries are added and never removed.
    std::map<std::string, std::vector<long long>> ready_;
    std::vector<long long> generating_;
    std::vector<std::pair<std::string, long long>> tasks_;
};

// Each client thread fills one of these alone, and run() merges them after the join, which is why
// nothing here is atomic or locked.
struct LoadStats {
    // Status 0 stands for a request that got no answer.
    std::map<std::string, std::map<int, long long>> by_operation;  // operation -> status -> n
    std::vector<std::string> unexpected;  // samples of 5xx and lost answers
    long long requests = 0, unexpected_count = 0, lost_after_kill = 0;
    // Wall-clock time set by run(). merge() leaves it alone, because the clients overlap in time
    // and a sum would count the same seconds many times.
    double seconds = 0;

    void merge(const LoadStats& other) {
        // Missing entries start at zero, so 200x3 merged with 200x2 gives 200x5, and an operation
        // seen on one side only is carried over whole.
        for (const auto& [op, statuses] : other.by_operation)
            for (const auto& [status, n] : statuses) by_operation[op][status] += n;
        // Only the samples are capped: 32 clients with 10 each could bring 320, of which the first
        // 30 stay. unexpected_count still holds the full number, so assertions should use that.
        for (const auto& u : other.unexpected)
            if (unexpected.size() < 30) unexpected.push_back(u);
        requests += other.requests;
        unexpected_count += other.unexpected_count;
        lost_after_kill += other.lost_after_kill;
    }
    long long with_status(int status) const {
        long long n = 0;
        for (const auto& [op, statuses] : by_operation) {
            auto it = statuses.find(status);
            if (it != statuses.end()) n += it->second;
        }
        return n;
    }
    // Gives one line per operation with statuses in ascending order, such as "gallery page: 0x2
    // 200x41" for two lost answers and 41 good ones.
    std::string summary() const {
        std::ostringstream out;
        out << requests << " requests in " << seconds << " s";
        for (const auto& [op, statuses] : by_operation) {
            out << "\n  " << op << ":";
            for (const auto& [status, n] : statuses) out << " " << status << "x" << n;
        }
        return out.str();
    }
};

class LoadMix {
  public:
    // Both arguments are kept by reference and must outlive this object.
    LoadMix(const FakeServices& fakes, Ledger& ledger) : fakes_(fakes), ledger_(ledger) {}

    // Uploads a few ready models and garments, so that try-ons can start at once.
    void seed_library(int port, int each = 4) {
        // Alternates the formats in opposite phase: round 0 sends a JPEG model and a PNG garment,
        // round 1 the reverse. With the default of 4, each table gets two of each format.
        for (int i = 0; i < each; ++i) {
            upload(port, "/api/models", "files", "models", i % 2 ? png() : jpeg());
            upload(port, "/api/clothing", "file", "clothing", i % 2 ? jpeg() : png());
        }
    }

    // `clients` threads send the mix to 127.0.0.1:port until `duration` has
    // passed or `stop` is set. With `server_down` set, lost answers are
    // expected (the server was killed) and counted apart.
    LoadStats run(int port, int clients, std::chrono::milliseconds duration,
                  const std::atomic<bool>* stop = nullptr,
                  const std::atomic<bool>* server_down = nullptr) {
        // Sized before the first thread starts and never resized, so each thread's reference to
        // its own slot stays valid.
        std::vector<LoadStats> per(clients);
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        // Written before the threads exist and only read by them afterwards. Two overlapping calls
        // of run() on one object would break that.
        started_ = start;
        const auto deadline = start + duration;
        for (int t = 0; t < clients; ++t) {
            // The index is captured by value because the loop goes on changing it. The rest can be
            // captured by reference, since every thread is joined before this function returns.
            threads.emplace_back([&, t] {
                // A fixed seed per client (17 for client 0, 7936 for client 1) repeats each
                // client's stream of random numbers from run to run. What it picks from the ledger
                // still depends on how the threads interleave.
                std::mt19937 rng(static_cast<unsigned>(t * 7919 + 17));
                // Even clients reuse their connection and odd ones open a new one per request, so
                // both paths are under load at once.
                httplib::Client c = client_for(port, t % 2 == 0);
                // Both conditions are looked at between requests only. A request in flight is
                // waited for, so the run can last longer than its duration.
                while (Clock::now() < deadline && !(stop && stop->load())) {
                    one_request(c, rng, per[t], server_down, t);
                }
            });
        }
        for (auto& th : threads) th.join();
        LoadStats total;
        for (const auto& s : per) total.merge(s);
        total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return total;
    }

  private:
    static httplib::Client client_for(int port, bool keep_alive) {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(keep_alive);
        c.set_connection_timeout(5, 0);
        // A server that accepts a request and then stays silent holds the client this long before
        // the answer counts as lost.
        c.set_read_timeout(60, 0);
        return c;
    }

    void upload(int port, const std::string& path, const std::string& field,
                const std::string& table, const std::string& picture) {
        httplib::Client c = client_for(port, false);
        Multipart m = multipart({{field, picture, "seed.png"}});
        Answer a = answer_of(c.Post(path, m.body, m.content_type));
        // Throwing ends the test here, rather than letting a load run with no pictures for its
        // try-ons.
        if (a.status != 201) throw std::runtime_error("seeding " + path + " failed: " + a.raw);
        long long id = a.data()["id"];
        // One file was sent, so the answer is read as a single object. The id is recorded twice:
        // once as owed to the database, once as available to try-ons.
        ledger_.created(table, id);
        ledger_.ready(table, id);
    }

    template <class Rng>
    void one_request(httplib::Client& c, Rng& rng, LoadStats& stats,
                     const std::atomic<bool>* server_down, int client) {
        struct Op {
            const char* name;
            int weight;
        };
        // The weights add up to 103, so "try-on poll" at 12 is drawn about 12 times in 103. Each
        // name must match a branch below exactly: one without a branch would send nothing and
        // still be counted as a request.
        static const Op ops[] = {
            {"list models", 10},   {"list clothing", 7}, {"gallery page", 12},
            {"list presets", 4},   {"upload model", 8},  {"upload clothing", 6},
            {"generate model", 4}, {"poll model", 6},    {"try-on submit", 10},
            {"try-on poll", 12},   {"settings save", 5}, {"settings read", 5},
            {"preset create", 4},  {"preset update", 2}, {"analysis", 2},
            {"rename model", 3},   {"delete try-on", 1}, {"presets table", 2},
        };
        static const int total_weight = [] {
            int n = 0;
            for (const auto& op : ops) n += op.weight;
            return n;
        }();
        // Walks down the weights: a pick of 20 loses 10, then 7, and the remaining 3 is below 12,
        // which selects "gallery page". The pick is at most 102, so the walk stops inside the
        // table.
        int pick = static_cast<int>(rng() % total_weight);
        const Op* op = ops;
        while (pick >= op->weight) pick -= (op++)->weight;
        const std::string name = op->name;

        Answer a;
        const auto request_start = Clock::now();
        auto json_post = [&](const std::string& path, const json& body) {
            return answer_of(c.Post(path, body.dump(), "application/json"));
        };
        if (name == "list models" || name == "list clothing") {
            std::string path = name == "list models" ? "/api/models" : "/api/clothing";
            // Pages run from 1 to 4 and sizes from 1 to 40, so some requests may ask beyond the
            // last page.
            path += "?page=" + std::to_string(1 + rng() % 4) +
                    "&page_size=" + std::to_string(1 + rng() % 40);
            if (rng() % 4 == 0) path += "&status=ready";
            a = answer_of(c.Get(path));
        } else if (name == "gallery page") {
            a = answer_of(c.Get("/api/generate/gallery?page=" + std::to_string(1 + rng() % 3) +
                                "&page_size=" + std::to_string(5 + rng() % 30)));
        } else if (name == "list presets") {
            a = answer_of(c.Get("/api/composition/presets?page_size=20"));
        } else if (name == "upload model" || name == "upload clothing") {
            const bool model = name == "upload model";
            std::vector<Part> parts;
            int files = model ? 1 + static_cast<int>(rng() % 2) : 1;
            // The extension is drawn separately from the picture, so about half the names
            // contradict their content.
            for (int i = 0; i < files; ++i)
                parts.push_back({model ? "files" : "file", rng() % 2 ? png() : jpeg(),
                                 "p" + std::to_string(i) + (rng() % 2 ? ".png" : ".jpg")});
            if (rng() % 2) parts.push_back({"name", "Soak", std::nullopt});
            Multipart m = multipart(parts);
            a = answer_of(c.Post(model ? "/api/models" : "/api/clothing", m.body, m.content_type));
            // An upload whose answer was cut off is not recorded, so the tests accept it either
            // way, stored or not.
            if (a.status == 201) {
                // The answer may be one object or an array; wrapping the single one lets the same
                // loop serve both.
                json forms = a.data().is_array() ? a.data() : json::array({a.data()});
                for (const auto& f : forms) {
                    ledger_.created(model ? "models" : "clothing", f["id"]);
                    ledger_.ready(model ? "models" : "clothing", f["id"]);
                }
            }
        } else if (name == "generate model") {
            a = json_post("/api/models",
                          {{"prompt", "a model in a red coat"}, {"count", 1 + rng() % 2}});
            if (a.status == 201) {
                json forms = a.data().is_array() ? a.data() : json::array({a.data()});
                for (const auto& f : forms) {
                    ledger_.created("models", f["id"]);
                    ledger_.generating(f["id"]);
                }
            }
        } else if (name == "poll model") {
            auto id = ledger_.any_generating(rng);
            // Returning here skips the counters below, so a draw with nothing to act on is not a
            // request.
            if (!id) return;
            a = answer_of(c.Get("/api/models/task/" + std::to_string(*id) + "/poll"));
        } else if (name == "try-on submit") {
            auto model = ledger_.any_ready("models", rng);
            auto clothing = ledger_.any_ready("clothing", rng);
            if (!model || !clothing) return;
            json body = {{"model_id", *model},
                         {"clothing_id", *clothing},
                         {"style_options", {{"photography", "Editorial"}, {"pose", "Walking"}}}};
            if (rng() % 2) body["composition_prompt"] = "soft window light";
            a = json_post("/api/generate", body);
            if (a.status == 200) {
                // created() must come before task(). Once the task is listed, another client may
                // delete the image; if that deletion reached the ledger first, it would erase
                // nothing and created() would then add back an id that is gone.
                ledger_.created("generated_images", a.data()["id"]);
                ledger_.task(a.data()["flux_task_id"], a.data()["id"]);
            }
        } else if (name == "try-on poll") {
            auto task = ledger_.any_task(rng);
            if (!task) return;
            a = answer_of(c.Get("/api/generate/task/" + task->first));
        } else if (name == "settings save") {
            json body = {{"locale", rng() % 2 ? "en" : "zh-CN"},
                         {"openrouter_model", "vision-" + std::to_string(rng() % 5)}};
            // Keys now and then: each is a write to the credential store, which
            // takes its calls one at a time. At one save in three the mix wrote
            // to it some 30 times a second, far beyond any user, and on a busy
            // two-core machine a save then waited out the store's 5 s limit.
            if (rng() % 20 == 0) {
                body["pictova_api_key"] = "soak-pictova-key";
                body["openrouter_api_key"] = "soak-openrouter-key";
                // Points at the fakes again, so analyses keep going there after the save.
                body["openrouter_base_url"] = fakes_.origin() + "/v1";
            }
            a = answer_of(c.Put("/api/settings", body.dump(), "application/json"));
        } else if (name == "settings read") {
            a = answer_of(c.Get("/api/settings"));
        } else if (name == "presets table") {
            a = answer_of(c.Get(rng() % 2 ? "/api/generate/presets" : "/api/models/presets"));
        } else if (name == "preset create") {
            a = json_post("/api/composition/presets",
                          {{"name", "Soak preset"}, {"pose", "standing"}, {"lighting", "soft"}});
            if (a.status == 200) ledger_.created("composition_presets", a.data()["id"]);
        } else if (name == "preset update") {
            // The mix never deletes presets, so an id from this copy is still valid when the
            // update is sent.
            auto ids = ledger_.ids("composition_presets");
            if (ids.empty()) return;
            auto it = ids.begin();
            std::advance(it, rng() % ids.size());
            a = answer_of(
                c.Put("/api/composition/presets/" + std::to_string(*it),
                      json{{"environment", "studio " + std::to_string(rng() % 100)}}.dump(),
                      "application/json"));
        } else if (name == "analysis") {
            a = json_post("/api/composition/analyze-structured",
                          {{"image_url", "https://pictures.example/ref.jpg"}});
        } else if (name == "rename model") {
            auto id = ledger_.any_ready("models", rng);
            if (!id) return;
            a = answer_of(c.Patch("/api/models/" + std::to_string(*id),
                                  json{{"name", "Renamed " + std::to_string(rng() % 1000)}}.dump(),
                                  "application/json"));
        } else if (name == "delete try-on") {
            auto task = ledger_.any_task(rng);
            if (!task) return;
            a = answer_of(c.Delete("/api/generate/gallery/" + std::to_string(task->second)));
            // A deletion whose answer never came (the kill cut it off) may
            // have been committed: the record is no longer owed.
            if (a.status == 200 || a.status == 0) ledger_.deleted("generated_images", task->second);
        }

        // The failed requests count here too, so requests equals the sum over by_operation.
        ++stats.requests;
        stats.by_operation[name][a.status]++;
        const bool lost = a.status == 0;
        // The caller must set this flag before it kills the server, as the crash test does;
        // otherwise a request cut off in between would count as unexpected.
        if (lost && server_down && server_down->load()) {
            ++stats.lost_after_kill;
            return;
        }
        // A 4xx answer is not unexpected: clients act on each other's records, so one may poll a
        // try-on that another has just deleted.
        if (lost || a.status >= 500) {
            ++stats.unexpected_count;
            if (stats.unexpected.size() < 10) {
                std::ostringstream s;
                s << name << " (client " << client << ") sent after "
                  << std::chrono::duration<double>(request_start - started_).count()
                  << " s, lasted "
                  << std::chrono::duration<double>(Clock::now() - request_start).count()
                  << " s: " << a;
                stats.unexpected.push_back(s.str());
            }
        }
    }

    const FakeServices& fakes_;
    Ledger& ledger_;
    Clock::time_point started_;
};

// What a database file holds of the ledger: the ids it lacks, per table.
inline std::map<std::string, std::vector<long long>> missing_records(const DatabaseFile& db,
                                                                     const Ledger& ledger) {
    // Holds only tables that lack something, so an empty map means that nothing is missing. Call
    // it after the load has been joined, when the ledger no longer changes.
    std::map<std::string, std::vector<long long>> out;
    // These must cover each table name passed to created(). Losses in a table left out of this
    // list would go unnoticed.
    for (const char* table : {"models", "clothing", "generated_images", "composition_presets"}) {
        auto missing = missing_ids(ledger.ids(table), db.ids(table));
        if (!missing.empty()) out[table] = missing;
    }
    return out;
}

inline std::string describe(const std::map<std::string, std::vector<long long>>& missing) {
    std::ostringstream out;
    for (const auto& [table, ids] : missing) {
        out << table << ": " << ids.size() << " missing (";
        // Lists the first ten ids at most, while the number before them is the full count.
        for (std::size_t i = 0; i < ids.size() && i < 10; ++i) out << (i ? " " : "") << ids[i];
        out << ") ";
    }
    return out.str();
}

}  // namespace reliability
