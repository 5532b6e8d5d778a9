/*
 * Parses JSON text into an ordered tree, writes it back with dumps and compares the result
 * character for character with the expected stored text. The ordered tree keeps members as they
 * were parsed, so {"z":1,"a":2} must come out with z first. Spacing, escapes and number spelling
 * all count, because the comparison is between strings and not between trees.
 */
#include "text/stored_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

using fitloom::stored_json::dumps;
using Json = nlohmann::ordered_json;

// Each case: JSON text as a request body would carry it, and its stored form.
TEST(StoredJson, WritesTheStoredForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", R"({})"},
        {R"({"z":1,"a":2})", R"({"z": 1, "a": 2})"},
        {R"({"tone":"Film Grain","pose":"Walking"})",
         R"({"tone": "Film Grain", "pose": "Walking"})"},
        {R"({"a":[1,2,{"b":null}],"c":true,"d":false})",
         R"({"a": [1, 2, {"b": null}], "c": true, "d": false})"},
        {R"([])", R"([])"},
        {R"([[]])", R"([[]])"},
        {R"({"k":{}})", R"({"k": {}})"},
        // Non-ASCII characters, keys included, become \uXXXX escapes with
        // lower-case hex; characters beyond U+FFFF become surrogate pairs.
        {R"({"é":"café","中":"中文","e":"😀"})",
         R"({"\u00e9": "caf\u00e9", "\u4e2d": "\u4e2d\u6587", "e": "\ud83d\ude00"})"},
        {"\"\xe2\x80\xa8\"", R"("\u2028")"},
        // Short escapes, control characters and DEL.
        {R"({"s":"q\"b\\n\nt\tr\rb\bf\f\u0001\u001f\u007f"})",
         R"({"s": "q\"b\\n\nt\tr\rb\bf\f\u0001\u001f\u007f"})"},
        {R"({"big":18446744073709551615,"neg":-9223372036854775808})",
         R"({"big": 18446744073709551615, "neg": -9223372036854775808})"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(dumps(Json::parse(input)), expected) << input;
    }
}

TEST(StoredJson, WritesFloatsInTheirShortestForm) {
    // The rows pin where the notation changes: 1e15 and 0.0001 are written out in full, 1e16 and
    // 1e-05 take an exponent. An exponent has at least two digits, so -2.5e-7 becomes -2.5e-07,
    // and a whole number keeps its ".0" to stay a float.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.0", "1.0"},
        {"1.5", "1.5"},
        {"0.1", "0.1"},
        {"3.14159", "3.14159"},
        {"1e-05", "1e-05"},
        {"0.0001", "0.0001"},
        {"-2.5e-7", "-2.5e-07"},
        {"1e16", "1e+16"},
        {"1e15", "1000000000000000.0"},
        {"-0.0", "-0.0"},
        {"123456789.123", "123456789.123"},
        {"123456789012345678.0", "1.2345678901234568e+17"},
        {"1e100", "1e+100"},
        {"5e-324", "5e-324"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(dumps(Json::parse(input)), expected) << input;
    }
}

TEST(StoredJson, MalformedUtf8BecomesTheReplacementCharacter) {
    // The literal is split because a hex escape takes every hex digit that follows it: "\xffb"
    // would be read as one oversized character.
    Json value = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(dumps(value), R"("a\ufffdb")");
}

}  // namespace
