// One page of a record list and the arithmetic that finds it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace fitloom::dao {

template <class T>
struct Page {
    std::vector<std::shared_ptr<T>> items;
    std::int64_t total = 0;  // matching records on all pages
};

// The offset of a page, (page - 1) * page_size, saturated to the range of a
// 64-bit integer instead of overflowing. Pages count from 1; SQLite reads a
// negative offset as 0.
inline std::int64_t page_offset(std::int64_t page, std::int64_t page_size) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t before = 0;
    if (__builtin_sub_overflow(page, std::int64_t{1}, &before)) before = kMin;
    std::int64_t offset = 0;
    if (__builtin_mul_overflow(before, page_size, &offset)) {
        offset = ((before < 0) != (page_size < 0)) ? kMin : kMax;
    }
    return offset;
}

}  // namespace fitloom::dao
