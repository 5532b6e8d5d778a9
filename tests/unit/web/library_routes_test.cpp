/*
 * Checks how generation_count turns the "count" field of a request body into a number from 1 to 3,
 * and which values it refuses with http::BadValue.
 */
#include "web/library_routes.h"

#include <gtest/gtest.h>

#include <limits>

namespace fitloom::web::library {
namespace {

// Fractions are cut, not rounded, so 3.9 gives 3. Values far beyond the range of int must still
// clamp to the nearer end.
TEST(GenerationCount, ReadsAndClampsWholeNumbers) {
    struct Case {
        Json count;
        int expected;
    } cases[] = {
        {1, 1},
        {2, 2},
        {3, 3},
        {0, 1},
        {-5, 1},
        {10, 3},
        {2.7, 2},
        {-0.5, 1},
        {3.9, 3},
        {1e300, 3},
        {-1e300, 1},
        {std::numeric_limits<std::int64_t>::min(), 1},
        {std::numeric_limits<std::uint64_t>::max(), 3},
        {"2", 2},
        {" 3 ", 3},
        {"+2", 2},
        {"-7", 1},
        {"0", 1},
        {"99999999999999999999999999999", 3},
        {"-99999999999999999999999999999", 1},
    };
    for (const auto& c : cases) {
        Json body = {{"count", c.count}};
        EXPECT_EQ(generation_count(body), c.expected) << body.dump();
    }
    // A missing field means 1, while an explicit null is refused.
    EXPECT_EQ(generation_count(Json::object()), 1);
}

TEST(GenerationCount, RefusesWhatIsNoWholeNumber) {
    // The text "2.7" is refused although the number 2.7 counts as 2.
    for (const Json& count : {Json(nullptr), Json("2.7"), Json("two"), Json(""), Json("1e3"),
                              Json("+"), Json(true), Json::array({2}), Json::object()}) {
        Json body = {{"count", count}};
        EXPECT_THROW(generation_count(body), http::BadValue) << body.dump();
    }
}

}  // namespace
}  // namespace fitloom::web::library
