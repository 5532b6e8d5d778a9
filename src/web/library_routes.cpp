/*
 * Reads the count and the star out of request bodies and looks after the picture files under the
 * upload folder. When a task ends, local_copy_of fetches its picture, and remove_local_copy takes
 * the file away again if no record came to name it. The functions share no state: the folder is
 * taken from the request's configuration on each call.
 */
#include "web/library_routes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pictures/local_address.h"
#include "platform/limits.h"
#include "platform/stored_file.h"
#include "text/strings.h"

namespace fitloom::web::library {
namespace {

// Clamping happens in 64 bits before the narrowing cast, so 5000000000 becomes 3 and not some
// wrapped int.
int clamp_count(std::int64_t n) {
    return static_cast<int>(std::clamp<std::int64_t>(n, kMinCount, kMaxCount));
}

// Text holding a whole decimal number (blanks around it and a sign allowed),
// read without overflow: anything beyond the clamp range saturates.
int count_from_text(const std::string& text) {
    std::string t = text::trimmed(text);
    std::string_view digits = t;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The empty test is needed because all_of is true for an empty range: blank text or a lone "-"
    // would otherwise pass as 0.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw http::BadValue("count is not a whole number: '" +
                             text::quote_start(text, limits::kMaxQuotedValueBytes) + "'");
    std::int64_t magnitude = 0;
    // Capping at 1000 on each step keeps the product small however long the text is. "25" goes 2,
    // 25 and is clamped to 3; "-2" becomes -2 and is clamped to 1.
    for (char c : digits) magnitude = std::min<std::int64_t>(magnitude * 10 + (c - '0'), 1000);
    return clamp_count(negative ? -magnitude : magnitude);
}

}  // namespace

int generation_count(const Json& body) {
    auto it = body.find("count");
    if (it == body.end()) return 1;
    const Json& value = *it;
    // Tested before the signed case, as is_number_integer() is true for unsigned values too. The
    // comparison stays unsigned because a value above the signed range could turn negative in the
    // cast and give 1 instead of 3.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxCount)
                   ? kMaxCount
                   : clamp_count(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    }
    if (value.is_number_integer()) return clamp_count(value.get<std::int64_t>());
    if (value.is_number_float()) {
        // 2.9 is cut to 2, while 0.9 is cut to 0 and raised to 1. Both limits are tested before
        // the cast, which is undefined for values an int cannot hold.
        double cut = std::trunc(value.get<double>());
        if (!(cut >= kMinCount)) return kMinCount;  // also NaN
        if (cut >= kMaxCount) return kMaxCount;
        return static_cast<int>(cut);
    }
    if (value.is_string()) return count_from_text(value.get_ref<const std::string&>());
    throw http::BadValue("count is not a whole number");
}

std::optional<bool> favorite_member(const Json& body, std::string& error) {
    auto it = body.find("favorite");
    if (it == body.end()) return std::nullopt;
    if (!it->is_boolean()) {
        error = "favorite must be true or false";
        return std::nullopt;
    }
    return it->get<bool>();
}

// `i` counts from 1: "Coat" as the second of three becomes "Coat #2".
std::string numbered_name(const std::string& name, int i, int count) {
    return count > 1 ? name + " #" + std::to_string(i) : name;
}

std::string store_upload(const http::Request& req, const httplib::MultipartFormData& part,
                         std::string_view subfolder) {
    std::string stored =
        image_utils::save_upload(part.content, req.config().upload_folder / subfolder);
    return "/uploads/" + std::string(subfolder) + "/" + stored;
}

std::optional<std::string> local_copy_of(const http::Request& req, const std::string& remote,
                                         std::string_view subfolder) {
    auto made =
        image_utils::download_to_local(remote, std::string(subfolder), req.config().upload_folder);
    // An address that comes back unchanged is not a new file. Passing it on as a copy would let
    // UnclaimedCopy delete a picture that another record may use.
    if (!made || made->empty() || *made == remote) return std::nullopt;
    return made;
}

std::optional<Reply> refusal_without_room(const http::Request& req) {
    auto room = stored_file::free_bytes(req.config().upload_folder);
    if (!room || *room >= limits::kRoomForATask) return std::nullopt;
    return error(507,
                 "The disk that holds your library is full: free some space, then try again. "
                 "Nothing was sent to the image service.");
}

void remove_local_copy(const http::Request& req, const std::string& address) {
    // A service's address, kept when its picture could not be fetched, is
    // no file of ours.
    if (address.rfind("/uploads/", 0) != 0) return;
    if (auto path = local_address::resolve(address, req.config().upload_folder)) {
        std::error_code ec;
        // The error_code form reports failure without throwing, which matters because this runs
        // inside a destructor.
        std::filesystem::remove(*path, ec);
    }
}

}  // namespace fitloom::web::library
