/*
 * Turns a picture's address into a data URL: the bytes are read from the upload folder or fetched
 * over HTTP, then Base64-encoded behind a MIME type. That type comes from the extension in the
 * address alone; neither the bytes nor the response's headers are consulted. Both routes hold the
 * picture in memory before encoding starts.
 */
#include "pictures/data_url.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "net/client.h"
#include "pictures/local_address.h"
#include "platform/limits.h"
#include "text/base64.h"

namespace fitloom::data_url {
namespace {

constexpr std::chrono::seconds kFetchTimeout{30};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string read_local(const std::string& address, const std::filesystem::path& upload_folder) {
    auto path = local_address::resolve(address, upload_folder);
    if (!path) throw ImageUnavailable("Image file not found: " + address);
    std::error_code ec;
    // With the error_code overload a failed file query yields false instead of throwing, so it
    // ends in the same ImageUnavailable.
    if (!std::filesystem::is_regular_file(*path, ec)) {
        throw ImageUnavailable("Image file not found: " + address);
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) throw ImageUnavailable("Image file cannot be read: " + address);
    std::ostringstream bytes;
    // An empty file inserts nothing and sets failbit on `bytes`, not on `in`, so the result is an
    // empty string rather than an error.
    bytes << in.rdbuf();
    if (in.bad()) throw ImageUnavailable("Image file cannot be read: " + address);
    return std::move(bytes).str();
}

std::string fetch_remote(const std::string& url) {
    net::ClientRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = kFetchTimeout;
    request.max_body = limits::kMaxFetchBytes;
    net::ClientResponse response = net::perform(request);
    if (response.status < 200 || response.status > 299) {
        throw ImageUnavailable("Fetching " + net::redact_url(url) + " answered status " +
                               std::to_string(response.status));
    }
    return std::move(response.body);
}

}  // namespace

std::string make(std::string_view mime_type, std::string_view bytes) {
    std::string out = "data:";
    out += mime_type;
    out += ";base64,";
    out += base64::encode(bytes);
    return out;
}

std::string mime_for_extension(std::string_view extension) {
    std::string ext = lower_ascii(extension);
    if (ext == "png") return "image/png";
    if (ext == "webp") return "image/webp";
    return "image/jpeg";  // jpg, jpeg and everything else
}

std::string file_extension(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    // `a.tar.gz` gives `gz`; both `photo` and `photo.` give an empty string, which
    // mime_for_extension maps to image/jpeg.
    return dot == std::string_view::npos ? std::string() : std::string(file_name.substr(dot + 1));
}

std::string remote_extension(std::string_view url) {
    // Cutting the query first keeps its dots out of the search: `a.png?v=1.webp` gives `png`.
    std::string_view before_query = url.substr(0, url.find('?'));
    auto dot = before_query.rfind('.');
    return std::string(dot == std::string_view::npos ? before_query : before_query.substr(dot + 1));
}

std::string to_base64_image(const std::string& address,
                            const std::filesystem::path& upload_folder) {
    // Searching back from position 0 can match only at the start, so this is a case-sensitive
    // prefix test.
    if (address.rfind("http", 0) == 0) {
        std::string bytes = fetch_remote(address);
        return make(mime_for_extension(remote_extension(address)), bytes);
    }
    std::string bytes = read_local(address, upload_folder);
    std::string_view name = address;
    auto slash = name.rfind('/');
    // Dropping the folders stops a dot in one of them from passing as an extension: `v1.2/photo`
    // becomes `photo`, not `2/photo`.
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return make(mime_for_extension(file_extension(name)), bytes);
}

}  // namespace fitloom::data_url
