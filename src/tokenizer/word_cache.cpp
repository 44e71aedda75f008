/*
 * Direct-mapped cache: each word hashes with FNV-1a to exactly one slot, find succeeds only when
 * that slot holds the same bytes, and store overwrites whatever the slot held.
 */
#include "tokenizer/word_cache.h"

#include <cstring>

namespace vorel::detail {

size_t WordCache::slot_of(const char* word, size_t length) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(word[i]);
        hash *= 1099511628211ull;
    }
    // Folding the high half in makes the 14 low bits kept by the mask depend on the whole hash;
    // the mask needs kSlots to stay a power of two.
    return static_cast<size_t>(hash ^ (hash >> 32)) & (kSlots - 1);
}

bool WordCache::find(const char* word, size_t length, std::vector<int32_t>& ids) const {
    // Length 0 is refused because it marks an empty slot, which an empty word would otherwise
    // match.
    if (slots_.empty() || length == 0 || length > kLongestWord) return false;
    const Slot& slot = slots_[slot_of(word, length)];
    if (slot.length != length || std::memcmp(slot.word, word, length) != 0) return false;
    ids.insert(ids.end(), slot.ids, slot.ids + slot.count);
    return true;
}

void WordCache::store(const char* word, size_t length, const int32_t* ids, size_t count) {
    if (length == 0 || length > kLongestWord || count > kMostIds) return;
    if (slots_.empty()) slots_.resize(kSlots);
    Slot& slot = slots_[slot_of(word, length)];
    slot.length = static_cast<uint8_t>(length);
    slot.count = static_cast<uint8_t>(count);
    std::memcpy(slot.word, word, length);
    if (count > 0) std::memcpy(slot.ids, ids, count * sizeof(int32_t));  // ids may be null when count is 0
}

}  // namespace vorel::detail
