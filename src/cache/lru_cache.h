// String-keyed cache of float vectors, bounded by entry count, with optional
// expiry. Shared by the stand-alone vorel_cache interface and the handle caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorel::detail {

class LRUCache {
public:
    // Seconds since the epoch; replaceable so expiry can be tested without sleeping.
    using Clock = std::time_t (*)();

    struct Entry {
        std::list<std::string>::iterator position;  // this key's node in the recency list
        std::string key;
        float* data = nullptr;  // malloc'ed copy, owned
        int32_t dim = 0;
        std::time_t expires_at = 0;  // 0 when entries never expire

        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();
    };

    LRUCache(std::size_t capacity, int32_t ttl_seconds, Clock clock = nullptr);
    ~LRUCache();
    LRUCache(const LRUCache&) = delete;
    LRUCache& operator=(const LRUCache&) = delete;

    // Stores a copy of dim floats under key. Replacing a key keeps the entry
    // count; a new key at a full cache evicts the least recently used entry.
    // Does nothing when capacity is 0, dim is negative or memory runs out.
    void put(const std::string& key, const float* data, int dim);

    // On a hit, makes the entry most recent and calls read(data, dim) while the
    // lock is still held, so the vector cannot be released underneath the
    // reader; returns false on a miss (an expired entry is dropped).
    template <typename Reader>
    bool lookup(const std::string& key, Reader&& read) {
        std::lock_guard<std::mutex> lock(mutex_);
        const Entry* entry = find_locked(key);
        if (entry == nullptr) return false;
        read(static_cast<const float*>(entry->data), static_cast<int>(entry->dim));
        return true;
    }

    // Copies a hit into out (resized to its length); false on a miss.
    bool lookup_copy(const std::string& key, std::vector<float>& out);

    void clear();
    std::size_t size();
    std::size_t capacity() const noexcept { return capacity_; }
    int32_t ttl_seconds() const noexcept { return ttl_seconds_; }

private:
    using Index = std::unordered_map<std::string, std::unique_ptr<Entry>>;

    Entry* find_locked(const std::string& key);
    void remove(Index::iterator position);
    void clear_locked() noexcept;
    std::time_t now() const { return clock_(); }

    const std::size_t capacity_;
    const int32_t ttl_seconds_;
    std::mutex mutex_;
    std::list<std::string> recency_;  // most recent first
    Index index_;
    const Clock clock_;
};

}  // namespace vorel::detail
