// Token models of tokenizer.json: WordPiece, BPE (merges as strings or pairs,
// byte fallback, prefix and suffix), Unigram (Viterbi over the piece scores)
// and WordLevel. Every model is linear (or n log n) in the word length.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "frame/error.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/unicode_text.h"

namespace vorel::detail {

namespace {

using json::flag;
using json::is;
using json::kMaxTokenId;
using json::string_member;
using json::valid_id;

// Reads the "vocab" object of token to id; anything else gives an empty map. Entries whose id
// fails valid_id are skipped, and a key given twice keeps its last id.
std::unordered_map<std::string, int32_t> object_vocab(const cJSON* model) {
    std::unordered_map<std::string, int32_t> vocab;
    const cJSON* entries = cJSON_GetObjectItem(model, "vocab");
    if (!cJSON_IsObject(entries)) return vocab;
    json::require_table_size(entries, "vocabulary");
    vocab.reserve(static_cast<size_t>(cJSON_GetArraySize(entries)));
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, entries) {
        int32_t id = 0;
        if (entry->string != nullptr && valid_id(entry, id)) vocab[entry->string] = id;
    }
    return vocab;
}

// Looks a token up with no prefix; a negative result means it is absent.
int32_t find(const VocabIndex& index, const std::string& text) { return index.find(std::string(), text.data(), text.size()); }

// Formats a byte as "<0xHH>" with two upper-case hex digits: byte 10 gives "<0x0A>". The six
// characters and terminator fit the buffer.
std::string byte_token(unsigned char b) {
    char name[8];
    std::snprintf(name, sizeof(name), "<0x%02X>", b);
    return name;
}

class WordPiece final : public TokenModel {
public:
    // max_input_chars_per_word is used when numeric and not negative, capped at 1e9; otherwise the
    // default of 100 stays.
    WordPiece(const cJSON* json, const std::unordered_map<std::string, int32_t>& vocab, int32_t unk_id, std::string prefix)
        : unk_id_(unk_id), prefix_(std::move(prefix)) {
        index_.build(vocab);
        const cJSON* limit = cJSON_GetObjectItem(json, "max_input_chars_per_word");
        if (cJSON_IsNumber(limit) && limit->valuedouble >= 0) {
            max_chars_ = limit->valuedouble > 1e9 ? size_t(1e9) : static_cast<size_t>(limit->valuedouble);
        }
    }

    // Characters are counted by bytes that are not UTF-8 continuation bytes, stopping as soon as
    // the count passes the limit; a word over the limit becomes one unknown id.
    void tokenize(const char* word, size_t length, std::vector<int32_t>& ids, Scratch&) const override {
        size_t chars = 0;
        for (size_t i = 0; i < length && chars <= max_chars_; ++i) chars += (static_cast<unsigned char>(word[i]) & 0xC0) != 0x80;
        if (chars > max_chars_) {
            ids.push_back(unk_id_);
            return;
        }
        static const std::string no_prefix;
        const size_t first = ids.size();
        for (size_t pos = 0; pos < length;) {
            // Greedy longest match: the first sub-token is looked up as is, later ones behind the
            // prefix. With "##" and vocabulary {un, ##aff, ##able}, "unaffable" gives un, ##aff,
            // ##able.
            const std::string& lead = pos > 0 ? prefix_ : no_prefix;
            // No entry is longer than index_.longest(), so candidate lengths are capped at that
            // minus the prefix length.
            const size_t budget = index_.longest() > lead.size() ? index_.longest() - lead.size() : 0;
            bool found = false;
            for (size_t j = std::min(length - pos, budget); j >= 1; --j) {
                // Skips lengths that would end inside a multi-byte character.
                if (pos + j < length && (static_cast<unsigned char>(word[pos + j]) & 0xC0) == 0x80) continue;
                const int32_t id = index_.find(lead, word + pos, j);
                if (id >= 0) {
                    ids.push_back(id);
                    pos += j;
                    found = true;
                    break;
                }
            }
            // A position with no match drops the ids this word already produced and leaves one
            // unknown id.
            if (!found) {
                ids.resize(first);
                ids.push_back(unk_id_);
                return;
            }
        }
    }

private:
    VocabIndex index_;
    int32_t unk_id_;
    std::string prefix_;
    size_t max_chars_ = 100;
};

// The whole word is looked up; a miss gives unk_id, whatever value the loader passed.
class WordLevel final : public TokenModel {
public:
    WordLevel(const std::unordered_map<std::string, int32_t>& vocab, int32_t unk_id) : unk_id_(unk_id) { index_.build(vocab); }
    void tokenize(const char* word, size_t length, std::vector<int32_t>& ids, Scratch&) const override {
        const int32_t id = index_.find(std::string(), word, length);
        ids.push_back(id >= 0 ? id : unk_id_);
    }

private:
    VocabIndex index_;
    int32_t unk_id_;
};

// (left id, right id) -> rank << 32 | merged id, in one open-addressing table:
// a merge lookup is one probe in the common case.
class MergeTable {
public:
    // The empty-slot marker for keys and the not-found result of find.
    static constexpr uint64_t kNone = ~0ull;  // ranks and ids are below 2^31, so no value is all ones

