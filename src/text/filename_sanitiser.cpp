#include "text/filename_sanitiser.h"

#include "platform/limits.h"
#include "text/utf8.h"

namespace fitloom::filename_sanitiser {
namespace {

// An extension this short is kept when a long name is cut.
constexpr std::size_t kKeptSuffixBytes = 16;

bool is_plain_ascii(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '.' || cp == '-' || cp == '_';
}

// Characters beyond ASCII that would make a name invisible, reorder it on
// screen, or look like a path separator.
bool is_unwanted_beyond_ascii(char32_t cp) {
    return (cp >= 0x80 && cp <= 0xA0) ||      // C1 controls, no-break space
           cp == 0xAD ||                      // soft hyphen
           cp == 0x061C ||                    // Arabic letter mark
           cp == 0x1680 ||                    // Ogham space mark
           (cp >= 0x2000 && cp <= 0x200F) ||  // spaces, zero-width characters, LRM, RLM
           (cp >= 0x2028 && cp <= 0x202F) ||  // line/paragraph separators, bidi embeddings
           cp == 0x2044 || cp == 0x2215 ||    // fraction slash, division slash
           cp == 0x2216 ||                    // set minus (a backslash look-alike)
           (cp >= 0x205F && cp <= 0x206F) ||  // word joiner, invisible operators, isolates
           cp == 0x29F8 || cp == 0x29F9 ||    // big solidus, big reverse solidus
           cp == 0x3000 ||                    // ideographic space
           cp == 0xFE68 ||                    // small reverse solidus
           cp == 0xFEFF ||                    // byte order mark
           cp == 0xFF0F || cp == 0xFF3C ||    // full-width solidus and reverse solidus
           (cp >= 0xFFF9 && cp <= 0xFFFD) ||  // annotation marks, object and replacement characters
           (cp >= 0xE0000 && cp <= 0xE007F);  // tag characters
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first `max` bytes of `text` or fewer, never splitting a character.
std::string cut(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t end = max;
    while (end > 0 && is_continuation(text[end])) --end;
    return std::string(text.substr(0, end));
}

}  // namespace

std::string sanitise(std::string_view wished) {
    std::string name;
    bool replacing = false;
    for (std::size_t i = 0; i < wished.size();) {
        std::size_t start = i;
        char32_t cp = utf8::next_code_point(wished, i);
        bool keep = cp < 0x80 ? is_plain_ascii(cp) : !is_unwanted_beyond_ascii(cp);
        if (keep) {
            name.append(wished.substr(start, i - start));
            replacing = false;
        } else if (!replacing) {
            name += '_';
            replacing = true;
        }
    }

    std::size_t first = name.find_first_not_of("._");
    if (first == std::string::npos) return "";
    name.erase(0, first);
    while (!name.empty() && name.back() == '_') name.pop_back();

    if (name.size() <= limits::kMaxSavedNameBytes) return name;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && name.size() - dot <= kKeptSuffixBytes) {
        std::string suffix = name.substr(dot);
        return cut(name.substr(0, dot), limits::kMaxSavedNameBytes - suffix.size()) + suffix;
    }
    return cut(name, limits::kMaxSavedNameBytes);
}

std::string candidate_name(const std::string& name, unsigned n) {
    if (n == 0) return name;
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string suffix = dot == std::string::npos ? ".jpg" : name.substr(dot);
    return stem + "_" + std::to_string(n) + suffix;
}

}  // namespace fitloom::filename_sanitiser
