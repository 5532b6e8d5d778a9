// The file-name sanitiser takes any bytes and gives a plain base name that
// stays inside the folder it is joined to, and so do its numbered candidates.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/limits.h"
#include "text/filename_sanitiser.h"
#include "text/utf8.h"

namespace {

namespace fs = std::filesystem;

// The folder stays the parent of the joined name, after "." and ".." are resolved.
bool stays_inside(const std::string& name) {
    const fs::path folder = "/chosen/folder";
    fs::path joined = (folder / name).lexically_normal();
    return joined.parent_path() == folder && joined.filename() == name;
}

bool is_plain_name(const std::string& name) {
    if (name.empty()) return true;
    if (name == "." || name == ".." || name.front() == '.') return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    }
    // Valid UTF-8 throughout: no replacement character was kept.
    for (std::size_t i = 0; i < name.size();) {
        if (fitloom::utf8::next_code_point(name, i) == fitloom::utf8::kReplacement) return false;
    }
    return stays_inside(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view wished(reinterpret_cast<const char*>(data), size);
    std::string name = fitloom::filename_sanitiser::sanitise(wished);
    if (name.size() > fitloom::limits::kMaxSavedNameBytes) __builtin_trap();
    if (!is_plain_name(name)) __builtin_trap();
    if (name.empty()) return 0;
    for (unsigned n : {1u, 7u, fitloom::limits::kMaxSaveCandidates}) {
        std::string candidate = fitloom::filename_sanitiser::candidate_name(name, n);
        if (candidate.size() > 255 || !is_plain_name(candidate)) __builtin_trap();
    }
    return 0;
}