    // A key given twice keeps its last value.
    void build(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
        size_t capacity = 16;
        while (capacity < entries.size() * 2) capacity <<= 1;
        keys_.assign(capacity, kNone);
        values_.assign(capacity, kNone);
        mask_ = capacity - 1;
        for (const auto& entry : entries) {
            size_t slot = slot_of(entry.first);
            while (keys_[slot] != kNone && keys_[slot] != entry.first) slot = (slot + 1) & mask_;
            keys_[slot] = entry.first;
            values_[slot] = entry.second;
        }
    }

    // Probing ends at the key or at the first empty slot. An unbuilt table has one empty slot and
    // mask 0, so every lookup returns kNone.
    uint64_t find(uint64_t key) const {
        for (size_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key) return values_[slot];
            if (keys_[slot] == kNone) return kNone;
        }
    }

private:
    // Multiplies by a fixed odd constant and takes bits from 32 upward, masked to the capacity.
    size_t slot_of(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }

    std::vector<uint64_t> keys_ = std::vector<uint64_t>(1, kNone), values_ = std::vector<uint64_t>(1, kNone);
    size_t mask_ = 0;
};

class Bpe final : public TokenModel {
public:
    // unk_id_ stays -1 when unk_token is absent or not in the vocabulary; with byte_fallback each
    // byte gets the id of its "<0xHH>" token, or -1.
    Bpe(const cJSON* json, const std::unordered_map<std::string, int32_t>& vocab, ModelTables tables) {
        index_.build(vocab);
        if (const char* prefix = string_member(json, "continuing_subword_prefix")) prefix_ = prefix;
        if (const char* suffix = string_member(json, "end_of_word_suffix")) suffix_ = suffix;
        byte_fallback_ = flag(json, "byte_fallback", false);
        fuse_unk_ = flag(json, "fuse_unk", false);
        ignore_merges_ = flag(json, "ignore_merges", false);
        if (const char* unk = string_member(json, "unk_token")) {
            unk_id_ = find(index_, unk);
        }
        if (byte_fallback_) {
            for (int b = 0; b < 256; ++b) byte_ids_[b] = find(index_, byte_token(static_cast<unsigned char>(b)));
        }
        const cJSON* merges = cJSON_GetObjectItem(json, "merges");
        json::require_table_size(merges, "merge");
        const cJSON* merge = nullptr;
        int32_t rank = 0;
        std::vector<std::pair<uint64_t, uint64_t>> rules;
        rules.reserve(static_cast<size_t>(std::max(cJSON_GetArraySize(merges), 0)));
        // rank counts every entry, malformed ones too, so ranks follow position in the file: the
        // third entry has rank 2 even if the second is skipped.
        cJSON_ArrayForEach(merge, merges) {
            std::string left, right;
            if (cJSON_IsString(merge)) {
                const std::string text = merge->valuestring;
                // The string form "left right" is split at its first space; a string without a
                // space yields no rule.
                const size_t space = text.find(' ');
                if (space != std::string::npos) {
                    left = text.substr(0, space);
                    right = text.substr(space + 1);
                }
            } else if (cJSON_IsArray(merge) && cJSON_GetArraySize(merge) == 2 &&
                       cJSON_IsString(cJSON_GetArrayItem(merge, 0)) && cJSON_IsString(cJSON_GetArrayItem(merge, 1))) {
                left = cJSON_GetArrayItem(merge, 0)->valuestring;
                right = cJSON_GetArrayItem(merge, 1)->valuestring;
            }
            const int32_t this_rank = rank++;
            if (left.empty() || right.empty()) continue;
            const std::string joined = left + " " + right;
            // The merge tables get every well-formed rule, even one whose tokens are not in the
            // vocabulary.
            tables.merges->push_back(joined);
            (*tables.merge_ranks)[joined] = this_rank;
            const int32_t a = find(index_, left), b = find(index_, right);
            // The merged token is left plus right minus the length of the continuing prefix: with
            // "##", "un" and "##able" give "unable".
            const std::string merged = left + right.substr(std::min(prefix_.size(), right.size()));
            const int32_t c = find(index_, merged);
            if (a < 0 || b < 0 || c < 0) continue;  // a rule whose tokens are missing can never apply
            // The value packs the rank in the high 32 bits and the merged id in the low 32.
            rules.emplace_back(key(a, b), (static_cast<uint64_t>(static_cast<uint32_t>(this_rank)) << 32) | static_cast<uint32_t>(c));
        }
        merges_.build(rules);
    }

