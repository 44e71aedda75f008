/*
 * Builds and queries a linear-probing hash table over the vocabulary. build hashes each token with
 * FNV-1a, keeps the high 32 bits as a tag in its slot with the length and an offset, and appends
 * the token bytes to one pool string; find recomputes the hash from a prefix and a text slice
 * without joining them. FNV-1a takes bytes one at a time, so hashing the prefix and continuing
 * over the piece gives the same value as hashing their concatenation.
 */
#include "tokenizer/vocab_index.h"

#include <algorithm>
#include <cstring>

namespace vorel::detail {

namespace {

// FNV-1a: short keys, one pass, and it can continue from the prefix's state.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv(uint64_t state, const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        state ^= static_cast<unsigned char>(data[i]);
        state *= kFnvPrime;
    }
    return state;
}

// Folds the high bits in, so the low bits that pick the slot depend on every byte.
uint64_t finish(uint64_t state) { return state ^ (state >> 29); }

}  // namespace

void VocabIndex::build(const std::unordered_map<std::string, int32_t>& vocabulary) {
    size_t capacity = 16;
    while (capacity < vocabulary.size() * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    pool_.clear();
    longest_ = 0;
    for (const auto& entry : vocabulary) {
        const std::string& token = entry.first;
        const uint64_t hash = finish(fnv(kFnvOffset, token.data(), token.size()));
        size_t slot = hash & mask_;
        while (slots_[slot].id >= 0) slot = (slot + 1) & mask_;
        slots_[slot] = Slot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(token.size()), pool_.size(),
                            entry.second};
        pool_ += token;
        longest_ = std::max(longest_, token.size());
    }
}

int32_t VocabIndex::find(const std::string& prefix, const char* piece, size_t piece_length) const {
    const size_t length = prefix.size() + piece_length;
    // Candidates longer than every token are refused without hashing.
    if (slots_.empty() || length > longest_) return -1;
    const uint64_t hash = finish(fnv(fnv(kFnvOffset, prefix.data(), prefix.size()), piece, piece_length));
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
        const Slot& s = slots_[slot];
        if (s.id < 0) return -1;
        // Tag and length rule out most other occupants before any bytes are compared; the stored
        // bytes are matched in two parts, prefix then piece.
        if (s.hash == tag && s.length == length) {
            const char* stored = pool_.data() + s.offset;
            if (std::memcmp(stored, prefix.data(), prefix.size()) == 0 &&
                std::memcmp(stored + prefix.size(), piece, piece_length) == 0) {
                return s.id;
            }
        }
    }
}

}  // namespace vorel::detail
