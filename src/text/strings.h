// Small helpers on bytes of text: white space, digits and ASCII letter case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fitloom::text {

// Space, tab, newline, carriage return, vertical tab or form feed.
bool is_space(char c);

// `s` without leading and trailing white space.
std::string_view trim(std::string_view s);

// The same, as a text of its own.
std::string trimmed(std::string_view s);

// True for one or more ASCII digits and nothing else.
bool all_digits(std::string_view s);

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);

// At most `n` bytes of `s`, cut before a UTF-8 sequence rather than inside it.
std::string utf8_prefix(std::string_view s, std::size_t n);

// `s` when it has at most `n` bytes, else its UTF-8-safe prefix and "…".
std::string quote_start(std::string_view s, std::size_t n);

// `s` with its control characters written out, so that it stays on one line
// of a log: newline, carriage return and tab as \n, \r and \t, the other
// bytes below 0x20 and DEL as \xNN. Every other byte as it is.
std::string escape_controls(std::string_view s);

}  // namespace fitloom::text
