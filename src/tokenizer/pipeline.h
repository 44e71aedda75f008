// The stages of a tokenizer.json pipeline: normalizers, pre-tokenizers, the
// token model, added tokens and the post-processor. Each stage is immutable
// after loading and shared between copies of a tokenizer; per-call working
// memory lives in a Scratch owned by the tokenizer that encodes.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokenizer/vocab_index.h"

namespace vorel::detail {

// Raised for a component the pipeline cannot follow; names it.
[[noreturn]] void unsupported_component(const std::string& stage, const std::string& type);
// Raised for a member the reference tokenizer requires: "tokenizer.json:
// <where> has no "<field>"".
[[noreturn]] void missing_field(const std::string& where, const std::string& field);

// Slices of one text buffer, the words a pre-tokenizer hands to the model.
struct Piece {
    size_t start = 0;
    size_t length = 0;
    bool at_origin = false;  // begins the input text (Metaspace's "first" scheme)
};

struct PieceList {
    std::string text;
    std::vector<Piece> pieces;
};

struct Scratch {
    PieceList spare;
    std::vector<size_t> offsets;
    std::vector<int32_t> symbols;
    std::vector<int32_t> next, prev;
    std::vector<uint64_t> heap;
    std::vector<double> scores;
    std::vector<int32_t> best_id;
    std::vector<size_t> best_start;
    std::string buffer;
};

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual void apply(std::string& text) const = 0;
};

// Null for a missing or null "normalizer".
std::unique_ptr<Normalizer> make_normalizer(const cJSON* json);

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual void apply(PieceList& list, Scratch& scratch) const = 0;
};

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const cJSON* json);

class TokenModel {
public:
    virtual ~TokenModel() = default;
    // Appends the ids of one pre-tokenized word (valid UTF-8).
    virtual void tokenize(const char* word, size_t length, std::vector<int32_t>& ids, Scratch& scratch) const = 0;
    // Whether a word costs enough to be worth caching its ids.
    virtual bool worth_caching() const { return false; }
};

// Token text -> id tables the loader fills for the wrapper's public fields.
struct ModelTables {
    std::unordered_map<std::string, int32_t>* vocabulary;
    std::vector<std::string>* merges;
    std::unordered_map<std::string, int32_t>* merge_ranks;
    std::string* continuing_subword_prefix;
    int32_t* unk_id;
    bool* is_bpe;
};

// A WordPiece model must have a vocabulary holding its unknown token; the
// stand-in model of a file without one (complete = false) is exempt.
std::unique_ptr<TokenModel> make_model(const cJSON* json, ModelTables tables, bool complete = true);

struct AddedToken {
    std::string content;
    int32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
};

// Leftmost-longest matching of added tokens inside a text.
class AddedTokenMatcher {
public:
    void add(AddedToken token);
    bool empty() const { return tokens_.empty(); }

    struct Segment {
        size_t start, end;
        int32_t id;  // -1 for ordinary text
    };
    void split(const std::string& text, size_t from, size_t to, std::vector<Segment>& out) const;

private:
    std::vector<AddedToken> tokens_;
    std::vector<std::vector<size_t>> by_first_byte_ = std::vector<std::vector<size_t>>(256);
};

// Special tokens around one sequence or a pair, with their segment ids.
struct TemplateItem {
    int sequence = -1;          // 0 = A, 1 = B, -1 = special ids
    std::vector<int32_t> ids;   // special ids
    int32_t type_id = 0;
};

struct PostProcessor {
    std::vector<TemplateItem> single, pair;
    size_t added(bool is_pair) const;
};

// Null when the file names no post-processor; an empty processor when it
// names one that adds nothing (ByteLevel).
std::unique_ptr<PostProcessor> make_post_processor(const cJSON* json);

// [CLS] A [SEP] and [CLS] A [SEP] B [SEP] with B's segment id 1.
PostProcessor bert_post_processor(int32_t cls, int32_t sep);

}  // namespace vorel::detail
