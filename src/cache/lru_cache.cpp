#include "cache/lru_cache.h"

#include <cstdlib>
#include <cstring>

namespace vorel::detail {

namespace {

std::time_t system_seconds() { return std::time(nullptr); }

struct FreeFloats {
    void operator()(float* p) const noexcept { std::free(p); }
};

}  // namespace

LRUCache::Entry::~Entry() { std::free(data); }

LRUCache::LRUCache(std::size_t capacity, int32_t ttl_seconds, Clock clock)
    : capacity_(capacity), ttl_seconds_(ttl_seconds), clock_(clock != nullptr ? clock : &system_seconds) {
    index_.max_load_factor(1.0f);
}

LRUCache::~LRUCache() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
}

void LRUCache::put(const std::string& key, const float* data, int dim) {
    // A negative length would ask malloc for an impossible size; refuse it here
    // rather than rely on the allocator returning null.
    if (capacity_ == 0 || dim < 0) return;

    // The copy is made before taking the lock: other threads need not wait
    // for it. At least one float, so an empty vector has a non-null copy too.
    const std::size_t count = dim > 0 ? static_cast<std::size_t>(dim) : 1;
    std::unique_ptr<float, FreeFloats> copy(static_cast<float*>(std::malloc(count * sizeof(float))));
    if (!copy) return;
    if (dim > 0) std::memcpy(copy.get(), data, static_cast<std::size_t>(dim) * sizeof(float));

    std::lock_guard<std::mutex> lock(mutex_);
    const std::time_t expires_at = ttl_seconds_ > 0 ? now() + ttl_seconds_ : 0;

    const auto found = index_.find(key);
    if (found != index_.end()) {
        Entry& entry = *found->second;
        std::free(entry.data);
        entry.data = copy.release();
        entry.dim = dim;
        entry.expires_at = expires_at;
        recency_.splice(recency_.begin(), recency_, entry.position);
        return;
    }

    // The new entry goes in before the oldest one goes out, so a failed
    // allocation leaves the cache as it was.
    auto entry = std::make_unique<Entry>();
    entry->key = key;
    entry->data = copy.release();
    entry->dim = dim;
    entry->expires_at = expires_at;
    recency_.push_front(key);
    entry->position = recency_.begin();
    try {
        index_.emplace(key, std::move(entry));
    } catch (...) {
        recency_.pop_front();
        throw;
    }
    // Exactly one eviction per insertion into a full cache; the back is never
    // the key just added, since at least two keys are present here.
    if (index_.size() > capacity_) remove(index_.find(recency_.back()));
}

LRUCache::Entry* LRUCache::find_locked(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    Entry* entry = found->second.get();
    // Still served in the very second of expires_at.
    if (ttl_seconds_ > 0 && now() > entry->expires_at) {
        remove(found);
        return nullptr;
    }
    if (entry->position != recency_.begin()) recency_.splice(recency_.begin(), recency_, entry->position);
    return entry;
}

bool LRUCache::lookup_copy(const std::string& key, std::vector<float>& out) {
    return lookup(key, [&out](const float* data, int dim) { out.assign(data, data + dim); });
}

void LRUCache::remove(Index::iterator position) {
    recency_.erase(position->second->position);
    index_.erase(position);  // the entry releases its vector
}

void LRUCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
}

void LRUCache::clear_locked() noexcept {
    index_.clear();
    recency_.clear();
}

std::size_t LRUCache::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

}  // namespace vorel::detail
