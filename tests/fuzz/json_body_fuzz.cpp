// Request bodies: parsing with the depth limit, and the rules that turn a
// body into the object the handlers read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/request.h"
#include "platform/limits.h"

using namespace fitloom::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json(text, fitloom::limits::kMaxJsonDepth);
    if (parsed) {
        (void)is_empty_value(*parsed);
        (void)parsed->dump(-1, ' ', false, Json::error_handler_t::replace);
        if (parsed->is_object()) {
            try {
                (void)text_member(*parsed, "name");
            } catch (const BadValue&) {
            }
        }
    }
    try {
        (void)parse_whole_number(text);
    } catch (const BadValue&) {
    }
    (void)trim(text);
    return 0;
}
