/*
 * Handles text byte by byte with fixed ASCII comparisons, so the locale plays no part and bytes
 * from 0x80 up never count as space, digit or letter.
 */
#include "text/strings.h"

namespace fitloom::text {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result points into the bytes of `s` and is valid only as long as they are.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string trimmed(std::string_view s) {
    return std::string(trim(s));
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// s[n] is the first byte left out; if it continues a sequence, the cut moves back. "é" (C3 A9)
// with n = 1 gives an empty text.
std::string utf8_prefix(std::string_view s, std::size_t n) {
    if (s.size() <= n) return std::string(s);
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

std::string quote_start(std::string_view s, std::size_t n) {
    if (s.size() <= n) return std::string(s);
    // The ellipsis comes on top of `n`: it adds three bytes.
    return utf8_prefix(s, n) + "…";
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Where char is signed, UTF-8 bytes would be negative without this cast and would be
        // escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

}  // namespace fitloom::text
