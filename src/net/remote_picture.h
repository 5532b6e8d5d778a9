// The one way the studio fetches a remote picture: a GET whose address came
// from outside (a task's result, a record's picture address, an address to
// save), judged on every connection by fetch_guard.h, bounded by
// limits::kMaxFetchBytes and streamed. A status outside 200..299 fails before
// the first byte of the body is handed on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "net/client.h"

namespace fitloom::net {

// Hands the body to `on_chunk` as it arrives (pieces of at most 8192 bytes).
// `on_accepted` runs once, after the status was found good and before the
// first chunk. Throws ClientError (refused, too_large, transport, or
// transport with "answered status N"); an exception of a callback ends the
// transfer and is rethrown.
void fetch_picture(const std::string& url, std::chrono::seconds timeout,
                   const std::function<void()>& on_accepted,
                   const std::function<void(std::string_view chunk)>& on_chunk);

// The whole body in memory (at most limits::kMaxFetchBytes).
std::string fetch_picture_bytes(const std::string& url, std::chrono::seconds timeout);

}  // namespace fitloom::net
