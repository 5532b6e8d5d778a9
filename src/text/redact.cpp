#include "text/redact.h"

namespace fitloom {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the JSON escape at text[pos] when it stands for the ASCII
// character `c`, else 0.
std::size_t escape_of(std::string_view text, std::size_t pos, char c) {
    if (static_cast<unsigned char>(c) >= 0x80 || pos + 1 >= text.size() || text[pos] != '\\')
        return 0;
    // The two-character escapes, and the character each stands for.
    constexpr std::string_view kLetters = "\"\\/bfnrt";
    constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    if (auto at = kLetters.find(text[pos + 1]); at != std::string_view::npos)
        return kMeanings[at] == c ? 2 : 0;
    if (text[pos + 1] != 'u' || pos + 6 > text.size()) return 0;
    int value = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0) return 0;
        value = value * 16 + digit;
    }
    return value == static_cast<unsigned char>(c) ? 6 : 0;
}

// The length of the occurrence of `secret` that starts at text[pos], each
// character raw or escaped, else 0.
std::size_t occurrence_at(std::string_view text, std::size_t pos, std::string_view secret) {
    if (secret.empty()) return 0;
    if (pos < text.size() && text[pos] == secret.front()) {
        if (secret.size() == 1) return 1;
        if (std::size_t rest = occurrence_at(text, pos + 1, secret.substr(1))) return 1 + rest;
    }
    const std::size_t taken = escape_of(text, pos, secret.front());
    if (taken == 0) return 0;
    if (secret.size() == 1) return taken;
    std::size_t rest = occurrence_at(text, pos + taken, secret.substr(1));
    return rest ? taken + rest : 0;
}

}  // namespace

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = occurrence_at(text, i, secret)) {
            out += "***";
            i += n;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace fitloom
