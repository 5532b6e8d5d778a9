// The schema script splitter takes any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "models/base.h"

// Splits the input as a schema script and traps on an empty piece; a result with no pieces passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& piece : fitloom::db::split_schema_script(text)) {
        if (piece.empty()) __builtin_trap();
    }
    return 0;
}
