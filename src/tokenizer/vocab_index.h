// Flat open-addressing index over a tokenizer's vocabulary. Looks up a
// candidate given as a prefix and a slice of the text, so the hot loop of
// WordPiece never builds a string or chases map nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorel::detail {

class VocabIndex {
public:
    void build(const std::unordered_map<std::string, int32_t>& vocabulary);

    // Id of the token prefix + piece, or -1 when the vocabulary lacks it.
    int32_t find(const std::string& prefix, const char* piece, size_t piece_length) const;

    // Length in bytes of the longest token: longer candidates cannot match.
    size_t longest() const { return longest_; }

private:
    struct Slot {
        uint32_t hash = 0;
        uint32_t length = 0;
        uint64_t offset = 0;  // into pool_
        int32_t id = -1;      // -1 marks an empty slot
    };
    std::vector<Slot> slots_;
    std::string pool_;
    size_t mask_ = 0;
    size_t longest_ = 0;
};

}  // namespace vorel::detail