    bool worth_caching() const override { return true; }

    // With ignore_merges a word found whole in the vocabulary is one id. Otherwise the result is
    // read by following next from symbol 0; merging only removes right-hand symbols, so symbol 0
    // always heads the list.
    void tokenize(const char* word, size_t length, std::vector<int32_t>& ids, Scratch& s) const override {
        if (length == 0) return;
        if (ignore_merges_) {
            const int32_t whole = index_.find(std::string(), word, length);
            if (whole >= 0) {
                ids.push_back(whole);
                return;
            }
        }
        initial_symbols(word, length, s);
        merge_all(s);
        for (int32_t i = 0; i >= 0 && static_cast<size_t>(i) < s.symbols.size(); i = s.next[static_cast<size_t>(i)]) {
            ids.push_back(s.symbols[static_cast<size_t>(i)]);
        }
    }

private:
    // Packs two ids as the high and low 32 bits of one merge-table key.
    static uint64_t key(int32_t a, int32_t b) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    }

    void add_symbol(Scratch& s, int32_t id) const { s.symbols.push_back(id); }

    // One symbol per UTF-8 character: all but the first get the prefix, the last gets the suffix,
    // so with "##" "abc" starts as a, ##b, ##c. pending_unk holds an unknown id not yet emitted,
    // so a run of unknown characters can be fused.
    void initial_symbols(const char* word, size_t length, Scratch& s) const {
        s.symbols.clear();
        std::string& piece = s.buffer;
        int32_t pending_unk = -1;  // a run of unknown characters waiting to be fused
        for (size_t pos = 0; pos < length;) {
            // Clamped to the remaining bytes, so a truncated character at the end is not read
            // past.
            const size_t n = std::min(utf8::char_length(static_cast<unsigned char>(word[pos])), length - pos);
            const bool first = pos == 0, last = pos + n >= length;
            piece.clear();
            if (!first) piece += prefix_;
            piece.append(word + pos, n);
            if (last) piece += suffix_;
            pos += n;
            const int32_t id = find(index_, piece);
            if (id >= 0) {
                if (pending_unk >= 0) add_symbol(s, pending_unk);
                pending_unk = -1;
                add_symbol(s, id);
                continue;
            }
            if (byte_fallback_) {
                bool all = true;
                // The check covers every byte of piece, prefix and suffix bytes included.
                for (unsigned char b : piece) all = all && byte_ids_[b] >= 0;
                if (all) {
                    // Byte tokens stand alone; a pending unknown keeps waiting, as the reference does.
                    for (unsigned char b : piece) add_symbol(s, byte_ids_[b]);
                    continue;
                }
            }
            // Without an unknown token the character adds no symbol. With fuse_unk a run of
            // unknown characters stays one pending id; without it each earlier one is emitted.
            if (unk_id_ >= 0) {
                if (pending_unk >= 0 && !fuse_unk_) add_symbol(s, pending_unk);
                pending_unk = unk_id_;
            }
        }
        if (pending_unk >= 0) add_symbol(s, pending_unk);
    }

    // Lowest rank first, leftmost among equals, until no adjacent pair has a rule.
    void merge_all(Scratch& s) const {
        const size_t n = s.symbols.size();
        s.next.resize(n);
        s.prev.resize(n);
        for (size_t i = 0; i < n; ++i) {
            s.next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
            s.prev[i] = static_cast<int32_t>(i) - 1;
        }
        // Heap entries: rank << 32 | position, smallest first; the merged id
        // is looked up again when an entry is taken, so stale ones are seen.
        std::vector<uint64_t>& heap = s.heap;
        heap.clear();
        auto push = [&](size_t pos) {
            const int32_t right = s.next[pos];
            if (right < 0) return;
            const uint64_t found = merges_.find(key(s.symbols[pos], s.symbols[static_cast<size_t>(right)]));
            if (found == MergeTable::kNone) return;
            // The merged id is dropped from the key; positions fit in the low 32 bits.
            heap.push_back(((found >> 32) << 32) | pos);
            std::push_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
        };
        for (size_t i = 0; i + 1 < n; ++i) push(i);
        std::vector<bool> removed(n, false);
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
            const uint64_t top = heap.back();
            heap.pop_back();
            const size_t pos = static_cast<size_t>(top & 0xFFFFFFFFu);
            const uint32_t rank = static_cast<uint32_t>(top >> 32);
            // The symbol was merged away or is now last, so the entry is stale.
            if (removed[pos] || s.next[pos] < 0) continue;
            const size_t right = static_cast<size_t>(s.next[pos]);
            const uint64_t found = merges_.find(key(s.symbols[pos], s.symbols[right]));
            // The pair at pos has changed since the entry was pushed, so this rank no longer
            // applies to it.
            if (found == MergeTable::kNone || static_cast<uint32_t>(found >> 32) != rank) continue;
            s.symbols[pos] = static_cast<int32_t>(found & 0xFFFFFFFFu);
            removed[right] = true;
            // Unlinks the right symbol, then queues the new pairs this merge formed: with the left
            // neighbour and with the next symbol.
            s.next[pos] = s.next[right];
            if (s.next[pos] >= 0) s.prev[static_cast<size_t>(s.next[pos])] = static_cast<int32_t>(pos);
            if (s.prev[pos] >= 0) push(static_cast<size_t>(s.prev[pos]));
            push(pos);
        }
    }

    VocabIndex index_;
    MergeTable merges_;
    std::string prefix_, suffix_;
    int32_t unk_id_ = -1;
    int32_t byte_ids_[256] = {};
    bool byte_fallback_ = false, fuse_unk_ = false, ignore_merges_ = false;
};

