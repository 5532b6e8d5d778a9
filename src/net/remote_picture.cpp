/*
 * Wraps stream_outside with the size limit and a status check that throws on an answer outside
 * 200..299, in a streaming form and in one that collects the chunks into a string.
 */
#include "net/remote_picture.h"

#include "platform/limits.h"

namespace fitloom::net {

void fetch_picture(const std::string& url, std::chrono::seconds timeout,
                   const std::function<void()>& on_accepted,
                   const std::function<void(std::string_view chunk)>& on_chunk) {
    bool accepted = false;
    stream_outside(
        url, timeout, limits::kMaxFetchBytes,
        [&](long status) {
            if (status < 200 || status > 299) {
                throw ClientError(
                    ClientError::Kind::transport,
                    "GET " + redact_url(url) + " answered status " + std::to_string(status));
            }
            accepted = true;
            // The callback is optional: fetch_picture_bytes passes nullptr, and calling an empty
            // std::function would throw.
            if (on_accepted) on_accepted();
        },
        on_chunk);
    // Covers a transfer that returned without the status callback ever having run.
    if (!accepted) {
        throw ClientError(ClientError::Kind::transport,
                          "GET " + redact_url(url) + " gave no answer");
    }
}

std::string fetch_picture_bytes(const std::string& url, std::chrono::seconds timeout) {
    std::string body;
    fetch_picture(url, timeout, nullptr, [&](std::string_view chunk) { body.append(chunk); });
    return body;
}

}  // namespace fitloom::net
