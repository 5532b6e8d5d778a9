// Standard Base64 (the RFC 4648 alphabet with "=" padding and no line breaks),
// the encoding in which pictures travel inside data URLs.
#pragma once

#include <string>
#include <string_view>

namespace fitloom::base64 {

std::string encode(std::string_view bytes);

}  // namespace fitloom::base64