// Byte trie over the pieces: children in one open-addressing table keyed by
// (node, byte), so a prefix walk costs one probe per byte.
class PieceTrie {
public:
    // Walks or creates one node per byte and marks the last with the id; inserting a piece twice
    // keeps the last id.
    void insert(const std::string& piece, int32_t id) {
        uint32_t node = 0;
        for (unsigned char b : piece) node = child_or_add(node, b);
        terminal_[node] = id;
    }
    // Node reached from `node` by byte b, or 0 when there is none.
    uint32_t child(uint32_t node, unsigned char b) const {
        const uint32_t k = (node << 8) | b;
        for (size_t slot = hash(k) & mask_;; slot = (slot + 1) & mask_) {
            if (keys_[slot] == kEmpty) return 0;
            if (keys_[slot] == k) return values_[slot];
        }
    }
    int32_t terminal(uint32_t node) const { return terminal_[node]; }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    // Multiplies the key by a fixed odd constant and keeps the bits from 20 upward; callers mask
    // them to the capacity.
    static size_t hash(uint32_t k) { return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> 20); }

    uint32_t child_or_add(uint32_t node, unsigned char b) {
        // Grows before the node count would pass half the capacity, keeping probe runs short and
        // an empty slot always present.
        if ((terminal_.size() + 1) * 2 > keys_.size()) grow();
        const uint32_t k = (node << 8) | b;
        size_t slot = hash(k) & mask_;
        for (;; slot = (slot + 1) & mask_) {
            if (keys_[slot] == kEmpty) break;
            if (keys_[slot] == k) return values_[slot];
        }
        // Node numbers stay below 2^24 - 1, so node << 8 | byte fits 32 bits and never equals
        // kEmpty.
        if (terminal_.size() >= (1u << 24) - 1) throw Error(VOREL_ERR_ONNX_RUNTIME, "tokenizer.json: vocabulary too large");
        keys_[slot] = k;
        values_[slot] = static_cast<uint32_t>(terminal_.size());
        terminal_.push_back(-1);
        return values_[slot];
    }

    // Capacity starts at 1024 and doubles; old entries are re-placed by their hash under the new
    // mask.
    void grow() {
        std::vector<uint32_t> old_keys = std::move(keys_), old_values = std::move(values_);
        const size_t capacity = std::max<size_t>(1024, old_keys.size() * 2);
        keys_.assign(capacity, kEmpty);
        values_.assign(capacity, 0);
        mask_ = capacity - 1;
        for (size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] == kEmpty) continue;
            size_t slot = hash(old_keys[i]) & mask_;
            while (keys_[slot] != kEmpty) slot = (slot + 1) & mask_;
            keys_[slot] = old_keys[i];
            values_[slot] = old_values[i];
        }
    }

    std::vector<uint32_t> keys_, values_;
    // terminal_ has one entry per node, -1 where no piece ends.
    std::vector<int32_t> terminal_ = std::vector<int32_t>(1, -1);  // node 0 is the root
    size_t mask_ = 0;
};

