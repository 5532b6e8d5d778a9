#include "db/read_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using fitloom::db::ReadCache;

ReadCache::Text text(std::size_t size, char fill = 'x') {
    return std::make_shared<const std::string>(size, fill);
}

TEST(ReadCache, KeepsTextsUntilTheVersionMoves) {
    ReadCache cache;
    EXPECT_EQ(cache.find("a", 1), nullptr);
    auto a = text(10, 'a');
    cache.store("a", 1, a);
    cache.store("b", 1, text(10, 'b'));
    EXPECT_EQ(cache.find("a", 1), a);
    EXPECT_EQ(*cache.find("b", 1), std::string(10, 'b'));
    EXPECT_EQ(cache.find("c", 1), nullptr);

    // A newer version drops everything made under the older one.
    EXPECT_EQ(cache.find("a", 2), nullptr);
    EXPECT_EQ(cache.find("b", 2), nullptr);
    EXPECT_EQ(cache.size_bytes(), 0u);

    // A text built under an older version than the newest seen is not kept:
    // it may show data from before a change.
    cache.store("a", 1, a);
    EXPECT_EQ(cache.find("a", 2), nullptr);
    // Nor is the older version answered from the newer entries.
    cache.store("a", 2, a);
    EXPECT_EQ(cache.find("a", 1), nullptr);
    EXPECT_EQ(cache.find("a", 2), a);
}

TEST(ReadCache, StaysWithinItsSizeDroppingTheOldestFirst) {
    ReadCache cache(100);
    cache.store("one", 1, text(40));
    cache.store("two", 1, text(40));
    cache.store("three", 1, text(40));  // the first one has to go
    EXPECT_EQ(cache.find("one", 1), nullptr);
    EXPECT_NE(cache.find("two", 1), nullptr);
    EXPECT_NE(cache.find("three", 1), nullptr);
    EXPECT_EQ(cache.size_bytes(), 80u);

    cache.store("huge", 1, text(101));  // larger than the whole cache
    EXPECT_EQ(cache.find("huge", 1), nullptr);
    EXPECT_EQ(cache.size_bytes(), 80u);

    cache.store("two", 1, text(5));  // a key already held keeps its text
    EXPECT_EQ(cache.find("two", 1)->size(), 40u);
    cache.store("null", 1, nullptr);
    EXPECT_EQ(cache.find("null", 1), nullptr);
}

TEST(ReadCache, ClearingDropsEverythingButRemembersTheVersion) {
    ReadCache cache;
    cache.store("a", 2, text(10));
    cache.store("b", 2, text(20));
    cache.clear();
    EXPECT_EQ(cache.size_bytes(), 0u);
    EXPECT_EQ(cache.find("a", 2), nullptr);
    cache.store("old", 1, text(10));  // still older than the newest version seen
    EXPECT_EQ(cache.find("old", 1), nullptr);
    cache.store("a", 2, text(10));  // and it fills again as before
    EXPECT_NE(cache.find("a", 2), nullptr);
    EXPECT_EQ(cache.size_bytes(), 10u);
}

}  // namespace
