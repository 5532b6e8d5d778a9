// Data URLs ("data:" + MIME type + ";base64," + Base64 of the bytes), the form
// in which stored and uploaded pictures travel to the outside services.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fitloom::data_url {

std::string make(std::string_view mime_type, std::string_view bytes);

// "image/jpeg" for jpg and jpeg, "image/png", "image/webp"; "image/jpeg" for
// every other extension and for none. Letter case does not matter.
std::string mime_for_extension(std::string_view extension);

// The text after the last "." of a file name; empty when it has none.
std::string file_extension(std::string_view file_name);

// The extension of a remote address: the text after the last "." once
// everything from the first "?" on is removed (the whole rest when there is
// no ".").
std::string remote_extension(std::string_view url);

// Thrown by to_base64_image when a picture cannot be read or fetched.
struct ImageUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The data URL of the picture at an image address. An address that begins
// with "http" is fetched (30-second time-out, success status required, body
// bounded by limits::kMaxFetchBytes); any other address is a local address
// read from inside `upload_folder`. Throws ImageUnavailable (or the HTTP
// client's error) when the picture cannot be read or fetched.
std::string to_base64_image(const std::string& address, const std::filesystem::path& upload_folder);

}  // namespace fitloom::data_url