class Unigram final : public TokenModel {
public:
    // The vocabulary is an array of [piece, score] pairs; a piece's id is its index in the array.
    Unigram(const cJSON* json, ModelTables tables) {
        const cJSON* entries = cJSON_GetObjectItem(json, "vocab");
        json::require_table_size(entries, "vocabulary");
        const cJSON* entry = nullptr;
        int32_t id = 0;
        double min_score = std::numeric_limits<double>::infinity();
        cJSON_ArrayForEach(entry, entries) {
            const int32_t this_id = id++;
            const cJSON* piece = cJSON_GetArrayItem(entry, 0);
            const cJSON* score = cJSON_GetArrayItem(entry, 1);
            // A malformed entry fails the load with its index in the message.
            if (!cJSON_IsArray(entry) || !cJSON_IsString(piece) || !cJSON_IsNumber(score)) {
                throw Error(VOREL_ERR_ONNX_RUNTIME, "tokenizer.json: Unigram vocabulary entry " +
                                                        std::to_string(this_id) + " is not a [piece, score] pair");
            }
            if (static_cast<double>(this_id) > kMaxTokenId) throw Error(VOREL_ERR_ONNX_RUNTIME, "tokenizer.json: vocabulary too large");
            scores_.push_back(score->valuedouble);
            min_score = std::min(min_score, score->valuedouble);
            const std::string text = piece->valuestring;
            // An empty piece keeps its id and score but gets no trie path, so it is never chosen.
            if (!text.empty()) {
                // A piece listed twice takes its last id, as the reference's lookup does.
                trie_.insert(text, this_id);
                (*tables.vocabulary)[text] = this_id;
            }
        }
        // Unknown pieces score 10 below the lowest piece: lowest -12.5 gives -22.5; an empty
        // vocabulary gives -10.
        unk_score_ = (std::isfinite(min_score) ? min_score : 0.0) - 10.0;
        int32_t unk = 0;
        // Without a usable unk_id the tables' id is used if inside the table; -1 converts to a
        // huge size_t, so it becomes 0.
        if (valid_id(cJSON_GetObjectItem(json, "unk_id"), unk) && static_cast<size_t>(unk) < scores_.size()) {
            unk_id_ = unk;
            *tables.unk_id = unk;
        } else {
            // No unknown piece named: the tokenizer's default, kept inside the table.
            unk_id_ = static_cast<size_t>(*tables.unk_id) < scores_.size() ? *tables.unk_id : 0;
        }
        byte_fallback_ = flag(json, "byte_fallback", false);
        if (byte_fallback_) {
            // Byte-token ids are looked up in tables.vocabulary, which already holds this model's
            // pieces; missing ones are -1.
            for (int b = 0; b < 256; ++b) {
                auto found = tables.vocabulary->find(byte_token(static_cast<unsigned char>(b)));
                byte_ids_[b] = found != tables.vocabulary->end() ? found->second : -1;
            }
        }
    }

