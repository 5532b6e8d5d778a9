#include "db/read_cache.h"

#include <utility>

namespace fitloom::db {

void ReadCache::erase(std::unordered_map<std::string, Entry>::iterator it) {
    bytes_ -= it->second.text->size();
    order_.erase(it->second.place);
    entries_.erase(it);
}

ReadCache::Text ReadCache::find(const std::string& key, std::uint64_t version) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (it->second.version == version) return it->second.text;
    // Made before a change that the asker has seen: it will never be answered again.
    if (it->second.version < version) erase(it);
    return nullptr;
}

void ReadCache::store(const std::string& key, std::uint64_t version, Text text) {
    if (!text || text->size() > max_bytes_) return;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        if (it->second.version >= version) return;
        erase(it);
    }
    while (bytes_ + text->size() > max_bytes_ && !order_.empty())
        erase(entries_.find(order_.front()));
    bytes_ += text->size();
    order_.push_back(key);
    entries_.emplace(key, Entry{version, std::move(text), std::prev(order_.end())});
}

void ReadCache::clear() {
    std::lock_guard lock(mutex_);
    // Swapped out rather than cleared, so that the table and the queue give
    // their own memory back too.
    std::unordered_map<std::string, Entry>().swap(entries_);
    std::list<std::string>().swap(order_);
    bytes_ = 0;
}

std::size_t ReadCache::size_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace fitloom::db
