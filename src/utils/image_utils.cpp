#include "utils/image_utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "net/client.h"
#include "platform/limits.h"
#include "platform/logging.h"
#include "text/uuid.h"

namespace fitloom::image_utils {
namespace {

namespace fs = std::filesystem;

auto log = fitloom::logging::get("utils.image_utils");

constexpr std::chrono::seconds kFetchTimeout{60};

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

std::string stored_name() {
    return random_hex_uuid() + ".jpg";
}

// Writes a new file; on any failure the partial file is removed.
void write_file(const fs::path& path, std::string_view data) {
    std::FILE* raw = std::fopen(path.c_str(), "wbx");
    if (!raw) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, &std::fclose);
    errno = 0;
    bool written = std::fwrite(data.data(), 1, data.size(), raw) == data.size();
    int error = errno;
    if (std::fclose(file.release()) != 0) {
        written = false;
        if (error == 0) error = errno;
    }
    if (!written) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw std::system_error(error ? error : EIO, std::generic_category(),
                                "cannot write " + path.string());
    }
}

}  // namespace

bool allowed_file(const std::string& filename) {
    auto dot = filename.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = lower_ascii(filename.substr(dot + 1));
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
    write_file(upload_folder / name, jpeg);
    return name;
}

std::optional<std::string> download_to_local(const std::optional<std::string>& url,
                                             const std::string& subfolder,
                                             const fs::path& upload_folder) {
    if (!url || url->empty() || url->front() == '/') return url;
    try {
        net::ClientRequest request;
        request.method = "GET";
        request.url = *url;
        request.timeout = kFetchTimeout;
        request.max_body = limits::kMaxFetchBytes;
        net::ClientResponse answer = net::perform(request);
        if (answer.status >= 400) {
            throw std::runtime_error("HTTP status " + std::to_string(answer.status));
        }
        std::string jpeg = normalise_picture(answer.body);
        std::string name = stored_name();
        fs::create_directories(upload_folder / subfolder);
        write_file(upload_folder / subfolder / name, jpeg);
        return "/uploads/" + subfolder + "/" + name;
    } catch (const std::exception& e) {
        log->error("Failed to download {}: {}", *url, e.what());
    } catch (...) {
        log->error("Failed to download {}: {}", *url, "unknown error");
    }
    return std::nullopt;
}

}  // namespace fitloom::image_utils
