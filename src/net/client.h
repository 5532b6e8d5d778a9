// Outbound HTTP(S) over libcurl: the one adapter through which the program
// calls out. TLS is verified, only http and https addresses are accepted, and
// error texts carry the method, the address without its query and curl's
// description: never a header value.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/limits.h"

namespace fitloom::net {

struct ClientError : std::runtime_error {
    enum class Kind { bad_url, transport, too_large };
    ClientError(Kind error_kind, const std::string& what)
        : std::runtime_error(what), kind(error_kind) {}
    Kind kind;
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::seconds timeout{30};
    std::size_t max_body = limits::kMaxApiAnswerBytes;
};

struct ClientResponse {
    long status = 0;
    std::string body;
    std::string content_type;
};

// Initialises libcurl once; every call below does it on first use, but the
// program calls it at start-up, before any thread is started.
void global_init();

// Throws ClientError(bad_url) unless `url` is an absolute http or https address with a host.
void validate_url(const std::string& url);

// One request; the whole answer body is returned whatever its status. Throws
// ClientError for a bad address, a transport failure or time-out, and a body
// over `max_body` (refused while it streams in).
ClientResponse perform(const ClientRequest& request);

// A GET whose body is handed to `on_chunk` as it arrives (pieces of at most
// 8192 bytes). `on_status` runs once with the final status before the first
// chunk; an exception thrown from either callback ends the transfer and is
// rethrown. Transport failures throw ClientError.
void stream_get(const std::string& url, std::chrono::seconds timeout,
                const std::function<void(long status)>& on_status,
                const std::function<void(std::string_view chunk)>& on_chunk);

// Address without its query and fragment, for messages and logs.
std::string redact_url(const std::string& url);

}  // namespace fitloom::net
