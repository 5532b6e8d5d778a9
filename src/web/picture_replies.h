// The answers of /uploads/<folder>/<file>: the stored picture, or with ?w=N
// its thumbnail, each with a validator and long-lived caching (stored names
// are random and never written again), and 304 for a copy the client holds.
#pragma once

#include <filesystem>

#include "http/request.h"
#include "web/response.h"

namespace fitloom::web {

// `file` is the stored file that `relative` (the path under /uploads/) names.
// Without `w` the file itself; with `w` one of limits::kThumbnailWidths its
// thumbnail (other values answer 400).
Reply picture_reply(const http::Request& req, const std::filesystem::path& file,
                    const std::filesystem::path& relative);

}  // namespace fitloom::web
