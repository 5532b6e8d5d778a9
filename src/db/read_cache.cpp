#include "db/read_cache.h"

#include <utility>

namespace fitloom::db {

bool ReadCache::advance_to(std::uint64_t version) {
    if (seen_version_ && version < version_) return false;
    if (!seen_version_ || version > version_) {
        entries_.clear();
        order_.clear();
        bytes_ = 0;
        version_ = version;
        seen_version_ = true;
    }
    return true;
}

ReadCache::Text ReadCache::find(const std::string& key, std::uint64_t version) {
    std::lock_guard lock(mutex_);
    if (!advance_to(version)) return nullptr;
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
}

void ReadCache::store(const std::string& key, std::uint64_t version, Text text) {
    if (!text || text->size() > max_bytes_) return;
    std::lock_guard lock(mutex_);
    if (!advance_to(version) || entries_.contains(key)) return;
    while (bytes_ + text->size() > max_bytes_ && !order_.empty()) {
        auto oldest = entries_.find(order_.front());
        bytes_ -= oldest->second->size();
        entries_.erase(oldest);
        order_.pop_front();
    }
    bytes_ += text->size();
    order_.push_back(key);
    entries_.emplace(key, std::move(text));
}

void ReadCache::clear() {
    std::lock_guard lock(mutex_);
    // Swapped out rather than cleared, so that the table and the queue give
    // their own memory back too.
    std::unordered_map<std::string, Text>().swap(entries_);
    std::deque<std::string>().swap(order_);
    bytes_ = 0;
}

std::size_t ReadCache::size_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace fitloom::db
