/*
 * Walks a JSON tree recursively and appends its text to one output string. append_value picks the
 * form by the type of the value and calls itself for array items and object members; strings and
 * member names go through append_string, floating-point numbers through append_float. The helpers
 * only append, so the order of the calls is the order of the text. Each level of nesting adds a
 * level of recursion, so the depth of the value decides how much stack is used.
 */
#include "text/stored_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "text/utf8.h"

namespace fitloom::stored_json {
namespace {

using Json = nlohmann::ordered_json;

void append_u_escape(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
    out += buf;
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = utf8::next_code_point(s, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else {
            // U+1F600 gives v = 0xF600: the upper ten bits (0x3D) make d83d, the lower ten (0x200)
            // make de00.
            char32_t v = cp - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
    out += '"';
}

// The shortest digits that read back as `value`, placed the way the stored
// form wants them: plain notation for decimal exponents from -4 to 15, with at
// least one digit after the point; otherwise d[.ddd]e[+-]XX.
void append_float(std::string& out, double value) {
    // NaN and the infinities leave early, since the code below expects digits and an exponent.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss: -0.0 is
    // written as "-0.0".
    if (std::signbit(value)) out += '-';
    double magnitude = std::fabs(value);
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back exactly: 1234.5
    // becomes "1.2345e+03", hence digits "12345" and exponent 3.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    if (ec != std::errc()) {
        out += "0.0";
        return;
    }
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    auto e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    // The exponent of a number that std::to_chars wrote: an optional sign and digits.
    std::string_view exponent_text = text.substr(e_pos + 1);
    // from_chars accepts a minus sign but no plus sign, so the plus has to go first.
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // For 0.00012 the digits are "12" and the exponent is -4, so three zeros follow the
            // point.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            auto int_digits = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_digits) {
                out += digits;
                // 1500 has digits "15" and exponent 3: four integer digits, two of them filled in
                // as zeros, then ".0".
                out.append(int_digits - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_digits);
                out += '.';
                out += digits.substr(int_digits);
            }
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char exp_buf[16];
    // The exponent has at least two digits: 1e-5 gives "1e-05", 1e100 gives "1e+100".
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
}

void append_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        // Kept apart from the signed case so that numbers above the int64 maximum keep their
        // value.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            append_float(out, value.get<double>());
            break;
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_value(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_string(out, key);
                out += ": ";
                append_value(out, item);
            }
            out += '}';
            break;
        }
        default:
            out += "null";
            break;  // binary and discarded values never come from a body
    }
}

}  // namespace

std::string dumps(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace fitloom::stored_json
