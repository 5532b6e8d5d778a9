/*
 * Writes the current UTC time as stored text and rewrites stored text into its JSON form.
 * IsoTimestamp checks the shape by position, covering digits and separators but not calendar
 * ranges, and builds the result in its own array. Whenever a check fails, view_ stays on the
 * trimmed input, whatever has been put into the array by then.
 */
#include "db/timestamps.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "text/strings.h"

namespace fitloom::db {

using text::all_digits;
using text::trim;

// --------------------------------------------------------------- Timestamps

std::string utc_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    // The cast truncates toward zero, so a time before 1970 would round up and give negative
    // microseconds; -0.25 s becomes -1 s plus 750000.
    if (secs > now) secs -= seconds(1);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));
    return buf;
}

IsoTimestamp::IsoTimestamp(std::string_view stored) {
    std::string_view s = trim(stored);
    view_ = s;  // text of another shape stays as it is
    if (s.empty()) return;
    // Shapes: "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" and that with ".digits".
    auto date_ok = s.size() >= 10 && all_digits(s.substr(0, 4)) && s[4] == '-' &&
                   all_digits(s.substr(5, 2)) && s[7] == '-' && all_digits(s.substr(8, 2));
    if (!date_ok) return;
    std::size_t size = 0;
    auto put = [&](std::string_view part) {
        part.copy(text_ + size, part.size());
        size += part.size();
    };
    put(s.substr(0, 10));
    if (s.size() == 10) {
        put("T00:00:00");
        view_ = {text_, size};
        return;
    }
    bool time_ok = s.size() >= 19 && (s[10] == ' ' || s[10] == 'T') &&
                   all_digits(s.substr(11, 2)) && s[13] == ':' && all_digits(s.substr(14, 2)) &&
                   s[16] == ':' && all_digits(s.substr(17, 2));
    if (!time_ok) return;
    put("T");
    put(s.substr(11, 8));
    std::string_view rest = s.substr(19);
    if (!rest.empty()) {
        if (rest[0] != '.' || !all_digits(rest.substr(1))) return;
        // Microseconds: the digits padded or cut to six; none when all are zero.
        std::string_view digits = rest.substr(1, 6);
        // "5" gives ".500000" and "1234567" gives ".123456"; "0000009" is cut to zeros and leaves
        // no fraction.
        if (digits.find_first_not_of('0') != std::string_view::npos) {
            put(".");
            put(digits);
            put(std::string_view("000000").substr(digits.size()));
        }
    }
    // At most 10 + 1 + 8 + 1 + 6 = 26 characters, which fills text_ with no terminator.
    view_ = {text_, size};
}

std::string iso_timestamp(const std::string& stored) {
    // Copied, since the view may point into the temporary, which dies with this statement.
    return std::string(IsoTimestamp(stored).view());
}

}  // namespace fitloom::db