    bool worth_caching() const override { return true; }

    // scores[e] is the best total score of a split of the first e bytes. From each reached
    // character start the trie walk offers every piece beginning there, and a character with no
    // one-character piece gets the unknown candidate, so a path always exists. Pieces a:-1, b:-1,
    // ab:-1.5 make "ab" one piece, since -1.5 beats -2.
    void tokenize(const char* word, size_t length, std::vector<int32_t>& ids, Scratch& s) const override {
        if (length == 0) return;
        // best_start[e] = start of the best last piece ending at byte e (npos: none yet).
        constexpr size_t kNone = std::numeric_limits<size_t>::max();
        s.scores.assign(length + 1, 0.0);
        s.best_id.assign(length + 1, -1);
        s.best_start.assign(length + 1, kNone);
        for (size_t start = 0; start < length;) {
            const size_t char_len = std::min(utf8::char_length(static_cast<unsigned char>(word[start])), length - start);
            if (start > 0 && s.best_start[start] == kNone) {
                start += char_len;  // unreachable (cannot happen: every character has a path)
                continue;
            }
            const double base = s.scores[start];
            bool single = false;
            uint32_t node = 0;
            for (size_t end = start; end < length;) {
                node = trie_.child(node, static_cast<unsigned char>(word[end]));
                // No piece continues with this byte, so no longer piece starts here.
                if (node == 0) break;
                ++end;
                const int32_t id = trie_.terminal(node);
                if (id < 0) continue;
                const double candidate = base + scores_[static_cast<size_t>(id)];
                // Strict > keeps the first of equal candidates, which starts earliest, so ties
                // favour the longer last piece.
                if (s.best_start[end] == kNone || candidate > s.scores[end]) {
                    s.scores[end] = candidate;
                    s.best_start[end] = start;
                    s.best_id[end] = id;
                }
                // A piece exactly one character long exists here, so the unknown candidate is not
                // needed.
                if (end - start == char_len) single = true;
            }
            if (!single) {
                const size_t end = start + char_len;
                const double candidate = base + unk_score_;
                if (s.best_start[end] == kNone || candidate > s.scores[end]) {
                    s.scores[end] = candidate;
                    s.best_start[end] = start;
                    s.best_id[end] = unk_id_;
                }
            }
            start += char_len;
        }
        // Walk back; runs of unknown pieces fuse into one.
        std::vector<int32_t>& path = s.symbols;
        path.clear();
        std::vector<size_t>& starts = s.offsets;
        starts.clear();
        for (size_t end = length; end > 0;) {
            const size_t start = s.best_start[end];
            const int32_t id = s.best_id[end];
            // The path is built back to front; an unknown piece directly before another unknown
            // one widens it, so "xy" with both unknown gives one unknown spanning [0,2).
            if (id == unk_id_ && !path.empty() && path.back() == unk_id_ && unk_id_ >= 0 && starts.back() == end) {
                starts.back() = start;
            } else {
                path.push_back(id);
                starts.push_back(start);
            }
            end = start;
        }
        // Emits in text order. With byte fallback an unknown run becomes one byte token per byte
        // when every byte has one; its end is the start of the following piece or the word end.
        for (size_t i = path.size(); i-- > 0;) {
            const int32_t id = path[i];
            if (id != unk_id_ || id < 0 || !byte_fallback_) {
                ids.push_back(id);
                continue;
            }
            // An unknown run falls back to byte tokens when every byte has one.
            const size_t begin = starts[i], end = i > 0 ? starts[i - 1] : length;
            bool all = true;
            for (size_t k = begin; k < end; ++k) all = all && byte_ids_[static_cast<unsigned char>(word[k])] >= 0;
            if (!all) {
                ids.push_back(id);
                continue;
            }
            for (size_t k = begin; k < end; ++k) ids.push_back(byte_ids_[static_cast<unsigned char>(word[k])]);
        }
    }

private:
    PieceTrie trie_;
    std::vector<double> scores_;
    double unk_score_ = -10.0;
    int32_t unk_id_ = -1;
    int32_t byte_ids_[256] = {};
    bool byte_fallback_ = false;
};

}  // namespace

