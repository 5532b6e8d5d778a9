// Letter case folding of the searches: both cases of a letter fold alike,
// other characters stay, malformed bytes do not break the text.
#include "text/fold.h"

#include <gtest/gtest.h>

namespace {

using fitloom::text::code_points;
using fitloom::text::fold;
using fitloom::text::folded_contains;

TEST(Fold, BothCasesFoldAlike) {
    struct Case {
        const char* upper;
        const char* lower;
    };
    const Case cases[] = {
        {"ANNA-Marie 42", "anna-marie 42"},
        {"ÉLODIE ÇA ÑÜ ØÆÅ Þ", "élodie ça ñü øæå þ"},
        {"ŁÓDŹ ŒUVRE ĞÜLŞEN Ÿ", "łódź œuvre ğülşen ÿ"},
        {"ǅ Ǆ Ș Ț", "ǆ ǆ ș ț"},
        {"ΑΘΗΝΑ", "αθηνα"},
        {"Άννα Έλενα Ήρα Ίρις Όλγα Ύδρα Ώρα", "άννα έλενα ήρα ίρις όλγα ύδρα ώρα"},
        {"ǴƑƇƷ ƏƆ Ɂ", "ǵƒƈʒ əɔ ɂ"},
        {"ԱՐԱՄ ＡＢＣ", "արամ ａｂｃ"},
        {"МОСКВА ЁЖ", "москва ёж"},
        {"ẞ ſ", "ß s"},
        {"× ÷ 中文 😀", "× ÷ 中文 😀"},  // no case: unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.upper);
        EXPECT_EQ(fold(c.upper), fold(c.lower));
        EXPECT_EQ(fold(c.upper), fold(fold(c.upper)));
    }
    EXPECT_EQ(fold("ÉTÉ"), "été");
}

TEST(Fold, ContainsAndMalformedText) {
    EXPECT_TRUE(folded_contains("Summer DRESS", fold("dress")));
    EXPECT_TRUE(folded_contains("anything", ""));
    EXPECT_FALSE(folded_contains("", "a"));
    EXPECT_TRUE(folded_contains("100% Cotton_Look", fold("% COTTON_")));
    EXPECT_EQ(fold("A\xff"
                   "B"),
              "a\xEF\xBF\xBD"
              "b");  // a stray byte becomes U+FFFD
    EXPECT_EQ(code_points("Émilie"), 6u);
    EXPECT_EQ(code_points("a\xff"), 2u);
}

}  // namespace
