#include "text/fold.h"

#include "text/utf8.h"

namespace fitloom::text {
namespace {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Ranges where upper case letters sit at even code points and their lower
// case forms right after them.
bool in_even_odd_pairs(char32_t c) {
    return (c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) ||
           (c >= 0x014A && c <= 0x0177) || (c >= 0x0182 && c <= 0x0185) ||
           (c >= 0x01A0 && c <= 0x01A5) || (c >= 0x01DE && c <= 0x01EF) ||
           (c >= 0x01F8 && c <= 0x021F) || (c >= 0x0222 && c <= 0x0233) ||
           (c >= 0x0246 && c <= 0x024F) || (c >= 0x03D8 && c <= 0x03EF) ||
           (c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) ||
           (c >= 0x04D0 && c <= 0x052F) || (c >= 0x1E00 && c <= 0x1E95) ||
           (c >= 0x1EA0 && c <= 0x1EFF);
}

// The same with upper case letters at odd code points.
bool in_odd_even_pairs(char32_t c) {
    return (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E) ||
           (c >= 0x01B3 && c <= 0x01B6) || (c >= 0x01CD && c <= 0x01DC) ||
           (c >= 0x04C1 && c <= 0x04CE);
}

}  // namespace

char32_t fold_code_point(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return c + 32;
    if (c == 0x00B5) return 0x03BC;            // micro sign -> Greek mu
    if (c == 0x0178) return 0x00FF;            // Y with diaeresis
    if (c == 0x017F) return 's';               // long s
    if (c == 0x1E9E) return 0x00DF;            // capital sharp s
    if (c == 0x0130 || c == 0x0131) return c;  // dotted/dotless i fold by language
    // The digraphs with three forms (DŽ, Dž, dž; LJ; NJ; DZ).
    if (c == 0x01C4 || c == 0x01C5) return 0x01C6;
    if (c == 0x01C7 || c == 0x01C8) return 0x01C9;
    if (c == 0x01CA || c == 0x01CB) return 0x01CC;
    if (c == 0x01F1 || c == 0x01F2) return 0x01F3;
    if (in_even_odd_pairs(c)) return (c % 2 == 0) ? c + 1 : c;
    if (in_odd_even_pairs(c)) return (c % 2 == 1) ? c + 1 : c;
    if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 32;  // Greek capitals
    if (c == 0x03C2) return 0x03C3;                                // final sigma
    if (c >= 0x0410 && c <= 0x042F) return c + 32;                 // Cyrillic capitals
    if (c >= 0x0400 && c <= 0x040F) return c + 80;
    return c;
}

namespace {

void fold_into(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {  // most text: no decoding needed
            out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
            ++i;
        } else {
            append_utf8(out, fold_code_point(utf8::next_code_point(s, i)));
        }
    }
}

}  // namespace

std::string fold(std::string_view s) {
    std::string out;
    fold_into(s, out);
    return out;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) utf8::next_code_point(s, i);
    return n;
}

bool folded_contains(std::string_view haystack, std::string_view folded_needle) {
    if (folded_needle.empty()) return true;
    thread_local std::string folded;  // searched row by row: no allocation per row
    fold_into(haystack, folded);
    return folded.find(folded_needle) != std::string::npos;
}

}  // namespace fitloom::text