// A typed model is chosen by type; an untyped one is Unigram when vocab is an array, BPE when
// merges is an array, else WordPiece. Unigram fills the shared tables itself; the others copy
// their vocabulary into tables.vocabulary (overwriting equal keys) and publish the prefix,
// defaulting to "##", and an unk_token found there.
std::unique_ptr<TokenModel> make_model(const cJSON* json, ModelTables tables, bool complete) {
    const char* type = string_member(json, "type");
    const cJSON* vocab = cJSON_GetObjectItem(json, "vocab");
    // Files without a type are told apart by their vocabulary and merges.
    const bool unigram = is(type, "Unigram") || (type == nullptr && cJSON_IsArray(vocab));
    const bool bpe = is(type, "BPE") || (type == nullptr && cJSON_IsArray(cJSON_GetObjectItem(json, "merges")));
    *tables.is_bpe = bpe;
    if (unigram) return std::make_unique<Unigram>(json, tables);

    std::unordered_map<std::string, int32_t> model_vocab = object_vocab(json);
    for (const auto& entry : model_vocab) (*tables.vocabulary)[entry.first] = entry.second;
    const char* prefix = string_member(json, "continuing_subword_prefix");
    *tables.continuing_subword_prefix = prefix != nullptr ? prefix : "##";
    if (const char* unk = string_member(json, "unk_token")) {
        auto found = model_vocab.find(unk);
        if (found != model_vocab.end()) *tables.unk_id = found->second;
    }
    if (bpe) return std::make_unique<Bpe>(json, model_vocab, tables);
    // WordLevel uses the tables' unknown id, which keeps its earlier value when unk_token is
    // missing or not in the vocabulary.
    if (is(type, "WordLevel")) return std::make_unique<WordLevel>(model_vocab, *tables.unk_id);
    if (type == nullptr || is(type, "WordPiece")) {
        // Without its unknown token WordPiece has no id for a word it cannot
        // split (the reference fails on the first such word).
        const char* unk = string_member(json, "unk_token");
        const std::string unk_name = unk != nullptr ? unk : "[UNK]";
        if (complete && model_vocab.empty()) {
            throw Error(VOREL_ERR_ONNX_RUNTIME, "tokenizer.json: the WordPiece vocabulary is empty");
        }
        if (complete && model_vocab.find(unk_name) == model_vocab.end()) {
            throw Error(VOREL_ERR_ONNX_RUNTIME,
                        "tokenizer.json: the WordPiece unknown token \"" + unk_name + "\" is not in the vocabulary");
        }
        if (complete) *tables.unk_id = model_vocab.at(unk_name);
        return std::make_unique<WordPiece>(json, model_vocab, *tables.unk_id, *tables.continuing_subword_prefix);
    }
    unsupported_component("model", type);
}

}  // namespace vorel::detail
