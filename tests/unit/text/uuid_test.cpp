// Random stored-file identifiers.
#include "text/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RandomHexUuid, IsAVersion4UuidInLowerCaseHex) {
    // Version nibble 4, variant bits 10xx.
    const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    // The pattern fixes positions 13 and 17 of the 32 digits; repeating the draw exercises the
    // random digits around them.
    for (int i = 0; i < 200; ++i) {
        std::string id = fitloom::random_hex_uuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
    }
}

TEST(RandomHexUuid, NeverRepeatsAcrossThreads) {
    // The four lists exist before a thread starts, so the references the threads capture stay
    // valid, and each thread appends only to its own list without a lock.
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& list : made) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 5000; ++i) list.push_back(fitloom::random_hex_uuid());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& list : made) all.insert(list.begin(), list.end());
    // A set drops duplicates, so 4 times 5000 identifiers leave 20000 entries only if no two are
    // equal.
    EXPECT_EQ(all.size(), 20000u);
}

}  // namespace
