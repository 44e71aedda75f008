// The library's own tokenizer: reads tokenizer.json and turns text into padded
// token-id batches (greedy WordPiece or rank-ordered BPE).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokenizer/vocab_index.h"

namespace vorel::detail {

// Three equally shaped tables, one row per text, padded on the right to max_len.
struct EncodingBatch {
    std::vector<std::vector<int64_t>> input_ids;       // padded with pad_id
    std::vector<std::vector<int64_t>> attention_mask;  // 1 real token, 0 padding
    std::vector<std::vector<int64_t>> token_type_ids;  // always 0
    int32_t max_len = 0;
};

// Copies a batch into flat row-major tables of rows x max_len, the layout the
// inference session takes; the vectors are resized and reused.
void flatten_batch(const EncodingBatch& batch, std::vector<int64_t>& ids, std::vector<int64_t>& mask,
                   std::vector<int64_t>& type_ids);

// One tokenizer serves one thread at a time: encoding writes the scratch strings.
class TokenizerWrapper {
public:
    // Failures raise Error(VOREL_ERR_ONNX_RUNTIME, ...): "Cannot open tokenizer
    // file: <path>" and "Failed to parse tokenizer.json". Missing or ill-typed
    // keys are not failures; the defaults below stay in force.
    void load_from_file(const std::string& path, int32_t max_length);
    void load_from_blob(const std::string& json_text, int32_t max_length);

    // Ids of one text, special tokens included, truncated to max_length (a
    // truncated text still ends with sep_id when special tokens are on).
    std::vector<int32_t> encode_single(const std::string& text);
    // Appends the ids of one pre-split word of a BPE model.
    void bpe_tokenize(const std::string& word, std::vector<int32_t>& ids);
    EncodingBatch encode_batch(const std::vector<std::string>& texts);

    std::unordered_map<std::string, int32_t> vocabulary;
    std::vector<std::string> id_to_token;
    std::vector<std::string> merges;
    std::unordered_map<std::string, int32_t> merge_ranks;
    std::string continuing_subword_prefix;
    int32_t max_length = 512;
    int32_t pad_id = 0;
    int32_t cls_id = 101;
    int32_t sep_id = 102;
    int32_t unk_id = 100;
    bool is_bpe = false;
    bool lowercase = true;
    bool add_special_tokens = true;

private:
    void add_token(const std::string& text, int32_t id);
    void encode_word(const char* word, size_t length, std::vector<int32_t>& ids);
    void wordpiece_word(const char* word, size_t length, std::vector<int32_t>& ids);
    void bpe_word(const char* word, size_t length, std::vector<int32_t>& ids);
    // Rebuilds the lookup index when the vocabulary changed size (it is
    // filled by loading, but the fields are open to the handles).
    void refresh_index();

    VocabIndex index_;
    size_t indexed_size_ = 0;
    std::string pair_scratch_;  // BPE pair text
};

}  // namespace vorel::detail
