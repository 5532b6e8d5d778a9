// List pages built anew, ours beside the Python peer, in turns: before each
// request a change is committed to the tables the list shows (as a poll or an
// upload does), so no kept answer can serve it. Prints one row per case:
// median and 95th percentile of both servers, and the target.
//
//   list_pages DATABASE OURS_PORT PEER_PORT REPS LAST_PAGE
//
// PEER_PORT 0 measures ours alone. Cases with a search text (`q`) are ours
// only: the peer has no search.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "models/base.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    std::string what;
    std::string path;
    bool peer;
    double target_ms;  // 0: no target
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double p95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// Milliseconds of one GET; -1 when it failed.
double timed_get(httplib::Client& client, const std::string& path) {
    auto start = Clock::now();
    auto r = client.Get(path);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return r && r->status == 200 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: list_pages DATABASE OURS_PORT PEER_PORT REPS LAST_PAGE\n");
        return 2;
    }
    const std::string database = argv[1];
    const int ours_port = std::stoi(argv[2]);
    const int peer_port = std::stoi(argv[3]);
    const int reps = std::stoi(argv[4]);
    const std::string last = argv[5];
    const std::vector<Case> cases = {
        {"gallery page 1 of 100", "/api/generate/gallery?page_size=100", true, 8},
        {"gallery page 1, status=done", "/api/generate/gallery?page_size=100&status=done", true, 8},
        {"gallery page 1, status=failed", "/api/generate/gallery?page_size=100&status=failed", true,
         8},
        {"gallery last page", "/api/generate/gallery?page_size=100&page=" + last, true, 0},
        {"gallery middle page",
         "/api/generate/gallery?page_size=100&page=" + std::to_string(std::stoi(last) / 2), true,
         0},
        {"models page 1 of 100", "/api/models?page_size=100", true, 0},
        {"gallery q=anna (model names)", "/api/generate/gallery?page_size=100&q=anna", false, 0},
        {"gallery q=golden-hour (composition)", "/api/generate/gallery?page_size=100&q=golden-hour",
         false, 0},
        {"gallery q=zq (2 letters, no match)", "/api/generate/gallery?page_size=100&q=zq", false,
         0},
        {"gallery q=e (1 letter, most rows)", "/api/generate/gallery?page_size=100&q=e", false, 0},
        {"gallery q=ev (2 letters)", "/api/generate/gallery?page_size=100&q=ev", false, 0},
        {"models q=anna", "/api/models?page_size=100&q=anna", false, 0},
        {"models q=Chloe 7 (rare)", "/api/models?page_size=100&q=Chloe%207", false, 0},
        {"models q=an (2 letters)", "/api/models?page_size=100&q=an", false, 0},
    };

    fitloom::db::Connection writer(database);
    httplib::Client ours("127.0.0.1", ours_port);
    httplib::Client peer("127.0.0.1", peer_port);
    ours.set_keep_alive(true);
    peer.set_keep_alive(true);

    std::printf("%-38s %-24s %-24s %s\n", "case (built anew)", "ours p50 / p95 ms",
                "peer p50 / p95 ms", "target");
    double first_page = 0;
    for (const auto& c : cases) {
        std::vector<double> a, b;
        int failed = 0;
        for (int i = 0; i < reps; ++i) {
            // One committed change to each table the lists show.
            writer.exec("UPDATE generated_images SET favorite = favorite WHERE id = 1");
            writer.exec("UPDATE models SET favorite = favorite WHERE id = 1");
            double ms = timed_get(ours, c.path);
            ms < 0 ? ++failed : (a.push_back(ms), 0);
            if (peer_port && c.peer) {
                ms = timed_get(peer, c.path);
                ms < 0 ? ++failed : (b.push_back(ms), 0);
            }
        }
        char mine[64], theirs[64], target[96] = "-";
        std::snprintf(mine, sizeof mine, "%.2f / %.2f", median(a), p95(a));
        if (b.empty())
            std::snprintf(theirs, sizeof theirs, "-");
        else
            std::snprintf(theirs, sizeof theirs, "%.2f / %.2f (%.1fx)", median(b), p95(b),
                          median(b) / std::max(median(a), 1e-6));
        if (c.target_ms > 0) {
            std::snprintf(target, sizeof target, "p50 < %.0f ms: %s", c.target_ms,
                          median(a) < c.target_ms ? "yes" : "NO");
        }
        if (c.what == "gallery page 1 of 100") first_page = median(a);
        if (c.what == "gallery last page") {
            std::snprintf(target, sizeof target, "< 3x page 1 (%.2f ms): %s", 3 * first_page,
                          median(a) < 3 * first_page ? "yes" : "NO");
        }
        std::printf("%-38s %-24s %-24s %s%s\n", c.what.c_str(), mine, theirs, target,
                    failed ? (" [" + std::to_string(failed) + " failed]").c_str() : "");
        std::fflush(stdout);
    }
    return 0;
}
