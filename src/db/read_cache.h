// Texts computed from the database (whole answers of the list routes), kept
// for as long as nothing they depend on has been committed since they were
// made. Every entry is made under a version of the tables it shows
// (Database::tables_version); asked for under a newer one, it is dropped.
// Entries of other keys stay, so a change to one table leaves the answers
// made from the others in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fitloom::db {

class ReadCache {
  public:
    using Text = std::shared_ptr<const std::string>;

    // Bytes of text held at most; the oldest entries go first.
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{16} << 20;

    explicit ReadCache(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;

    // The text stored under `key` for this version; null when there is none.
    Text find(const std::string& key, std::uint64_t version);

    // Keeps `text` under `key` for `version`. A text made under an older
    // version than the one already kept for the key is not kept, nor one
    // larger than the whole cache.
    void store(const std::string& key, std::uint64_t version, Text text);

    std::size_t size_bytes();

    // Drops every entry. The newest version seen is kept, so that a text
    // made under an older one is still refused afterwards.
    void clear();

  private:
    struct Entry {
        std::uint64_t version = 0;
        Text text;
        std::list<std::string>::iterator place;  // in order_
    };
    void erase(std::unordered_map<std::string, Entry>::iterator it);

    const std::size_t max_bytes_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // keys, oldest first
    std::size_t bytes_ = 0;
};

}  // namespace fitloom::db
