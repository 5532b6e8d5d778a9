// Path matching must never crash or hang, whatever path and method arrive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/reply.h"
#include "http/router.h"

using namespace fitloom::http;

// Matches a method and path cut from the input against one fixed route table, and traps if a match
// carries no handler. The table is built on the first call and kept for the process, so later
// inputs meet the same routes. The handlers are never run, so one stub serves them all.
static Router& router() {
    static Router r = [] {
        Router r;
        Handler h = [](Request&) { return Reply{}; };
        r.mount({"models",
                 "/api/models",
                 {{{"GET", "POST"}, "", h},
                  {{"GET", "PATCH", "DELETE"}, "/<int:model_id>", h},
                  {{"GET"}, "/task/<int:model_id>/poll", h},
                  {{"GET"}, "/presets", h}}});
        r.mount({"generate",
                 "/api/generate",
                 {{{"POST"}, "", h},
                  {{"GET"}, "/task/<flux_task_id>", h},
                  {{"DELETE"}, "/gallery/<int:image_id>", h}}});
        r.add({"GET"}, "/uploads/<path:filename>", h);
        r.add({"GET"}, "/", h);
        r.add({"GET"}, "/<path:path>", h);
        return r;
    }();
    return r;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    auto nl = input.find('\n');
    // Without a newline the whole input is the path and the method is GET. "POST\n/api/models"
    // gives POST and /api/models; later newlines stay in the path.
    std::string method = nl == std::string::npos ? "GET" : input.substr(0, nl);
    std::string path = nl == std::string::npos ? input : input.substr(nl + 1);
    auto m = router().match(method, path);
    if (m.outcome == Router::Outcome::matched && !m.handler) __builtin_trap();
    (void)router().allowed_methods(path);
    (void)split_path(path);
    return 0;
}
