/*
 * Sets the headers that limit what a browser may do with a served file. For uploads the type is
 * decided by the file's first bytes: file_head reads them, raster_type matches them against known
 * signatures, and make_upload_inert turns the result into either a picture type or a download.
 * Files of the interface get fixed headers instead.
 */
#include "web/served_headers.h"

#include <array>
#include <cstring>
#include <fstream>
#include <string_view>

namespace fitloom::web {
namespace {

// The picture type of the first bytes of a file, by content; "" when they
// are not one of the raster formats the studio decodes.
std::string raster_type(std::string_view head) {
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        // The length test comes first: substr throws when its start lies past the end, as it would
        // for WEBP at 8 in a 5-byte file.
        return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
    };
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped. The match needs 12
    // bytes, within the 16 that file_head reads.
    if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
    return "";
}

std::string file_head(const std::filesystem::path& path) {
    std::array<char, 16> buffer{};
    std::ifstream in(path, std::ios::binary);
    in.read(buffer.data(), buffer.size());
    // A file shorter than the buffer puts the stream in a failed state, and gcount then tells how
    // much arrived. A file that cannot be opened gives "", which matches no signature and so ends
    // as an attachment.
    return std::string(buffer.data(), in ? buffer.size() : static_cast<std::size_t>(in.gcount()));
}

}  // namespace

void make_upload_inert(http::Reply& reply) {
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
    if (!reply.file) return;
    std::string type = raster_type(file_head(*reply.file));
    if (!type.empty()) {
        reply.content_type = type;
        return;
    }
    reply.content_type = "application/octet-stream";
    reply.headers.emplace_back("Content-Disposition", "attachment");
}

void add_interface_headers(http::Reply& reply) {
    reply.headers.emplace_back("Content-Security-Policy",
                               "frame-ancestors 'none'; script-src 'self'");
    // Repeats the framing ban for browsers that do not know frame-ancestors.
    reply.headers.emplace_back("X-Frame-Options", "DENY");
}

}  // namespace fitloom::web
