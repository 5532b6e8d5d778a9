// Redaction of a secret from a service's answer, also where the answer's
// JSON strings spell some of its characters as escapes.
#include "text/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fitloom::redact;

TEST(Redact, EverySpellingOfTheSecretGoes) {
    const std::string key = "pv/K+y\\\"9==";  // a slash, a backslash and a quote
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"bad key pv/K+y\\\"9==.", "bad key ***."},
        {R"({"error":"bad key pv\/K+y\\\"9=="})", R"({"error":"bad key ***"})"},
        {R"({"error":"pv\u002fK\u002By\u005c\u00229\u003d="})", R"({"error":"***"})"},
        {"pv/K+y\\\"9== and again pv\\/K+y\\\"9==", "*** and again ***"},
        // Near misses stay as they are.
        {"pv/K+y\\\"9=", "pv/K+y\\\"9="},
        {R"(pv\/K+y\u005)", R"(pv\/K+y\u005)"},
        {R"(pv\nK+y)", R"(pv\nK+y)"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text, key), c.expected) << c.text;
}

TEST(Redact, PlainSecretsAndEmptyOnes) {
    EXPECT_EQ(redact("a sk-123 b sk-123", "sk-123"), "a *** b ***");
    EXPECT_EQ(redact("sk-1sk-12", "sk-12"), "sk-1***");
    EXPECT_EQ(redact("nothing to hide", ""), "nothing to hide");
    EXPECT_EQ(redact("", "sk"), "");
}

}  // namespace
