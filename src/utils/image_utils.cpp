#include "utils/image_utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "net/remote_picture.h"
#include "platform/limits.h"
#include "platform/logging.h"
#include "platform/stored_file.h"
#include "text/strings.h"
#include "text/uuid.h"

namespace fitloom::image_utils {
namespace {

namespace fs = std::filesystem;

auto log = fitloom::logging::get("utils.image_utils");

constexpr std::chrono::seconds kFetchTimeout{60};

std::string stored_name() {
    return random_hex_uuid() + ".jpg";
}

}  // namespace

bool allowed_file(const std::string& filename) {
    auto dot = filename.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = text::ascii_lower(filename.substr(dot + 1));
    return std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), ext) !=
           ALLOWED_EXTENSIONS.end();
}

std::string normalise_picture(std::string_view bytes) {
    return pictures::normalise(bytes);
}

std::string save_upload(const std::string& content, const fs::path& upload_folder) {
    fs::create_directories(upload_folder);
    std::string name = stored_name();
    std::string jpeg = normalise_picture(content);
    stored_file::write(upload_folder / name, jpeg);
    return name;
}

std::optional<std::string> download_to_local(const std::optional<std::string>& url,
                                             const std::string& subfolder,
                                             const fs::path& upload_folder) {
    if (!url || url->empty() || url->front() == '/') return url;
    std::string jpeg;
    try {
        jpeg = normalise_picture(net::fetch_picture_bytes(*url, kFetchTimeout));
    } catch (const std::exception& e) {
        log->error("Failed to download {}: {}", *url, e.what());
        return std::nullopt;
    } catch (...) {
        log->error("Failed to download {}: {}", *url, "unknown error");
        return std::nullopt;
    }
    // A copy that cannot be written here (a full disk) says nothing about the
    // picture: the failure goes to the caller, so that the record is not
    // finished with an address that will expire and a later try makes the copy.
    std::string name = stored_name();
    fs::create_directories(upload_folder / subfolder);
    stored_file::write(upload_folder / subfolder / name, jpeg);
    return "/uploads/" + subfolder + "/" + name;
}

}  // namespace fitloom::image_utils
