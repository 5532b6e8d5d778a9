// The JSON text writer against the library's own dump of the same values.
#include "text/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

namespace {

using fitloom::text::JsonWriter;
using nlohmann::ordered_json;

std::string dumped(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string written(const std::string& s) {
    std::string out;
    JsonWriter(out).value(std::string_view(s));
    return out;
}

TEST(JsonWriter, StringsAsTheLibraryWritesThem) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
    const std::vector<std::string> cases = {
        "",
        "plain words, 123",
        R"(quote " and backslash \ and slash /)",
        every_control,
        "\x7f delete stays as it is",
        "caf\xC3\xA9 \xE7\xAE\x80\xE4\xBD\x93 \xF0\x9F\x91\x97",  // 2-, 3- and 4-byte sequences
        "a real \xEF\xBF\xBD replacement character",
        "\xEF\xBF\xBD",
        // Malformed: a lone continuation byte, an overlong form, an encoded
        // surrogate, a cut sequence at the end and in the middle, bytes that
        // never start one, a code point past U+10FFFF.
        "x\x80y",
        "\xC0\x80",
        "\xED\xA0\x80",
        "ends in \xE2\x82",
        "cut \xE2\x82 in the middle",
        "\xFF\xFE",
        "\xF4\x90\x80\x80",
        "valid \xC3\xA9 then \xC3 broken",
    };
    for (const auto& s : cases)
        EXPECT_EQ(written(s), dumped(s))
            << ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

TEST(JsonWriter, RandomBytesAsTheLibraryWritesThem) {
    // Bytes drawn mostly from the ones that need care, so that escapes,
    // sequences and malformed text meet in every order.
    const std::string pool =
        "a\"\\\n\x01\x1f\x7f\x80\xbf\xc2\xc3\xe2\x82\xac\xed\xa0\xef\xbf\xbd\xf0\x9f\xf4\xff";
    std::mt19937 random(20261219);
    std::uniform_int_distribution<std::size_t> length(0, 24), pick(0, pool.size() - 1);
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        for (std::size_t k = length(random); k > 0; --k) s.push_back(pool[pick(random)]);
        ASSERT_EQ(written(s), dumped(s)) << "case " << n;
    }
}

TEST(JsonWriter, NestedValuesAsTheirTree) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("list").begin_array();
    w.begin_object().key("id").value(std::int64_t{1}).key("tags").begin_array().end_array();
    w.key("none").null().end_object();
    w.begin_object().end_object();
    w.value(true).value(false).value("x");
    w.end_array();
    w.key("min").value(std::numeric_limits<std::int64_t>::min());
    w.key("max").value(std::numeric_limits<std::int64_t>::max());
    w.key("tree").value(ordered_json::parse(R"({"b":[1,2.5,"c"],"a":{}})"));
    w.key("k\xC3\xA9y \"q\"").value("v");
    w.end_object();

    ordered_json tree = {{"list",
                          {{{"id", 1}, {"tags", ordered_json::array()}, {"none", nullptr}},
                           ordered_json::object(),
                           true,
                           false,
                           "x"}},
                         {"min", std::numeric_limits<std::int64_t>::min()},
                         {"max", std::numeric_limits<std::int64_t>::max()},
                         {"tree", ordered_json::parse(R"({"b":[1,2.5,"c"],"a":{}})")},
                         {"k\xC3\xA9y \"q\"", "v"}};
    EXPECT_EQ(out, dumped(tree));
}

}  // namespace
