// /api/download: the default target folder, the window's folder dialog, and
// saving a stored or remote picture into a folder of the user's choosing.
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "http/request.h"
#include "net/client.h"
#include "pictures/local_address.h"
#include "pictures/picture_save.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "text/filename_sanitiser.h"
#include "text/strings.h"
#include "web/blueprints.h"
#include "web/response.h"
#include "window/loader.h"

namespace fitloom::web {
namespace {

namespace fs = std::filesystem;

// The logger is made on the first call and reused by later ones; C++ guards that first
// initialisation when request threads race.
auto log() {
    static auto logger = logging::get("web.download_bp");
    return logger;
}

// Applies to remote pictures only; copying a stored one has no time limit here.
constexpr std::chrono::seconds kDownloadTimeout{30};
constexpr const char* kFallbackName = "image.jpg";

// The home directory as text, without trailing separators (the root stays "/").
std::string home_text() {
    // The length test stops the loop at one character, so "/home/u//" becomes "/home/u" while "/"
    // survives; an empty home also passes through.
    std::string home = paths::home_dir().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

Reply default_dir(http::Request&) {
    std::string home = home_text();
    fs::path downloads = fs::path(home) / "Downloads";
    std::error_code ec;
    Json data = Json::object();
    // The error_code overload keeps a failed lookup from throwing: it counts as absent and the
    // answer falls back to the home directory.
    data["path"] = fs::exists(downloads, ec) ? downloads.string() : home;
    return ok(std::move(data));
}

Reply browse_folder(http::Request&) {
    Json data = Json::object();
    try {
        window::FolderChoice choice = window::pick_folder();
        // A dialog that ends without a folder is a success with a null path, so the client can
        // tell it from a refusal.
        if (choice.path && !choice.path->empty()) {
            data["path"] = *choice.path;
        } else {
            data["path"] = nullptr;
        }
    } catch (const window::FacilityUnavailable& e) {
        return bad_request(e.what());
    } catch (const window::NoWindow& e) {
        return bad_request(e.what());
    } catch (const std::exception& e) {
        // Only unexpected failures are logged; an unavailable dialog or a missing window is just
        // reported to the client.
        log()->error("browse_folder error: {}", e.what());
        return bad_request(e.what());
    }
    return ok(std::move(data));
}

// Writes the picture at `image_url` into `dir` and gives the chosen name.
std::string write_picture(const http::Request& req, const std::string& image_url,
                          const fs::path& dir, const std::string& name) {
    // Needs a non-empty address, which save_image checks first. A leading slash selects the stored
    // picture: "/uploads/models/a.png" is resolved against the upload folder, while other text
    // goes to the remote fetch.
    if (image_url.front() == '/') {
        auto source = local_address::resolve(image_url, req.config().upload_folder);
        if (!source) throw std::runtime_error("Image file not found: " + image_url);
        return picture_save::copy_local(*source, dir, name);
    }
    return picture_save::fetch_remote(image_url, kDownloadTimeout, dir, name);
}

Reply save_image(http::Request& req) {
    Json body = req.json_object();
    std::string image_url = http::trimmed_member(body, "image_url");
    std::string save_dir = http::trimmed_member(body, "save_dir");
    std::string filename = http::trimmed_member(body, "filename");
    if (image_url.empty()) return bad_request("image_url is required");
    if (save_dir.empty()) return bad_request("save_dir is required");
    if (filename.empty()) return bad_request("filename is required");

    std::error_code ec;
    // The NUL test comes first because system calls end a path at that byte: "/tmp", NUL, "x"
    // would be tested as "/tmp". A missing or unreadable folder gives false instead of throwing.
    if (save_dir.find('\0') != std::string::npos || !fs::is_directory(save_dir, ec))
        return bad_request("Directory not found: " + save_dir);

    std::string name = filename_sanitiser::sanitise(filename);
    // A name that was not blank can still be empty after sanitising.
    if (name.empty()) name = kFallbackName;

    std::string chosen;
    try {
        chosen = write_picture(req, image_url, save_dir, name);
    } catch (const std::exception& e) {
        // Remote addresses are logged without their query, which may carry a signature.
        std::string shown = image_url.front() == '/' ? image_url : net::redact_url(image_url);
        log()->error("Failed to download image {}: {}", shown, e.what());
        return bad_request(std::string("Download failed: ") + e.what());
    }
    Json data = Json::object();
    // Built from the name that write_picture returned, not the requested one, since the two may
    // differ.
    data["saved_path"] = (fs::path(save_dir) / chosen).string();
    return ok(std::move(data));
}

}  // namespace

http::Blueprint download_bp() {
    // Route paths are relative to the prefix, so save_image answers POST /api/download/save.
    return {"download",
            "/api/download",
            {{{"GET"}, "/default-dir", default_dir},
             {{"POST"}, "/browse-folder", browse_folder},
             {{"POST"}, "/save", save_image}}};
}

}  // namespace fitloom::web
