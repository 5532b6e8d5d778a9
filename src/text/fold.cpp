#include "text/fold.h"

#include <algorithm>
#include <iterator>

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

// Capitals whose lower case form sits apart from them: Latin Extended-B and
// the Greek capitals with tonos, sorted by the capital.
struct Pair {
    char32_t upper, lower;
};
constexpr Pair kIrregular[] = {
    {0x0181, 0x0253}, {0x0186, 0x0254}, {0x0187, 0x0188}, {0x0189, 0x0256}, {0x018A, 0x0257},
    {0x018B, 0x018C}, {0x018E, 0x01DD}, {0x018F, 0x0259}, {0x0190, 0x025B}, {0x0191, 0x0192},
    {0x0193, 0x0260}, {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268}, {0x0198, 0x0199},
    {0x019C, 0x026F}, {0x019D, 0x0272}, {0x019F, 0x0275}, {0x01A6, 0x0280}, {0x01A7, 0x01A8},
    {0x01A9, 0x0283}, {0x01AC, 0x01AD}, {0x01AE, 0x0288}, {0x01AF, 0x01B0}, {0x01B1, 0x028A},
    {0x01B2, 0x028B}, {0x01B7, 0x0292}, {0x01B8, 0x01B9}, {0x01BC, 0x01BD}, {0x01F4, 0x01F5},
    {0x01F6, 0x0195}, {0x01F7, 0x01BF}, {0x0220, 0x019E}, {0x023A, 0x2C65}, {0x023B, 0x023C},
    {0x023D, 0x019A}, {0x023E, 0x2C66}, {0x0241, 0x0242}, {0x0243, 0x0180}, {0x0244, 0x0289},
    {0x0245, 0x028C}, {0x0386, 0x03AC}, {0x0388, 0x03AD}, {0x0389, 0x03AE}, {0x038A, 0x03AF},
    {0x038C, 0x03CC}, {0x038E, 0x03CD}, {0x038F, 0x03CE},
};

char32_t irregular_lower(char32_t c) {
    const Pair* end = std::end(kIrregular);
    const Pair* at =
        std::lower_bound(std::begin(kIrregular), end, c,
                         [](const Pair& pair, char32_t value) { return pair.upper < value; });
    return at != end && at->upper == c ? at->lower : c;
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
    if (c >= 0x0181 && c <= 0x038F) {
        if (char32_t lower = irregular_lower(c); lower != c) return lower;
    }
    if (in_even_odd_pairs(c)) return (c % 2 == 0) ? c + 1 : c;
    if (in_odd_even_pairs(c)) return (c % 2 == 1) ? c + 1 : c;
    if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 32;  // Greek capitals
    if (c == 0x03C2) return 0x03C3;                                // final sigma
    if (c >= 0x0410 && c <= 0x042F) return c + 32;                 // Cyrillic capitals
    if (c >= 0x0400 && c <= 0x040F) return c + 80;
    if (c >= 0x0531 && c <= 0x0556) return c + 48;  // Armenian capitals
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // full-width Latin capitals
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
