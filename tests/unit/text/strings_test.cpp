// Text that error messages quote and the log writes: control characters
// written out, long values cut without breaking a UTF-8 sequence.
#include "text/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fitloom::text::escape_controls;
using fitloom::text::quote_start;

TEST(EscapeControls, KeepsEveryValueOnOneLine) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"page 1, é 中文 😀 \\n", "page 1, é 中文 😀 \\n"},  // a backslash stays as it is
        {"1\n[2026-12-20 08:40:00] [ERROR] [main] forged",
         "1\\n[2026-12-20 08:40:00] [ERROR] [main] forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("\0\x01\x1b[31m\x1f", 8), "\\x00\\x01\\x1b[31m\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"\xff\xfe", "\xff\xfe"},  // bytes above ASCII are not control characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.text), c.escaped) << c.escaped;
        EXPECT_EQ(escape_controls(c.text).find_first_of("\n\r"), std::string::npos) << c.escaped;
    }
}

TEST(QuoteStart, CutsLongValuesBeforeAUtf8Sequence) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string quoted;
    };
    const Case cases[] = {
        {"", 64, ""},
        {std::string(64, 'x'), 64, std::string(64, 'x')},
        {std::string(7000, 'x'), 64, std::string(64, 'x') + "…"},
        // "é" takes two bytes: one that would be cut in half is left out.
        {"abcé", 4, "abc…"},
        {"abcé", 5, "abcé"},
        {"中文字", 7, "中文…"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_start(c.text, c.n), c.quoted) << c.text.substr(0, 20) << " / " << c.n;
}

}  // namespace
