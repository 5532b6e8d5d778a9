// Reading UTF-8 text one code point at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace fitloom::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence that starts at `i` and moves `i` past it. A malformed,
// overlong or truncated sequence, or an encoded surrogate, gives U+FFFD and
// moves past one byte. `i` must be below s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace fitloom::utf8
