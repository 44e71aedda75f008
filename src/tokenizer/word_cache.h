// Token ids of recently seen words, so frequent words skip the token model.
// A fixed table of slots, one word per slot, the newer word replacing the
// older on a collision: memory stays bounded whatever the input. Short words
// only: they are the ones that repeat, and their ids fit in the slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorel::detail {

class WordCache {
public:
    static constexpr size_t kSlots = 16384;
    static constexpr size_t kLongestWord = 24;  // bytes
    static constexpr size_t kMostIds = 12;

    // Appends the ids stored for the word and returns true, or returns false.
    bool find(const char* word, size_t length, std::vector<int32_t>& ids) const;
    // Remembers the ids of a word; words or id lists too long for a slot are left out.
    void store(const char* word, size_t length, const int32_t* ids, size_t count);
    void clear() { slots_.clear(); }

private:
    struct Slot {
        uint8_t length = 0;  // 0: empty (the model never sees an empty word)
        uint8_t count = 0;
        char word[kLongestWord];
        int32_t ids[kMostIds];
    };
    static size_t slot_of(const char* word, size_t length);

    std::vector<Slot> slots_;  // allocated on the first store
};

}  // namespace vorel::detail
