/*
 * Checks how raw request data becomes values that handlers can use, and what the replies built for
 * them look like. Whole numbers, text members and JSON bodies report unusable input by throwing
 * BadValue, while parse_json returns an empty result instead. The body rules are tested through a
 * real Request, which needs a config and a database next to the raw request. The remaining tests
 * cover the reply envelope, the loopback host check and the CORS setting, largely as tables of
 * inputs.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <limits>

#include "http/server.h"
#include "web/response.h"

namespace fitloom::http {
namespace {

// Surrounding blanks, a sign and leading zeros are accepted, and "007" is read as decimal 7. The
// last two rows are the ends of the 64-bit range; the lowest value has no positive counterpart, so
// reading the digits first and negating afterwards would overflow on it.
TEST(ParseWholeNumber, AcceptsWhatAWholeNumberLooksLike) {
    struct Case {
        const char* text;
        std::int64_t value;
    } cases[] = {{"0", 0},
                 {"12", 12},
                 {" 7 ", 7},
                 {"+3", 3},
                 {"-5", -5},
                 {"007", 7},
                 {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                 {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
    for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << c.text;
}

// The number 9223372036854775808 is one above the largest 64-bit value and must be refused, not
// wrapped or clamped. "12abc" shows that the whole text has to be a number, not just its start.
TEST(ParseWholeNumber, RefusesEverythingElse) {
    for (const char* text : {"", " ", "abc", "1.5", "1e3", "--1", "0x10", "12abc",
                             "9223372036854775808", "99999999999999999999999", "-"}) {
        EXPECT_THROW(parse_whole_number(text), BadValue) << text;
    }
}

TEST(ParseJson, RefusesDeepNestingWithoutRecursing) {
    // The brackets balance, so only the depth can be the reason for refusing this text. A parser
    // that calls itself for each level would need 100000 nested calls and could run out of stack
    // before giving an answer.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(parse_json(deep, 256).has_value());
    std::string ok = std::string(10, '[') + std::string(10, ']');
    EXPECT_TRUE(parse_json(ok, 256).has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_json("{\"a\": \"" + std::string(1000, '[') + "\"}", 256).has_value());
    EXPECT_FALSE(parse_json("{\"a\": 1", 256).has_value());
    EXPECT_FALSE(parse_json("\"\xff\xfe\"", 256).has_value());  // invalid UTF-8
}

// Containers count by whether they hold anything, not by what they hold: [0] and {"a":null} are
// not empty. Likewise a string with a single blank is not empty.
TEST(IsEmptyValue, FollowsJsonTruthiness) {
    for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_TRUE(is_empty_value(Json::parse(text))) << text;
    for (const char* text : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\":null}"})
        EXPECT_FALSE(is_empty_value(Json::parse(text))) << text;
}

TEST(TextMember, TextNullAbsentAndWrongType) {
    Json body = Json::parse(R"({"a": "x", "b": null, "c": 5})");
    EXPECT_EQ(text_member(body, "a"), "x");
    // An explicit null and a missing member give the same result, so callers cannot tell them
    // apart; a value of another type throws instead.
    EXPECT_EQ(text_member(body, "b"), std::nullopt);
    EXPECT_EQ(text_member(body, "missing"), std::nullopt);
    EXPECT_THROW(text_member(body, "c"), BadValue);
}

// The body rules every resource shares.
TEST(JsonObjectBody, OnlyJsonContentTypeAndEmptyValuesCountAsEmptyObject) {
    AppConfig config;
    db::Database database(":memory:");
    // Builds a fresh request for each call. The result is returned by value, because raw and req
    // end with the lambda.
    auto body_of = [&](const std::string& type, const std::string& body) {
        httplib::Request raw;
        // An empty type leaves the header out altogether, which is not the same as sending it with
        // an empty value.
        if (!type.empty()) raw.set_header("Content-Type", type);
        raw.body = body;
        Request req(raw, {}, config, database);
        return req.json_object();
    };
    EXPECT_EQ(body_of("application/json", R"({"a":1})"), Json::parse(R"({"a":1})"));
    EXPECT_EQ(body_of("application/json; charset=utf-8", R"({"a":1})")["a"], 1);
    EXPECT_EQ(body_of("text/plain", R"({"a":1})"), Json::object());
    EXPECT_EQ(body_of("", R"({"a":1})"), Json::object());
    EXPECT_EQ(body_of("application/json", "not json"), Json::object());
    for (const char* empty : {"null", "false", "0", "\"\"", "[]"})
        EXPECT_EQ(body_of("application/json", empty), Json::object()) << empty;
    // Valid JSON that is neither an object nor empty is an error, whereas text that is not JSON at
    // all counts as an empty object above.
    for (const char* other : {"[1]", "\"x\"", "3", "true"})
        EXPECT_THROW(body_of("application/json", other), BadValue) << other;
    // Member order is kept.
    auto ordered = body_of("application/json", R"({"z":1,"a":2})");
    EXPECT_EQ(ordered.begin().key(), "z");
}

TEST(Envelope, OperationsGiveTheirStatusesAndShapes) {
    auto r = web::ok();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Json::parse(R"({"success":true,"message":"ok","data":null})"));
    r = web::created(Json{{"id", 1}});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body["message"], "created");
    r = web::config_required();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(
        r.body,
        Json::parse(
            R"({"success":false,"message":"API not configured","data":null,"code":"config_required"})"));
    r = web::bad_request();
    EXPECT_EQ(r.body["message"], "Bad request");
    // The code member appears only when a reply has one, as config_required does; it is left out
    // here, not written as null.
    EXPECT_FALSE(r.body.contains("code"));
    r = web::not_found("Modèle introuvable");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Json::parse(r.body.dump())["message"], "Modèle introuvable");
    // The numbers are total, page and page size, in that order. A page beyond the end is echoed as
    // asked, with an empty list. The reply is read through json_text, since the list is written as
    // text by the callback.
    r = web::paginate([](text::JsonWriter&) {}, 0, 9, 20);
    EXPECT_EQ(
        *http::json_text(r),
        R"({"success":true,"message":"ok","data":{"list":[],"total":0,"page":9,"page_size":20}})");
    // The callback writes its elements one after another and adds no commas or brackets of its
    // own; they are in place in the finished list.
    r = web::paginate(
        [](text::JsonWriter& w) {
            w.value(std::int64_t{1});
            w.begin_object().key("a").null().end_object();
        },
        2, 1, 20);
    EXPECT_EQ(Json::parse(*http::json_text(r))["data"]["list"], Json::parse(R"([1,{"a":null}])"));
}

TEST(LoopbackHost, OnlyLoopbackNamesWithOptionalPort) {
    for (const char* host :
         {"127.0.0.1", "127.0.0.1:6000", "localhost", "LOCALHOST:80", "[::1]", "[::1]:7000"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"evil.example", "127.0.0.1.evil.example", "localhost.evil:80", "[::2]",
                             "127.0.0.2", "", "localhost:80x", "[::1]x"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

// A null pointer stands for a variable that is not set, and it gives the same mode as an empty
// one: no origin is allowed.
TEST(CorsPolicy, TableOfValues) {
    EXPECT_EQ(CorsPolicy::from_env_value(nullptr).mode, CorsPolicy::Mode::none);
    EXPECT_EQ(CorsPolicy::from_env_value("").mode, CorsPolicy::Mode::none);
    EXPECT_TRUE(CorsPolicy::from_env_value("*").allows("http://any.example"));
    auto list = CorsPolicy::from_env_value("http://a.example, http://b.example");
    EXPECT_TRUE(list.allows("http://a.example"));
    // Entries are compared as written: the blank stays, so b never matches.
    EXPECT_FALSE(list.allows("http://b.example"));
    EXPECT_TRUE(list.allows(" http://b.example"));
    EXPECT_FALSE(CorsPolicy::from_env_value(nullptr).allows("http://a.example"));
}

}  // namespace
}  // namespace fitloom::http
