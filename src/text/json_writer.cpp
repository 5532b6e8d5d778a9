#include "text/json_writer.h"

#include <array>
#include <charconv>

#include "text/utf8.h"

namespace fitloom::text {
namespace {

// Bytes that a plain run of text stops at: the ones JSON escapes, and the
// first byte of every multi-byte sequence (checked before it is copied).
constexpr std::array<bool, 256> kStops = [] {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 0x20; ++c) stops[c] = true;
    stops['"'] = true;
    stops['\\'] = true;
    for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
    return stops;
}();

constexpr std::string_view kHex = "0123456789abcdef";

// Escapes `s` into `out`; false (with part of it written) at the first
// malformed UTF-8 sequence.
bool append_escaped(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size() && !kStops[static_cast<unsigned char>(s[run])]) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t end = i;
            const char32_t cp = utf8::next_code_point(s, end);
            // U+FFFD also stands for a malformed sequence; the real one is three bytes.
            if (cp == utf8::kReplacement && s.substr(i, end - i) != "\xEF\xBF\xBD") return false;
            out.append(s.data() + i, end - i);
            i = end;
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default: {
                const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(code, sizeof code);
            }
        }
        ++i;
    }
    return true;
}

// `s` as a JSON string, quotes included, appended to `out`.
void append_quoted(std::string& out, std::string_view s) {
    const std::size_t start = out.size();
    out.push_back('"');
    if (append_escaped(out, s)) {
        out.push_back('"');
        return;
    }
    // Malformed text is rare: the library writes it, with its replacements.
    out.resize(start);
    out.append(nlohmann::ordered_json(std::string(s))
                   .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

void JsonWriter::next_value() {
    if (after_value_) out_.push_back(',');
    after_value_ = true;
}

JsonWriter& JsonWriter::begin_object() {
    next_value();
    out_.push_back('{');
    after_value_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_.push_back('}');
    after_value_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    next_value();
    out_.push_back('[');
    after_value_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_.push_back(']');
    after_value_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    next_value();
    append_quoted(out_, name);
    out_.push_back(':');
    after_value_ = false;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    next_value();
    append_quoted(out_, s);
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t n) {
    next_value();
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, end);
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    next_value();
    out_.append(b ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::null() {
    next_value();
    out_.append("null");
    return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& v) {
    next_value();
    out_.append(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return *this;
}

}  // namespace fitloom::text
