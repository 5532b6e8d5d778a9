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

    // A newer version of its tables drops the entry asked for; the others
    // (made from other tables, with versions of their own) stay.
    EXPECT_EQ(cache.find("a", 2), nullptr);
    EXPECT_EQ(cache.size_bytes(), 10u);
    EXPECT_NE(cache.find("b", 1), nullptr);

    // A text built under an older version than the one kept is not kept:
    // it may show data from before a change.
    cache.store("a", 2, a);
    cache.store("a", 1, text(10, 'o'));
    EXPECT_EQ(cache.find("a", 2), a);
    // Nor is the older version answered from the newer entry.
    EXPECT_EQ(cache.find("a", 1), nullptr);
    // A newer text replaces the kept one.
    auto newer = text(20, 'n');
    cache.store("a", 3, newer);
    EXPECT_EQ(cache.find("a", 3), newer);
    EXPECT_EQ(cache.size_bytes(), 30u);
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

TEST(ReadCache, ClearingDropsEverything) {
    ReadCache cache;
    cache.store("a", 2, text(10));
    cache.store("b", 2, text(20));
    cache.clear();
    EXPECT_EQ(cache.size_bytes(), 0u);
    EXPECT_EQ(cache.find("a", 2), nullptr);
    cache.store("old", 1, text(10));  // made before a change the next asker has seen
    EXPECT_EQ(cache.find("old", 2), nullptr);
    cache.store("a", 2, text(10));  // and it fills again as before
    EXPECT_NE(cache.find("a", 2), nullptr);
    EXPECT_EQ(cache.size_bytes(), 10u);
}

}  // namespace
