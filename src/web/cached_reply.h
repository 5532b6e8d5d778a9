// Answers of read-only routes kept until the next committed change: the
// gallery and the library lists are read far more often than anything is
// written, and a page of them takes milliseconds to build.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "http/request.h"
#include "web/response.h"

namespace fitloom::web {

// The answer that `build` gives for `key`, built again only when some
// connection has committed a change to one of `tables` (every table the
// answer shows) since the kept one was made. `key` must name everything the
// answer depends on apart from the database's contents. Only 200 answers are
// kept.
Reply cached_reply(http::Request& req, const std::string& key,
                   std::initializer_list<std::string_view> tables,
                   const std::function<Reply()>& build);

}  // namespace fitloom::web
