// The configuration of the HTTP application, built once at start-up and only
// read afterwards.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/limits.h"

namespace fitloom::http {

// Cross-origin policy from CORS_ORIGINS: unset or empty allows no other
// origin, "*" allows any, anything else is a comma-separated list compared
// exactly as written.
struct CorsPolicy {
    enum class Mode { none, any, list };
    Mode mode = Mode::none;
    std::vector<std::string> origins;

    static CorsPolicy from_env_value(const char* value);
    bool allows(std::string_view origin) const;
};

struct AppConfig {
    std::filesystem::path upload_folder;     // UPLOAD_FOLDER
    std::filesystem::path thumbnail_folder;  // ~/.fitloom/thumbnails; "" for beside the uploads
    std::filesystem::path base_dir;          // BASE_DIR: sql/ and frontend/dist
    std::filesystem::path ui_folder;         // BASE_DIR/frontend/dist
    std::string database_path;               // ~/.fitloom/fitloom.db
    std::size_t max_content_length = limits::kMaxContentLength;
    CorsPolicy cors;
};

}  // namespace fitloom::http
