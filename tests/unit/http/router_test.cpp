/*
 * Checks which handler the router picks for a method and path, which path variables it passes on,
 * and which methods it reports for a path. The fixture registers two blueprints under their
 * prefixes and three routes on the router itself, one of which takes any GET path. Each handler
 * replies with its own tag as the status, so one number tells which route answered, and 404 or 405
 * stand for no handler. The tags stay well below those two codes so that they cannot be confused.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/reply.h"
#include "http/request.h"

namespace fitloom::http {
namespace {

Handler tagged(int tag) {
    return [tag](Request&) {
        Reply r;
        r.status = tag;
        return r;
    };
}

// Which registered handler answers: its tag, or 405/404 for the outcomes.
class RouterTest : public ::testing::Test {
  protected:
    // The last route accepts every path, but only for GET. That is why an unknown GET path gives
    // 22 in the tests below, and an unknown path with POST gives 405 and not 404.
    void SetUp() override {
        Blueprint models{"models",
                         "/api/models",
                         {{{"GET"}, "", tagged(1)},
                          {{"POST"}, "", tagged(2)},
                          {{"GET", "PATCH", "DELETE"}, "/<int:model_id>", tagged(3)},
                          {{"GET"}, "/task/<int:model_id>/poll", tagged(4)},
                          {{"GET"}, "/presets", tagged(5)}}};
        Blueprint generate{"generate",
                           "/api/generate",
                           {{{"POST"}, "", tagged(10)},
                            {{"GET"}, "/task/<flux_task_id>", tagged(11)},
                            {{"DELETE"}, "/gallery/<int:image_id>", tagged(12)}}};
        router.mount(models);
        router.mount(generate);
        router.add({"GET"}, "/uploads/<path:filename>", tagged(20));
        router.add({"GET"}, "/", tagged(21));
        router.add({"GET"}, "/<path:path>", tagged(22));
    }

    // Returns before touching the handler when there is no match, and in that case leaves params
    // as it was. On a match the handler is really run, with a request made for this one call.
    int answer(const std::string& method, const std::string& path, PathParams* params = nullptr) {
        auto m = router.match(method, path);
        if (m.outcome == Router::Outcome::method_not_allowed) return 405;
        if (m.outcome == Router::Outcome::not_found) return 404;
        if (params) *params = m.params;
        httplib::Request raw;
        AppConfig config;
        db::Database database(":memory:");
        Request req(raw, m.params, config, database);
        return (*m.handler)(req).status;
    }

    Router router;
};

// HEAD is answered by the GET handlers although no route declares it. In "DELETE
// /api/generate/gallery/x" the id is not a number, so only the catch-all route fits the path; it
// does not take DELETE, and the answer is 405.
TEST_F(RouterTest, ChoosesTheMostSpecificCandidateThatAcceptsTheMethod) {
    struct Case {
        const char* method;
        const char* path;
        int expected;
    } cases[] = {
        {"GET", "/api/models", 1},
        {"POST", "/api/models", 2},
        {"GET", "/api/models/7", 3},
        {"PATCH", "/api/models/7", 3},
        {"GET", "/api/models/presets", 5},
        {"GET", "/api/models/task/7/poll", 4},
        // Not a whole number: the id route is no candidate, the interface answers.
        {"GET", "/api/models/abc", 22},
        {"GET", "/api/models/-1", 22},
        {"GET", "/api/models/", 22},
        // Declared only for other methods: GET falls through to the interface.
        {"GET", "/api/generate", 22},
        {"PUT", "/api/generate", 405},
        {"POST", "/api/nothing", 405},
        {"DELETE", "/", 405},
        {"GET", "/api/nothing-here", 22},
        {"GET", "/", 21},
        {"GET", "/uploads/models/x.jpg", 20},
        {"GET", "/uploads/a/b/c", 20},
        {"HEAD", "/api/models", 1},
        {"HEAD", "/uploads/x", 20},
        {"GET", "/api/generate/task/abc-123", 11},
        {"DELETE", "/api/generate/gallery/3", 12},
        {"DELETE", "/api/generate/gallery/x", 405},
        // An id too long for a 64-bit number is no id.
        {"GET", "/api/models/99999999999999999999", 22},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.method, c.path), c.expected) << c.method << " " << c.path;
    }
}

TEST_F(RouterTest, PathVariablesArriveByName) {
    PathParams params;
    // An ASSERT, because the lookups by name that follow would throw if the route had not matched.
    ASSERT_EQ(answer("GET", "/api/models/task/42/poll", &params), 4);
    // Even an int variable arrives as text; converting it is left to the handler.
    EXPECT_EQ(params.at("model_id"), "42");
    ASSERT_EQ(answer("GET", "/uploads/models/a/b.jpg", &params), 20);
    // A path variable spans slashes and takes the whole rest of the path.
    EXPECT_EQ(params.at("filename"), "models/a/b.jpg");
    ASSERT_EQ(answer("GET", "/api/generate/task/t-9", &params), 11);
    EXPECT_EQ(params.at("flux_task_id"), "t-9");
}

TEST_F(RouterTest, AllowedMethodsIncludeHeadAndOptions) {
    // The order is part of the check: the declared methods first, then HEAD and OPTIONS. GET is
    // listed once, although the catch-all route accepts it for this path too.
    auto methods = router.allowed_methods("/api/models/3");
    std::vector<std::string> expected{"GET", "PATCH", "DELETE", "HEAD", "OPTIONS"};
    EXPECT_EQ(methods, expected);
    auto post_only = router.allowed_methods("/api/generate");
    // The interface route also claims every GET path.
    EXPECT_NE(std::find(post_only.begin(), post_only.end(), "POST"), post_only.end());
    EXPECT_NE(std::find(post_only.begin(), post_only.end(), "OPTIONS"), post_only.end());
}

// The leading slash starts the first segment and makes none itself, but a trailing slash adds an
// empty one. So "/a/b/" has three segments where "/a/b" would have two.
TEST(SplitPath, KeepsEmptySegments) {
    EXPECT_EQ(split_path("/"), (std::vector<std::string_view>{""}));
    EXPECT_EQ(split_path("/a/b/"), (std::vector<std::string_view>{"a", "b", ""}));
    EXPECT_EQ(split_path("/a//b"), (std::vector<std::string_view>{"a", "", "b"}));
}

}  // namespace
}  // namespace fitloom::http
