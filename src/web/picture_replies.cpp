/*
 * Answers a request for a stored picture or its thumbnail, with a validator and long-lived
 * caching. picture_reply settles which file to send, getting the thumbnail from thumbnails::ensure
 * when a width is asked for, and both paths end in cached_file. There the file's tag is held
 * against If-None-Match, and the answer is either an empty 304 or the file.
 */
#include "web/picture_replies.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "http/static_files.h"
#include "pictures/thumbnails.h"
#include "platform/limits.h"
#include "platform/logging.h"
#include "text/strings.h"

namespace fitloom::web {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCacheControl = "private, max-age=31536000, immutable";

auto& log() {
    static auto logger = logging::get("web.picture_replies");
    return logger;
}

// A strong validator from the file's size and modification time.
std::string etag_of(const fs::path& file, std::string_view prefix) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    auto time = fs::last_write_time(file, ec);
    auto ticks = time.time_since_epoch().count();
    char buffer[96];
    // The quotes are part of the tag. Prefix w320-, size 255 and tick count 4096 give
    // "w320-ff-1000", both numbers in hex.
    std::snprintf(buffer, sizeof buffer, "\"%.*s%llx-%llx\"", static_cast<int>(prefix.size()),
                  prefix.data(), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(ticks));
    return buffer;
}

// If-None-Match: "*" or a comma-separated list of tags, weak ones compared
// without their W/ prefix.
bool client_holds(const http::Request& req, const std::string& etag) {
    if (!req.raw().has_header("If-None-Match")) return false;
    const std::string header = req.raw().get_header_value("If-None-Match");
    std::string_view rest = header;
    // One tag a round: for W/"a", "b" the first compares "a" and the second "b". The quotes stay
    // on, since etag carries them too.
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view tag = text::trim(rest.substr(0, comma));
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == etag) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

Reply cached_file(const http::Request& req, const fs::path& file, std::string_view prefix) {
    const std::string etag = etag_of(file, prefix);
    Reply reply;
    if (client_holds(req, etag)) {
        reply.status = 304;
        reply.empty_body = true;
    } else {
        reply = http::file_reply(file);
    }
    // Added after the branch, because the assignment from file_reply replaces the whole reply; the
    // 304 gets the same two headers this way.
    reply.headers.emplace_back("ETag", etag);
    reply.headers.emplace_back("Cache-Control", kCacheControl);
    return reply;
}

std::string widths_text() {
    std::string out;
    for (std::size_t i = 0; i < std::size(limits::kThumbnailWidths); ++i) {
        if (i) out += i + 1 == std::size(limits::kThumbnailWidths) ? " or " : ", ";
        out += std::to_string(limits::kThumbnailWidths[i]);
    }
    return out;
}

}  // namespace

Reply picture_reply(const http::Request& req, const fs::path& file, const fs::path& relative) {
    auto w = req.query("w");
    if (!w) return cached_file(req, file, "");

    // Stays 0 for text that is not a whole number and for values outside 1 to 99999, so those go
    // through the same width check below. The upper bound also keeps the cast to int in range.
    int width = 0;
    try {
        auto n = http::parse_whole_number(*w);
        if (n > 0 && n < 100000) width = static_cast<int>(n);
    } catch (const http::BadValue&) {
    }
    if (!thumbnails::allowed_width(width)) return bad_request("w must be " + widths_text());

    fs::path root = req.config().thumbnail_folder;
    // Without a configured folder, thumbnails go beside the uploads: /data/uploads gives
    // /data/thumbnails.
    if (root.empty()) root = req.config().upload_folder.parent_path() / "thumbnails";
    try {
        fs::path thumb = thumbnails::ensure(file, relative, root, width);
        return cached_file(req, thumb, "w" + std::to_string(width) + "-");
    } catch (const thumbnails::ThumbnailError& e) {
        log()->warn("No thumbnail of {}: {}", relative.string(), e.what());
        return bad_request("This file has no thumbnail: it is not a picture that can be read");
    }
}

}  // namespace fitloom::web
