// The library's own tokenizer: follows the tokenizer.json pipeline (added
// tokens, normalizer, pre-tokenizer, WordPiece / BPE / Unigram / WordLevel
// model, post-processor) and turns text into padded token-id batches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokenizer/pipeline.h"
#include "tokenizer/word_cache.h"

namespace vorel::detail {

// Largest tokenizer.json text read: published files are below 40 MB (Gemma's
// 262,144 tokens with merges), and parsing is the costly step, so a larger
// text is refused before it (a 209 MB file of ten million entries took a
// minute and 1.5 GB only to be parsed and refused).
inline constexpr size_t kMaxTokenizerJsonBytes = size_t{64} << 20;

// Encoded texts back to back, unpadded: row i is ids[begin(i), ends[i]) with
// its segment ids at the same places in type_ids.
struct EncodedRows {
    std::vector<int32_t> ids;
    std::vector<int32_t> type_ids;
    std::vector<size_t> ends;

    size_t size() const noexcept { return ends.size(); }
    size_t begin(size_t row) const noexcept { return row == 0 ? 0 : ends[row - 1]; }
    size_t length(size_t row) const noexcept { return ends[row] - begin(row); }
    void clear() noexcept;
};

// Three equally shaped tables, one row per text, padded on the right to max_len.
struct EncodingBatch {
    std::vector<std::vector<int64_t>> input_ids;       // padded with pad_id
    std::vector<std::vector<int64_t>> attention_mask;  // 1 real token, 0 padding
    std::vector<std::vector<int64_t>> token_type_ids;  // segment ids of the post-processor, 0 padding
    int32_t max_len = 0;
};

// One tokenizer serves one thread at a time: encoding writes working memory.
class TokenizerWrapper {
public:
    struct Encoded {
        std::vector<int32_t> ids;
        std::vector<int32_t> type_ids;
    };

    // Failures raise Error(VOREL_ERR_ONNX_RUNTIME, ...): "Cannot open tokenizer
    // file: <path>", "Failed to parse tokenizer.json", and "tokenizer.json:
    // unsupported <stage> "<type>"" for a pipeline component it cannot follow.
    void load_from_file(const std::string& path, int32_t max_length);
    void load_from_blob(const std::string& json_text, int32_t max_length);

    // One text, special tokens included, truncated to max_length.
    Encoded encode(const std::string& text);
    // A pair through the post-processor's pair template; the longer side is
    // truncated first.
    Encoded encode_pair(const std::string& first, const std::string& second);
    std::vector<int32_t> encode_single(const std::string& text) { return encode(text).ids; }
    // Appends the model's ids of one pre-split word.
    void bpe_tokenize(const std::string& word, std::vector<int32_t>& ids);
    // Appends one text's row as encode() gives it.
    void append_encoded(const std::string& text, EncodedRows& rows);
    // Appends a row from the ids encode() gives a text before it is cut
    // (special tokens included), cut as encode() cuts it. False, appending
    // nothing, when the ids do not begin and end with the special tokens
    // encode() puts around a text.
    bool append_encoded_ids(const int32_t* ids, size_t n, EncodedRows& rows);
    // Appends the rows of (first, seconds[i]) pairs as encode_pair() gives them.
    void append_encoded_pairs(const std::string& first, const std::string* seconds, size_t count, EncodedRows& rows);
    // The same rows padded into tables.
    EncodingBatch encode_batch(const std::vector<std::string>& texts);
    EncodingBatch encode_pair_batch(const std::string& first, const std::vector<std::string>& seconds);

    std::unordered_map<std::string, int32_t> vocabulary;  // model vocabulary and added tokens
    std::vector<std::string> id_to_token;
    std::vector<std::string> merges;
    std::unordered_map<std::string, int32_t> merge_ranks;
    std::string continuing_subword_prefix;
    int32_t max_length = 512;
    int32_t pad_id = 0;
    int32_t cls_id = 101;  // around each text when the file names no post-processor
    int32_t sep_id = 102;
    int32_t unk_id = 100;
    bool is_bpe = false;
    bool lowercase = true;            // the file's normalizer lower-cases
    bool add_special_tokens = true;   // apply the post-processor
    // Texts cut to max_length are tokenised in windows of their beginning,
    // starting at this many bytes (0: always whole); the ids do not change.
    size_t early_stop_window = size_t{64} << 10;

    struct Pipeline;

private:
    void add_token(const std::string& text, int32_t id);
    // cls_id and sep_id from the vocabulary ([CLS] or <s>, [SEP] or </s>);
    // raises naming the token that is missing.
    void use_vocabulary_specials();
    void tokenize_text(const std::string& text, std::vector<int32_t>& ids, size_t enough);
    // Ordinary text clean[start, end) (no raw added token inside).
    void tokenize_segment(const Pipeline& p, const std::string& clean, size_t start, size_t end,
                          std::vector<int32_t>& ids, size_t enough);
    // Normalises and pre-tokenises clean[start, end) and appends ids until
    // there are `enough`. A window fails (false) on reaching a piece too close
    // to its end before that.
    bool tokenize_part(const Pipeline& p, const std::string& clean, size_t start, size_t end,
                       std::vector<int32_t>& ids, size_t enough, bool window);
    // Truncates the model's ids and appends them, with the post-processor's
    // special tokens, to ids and type_ids.
    // The file's post-processor, or the BERT layout around cls_id and sep_id
    // (built into `fallback`) when it names none.
    const PostProcessor* post_processor(PostProcessor& fallback);
    void finish(std::vector<int32_t>* first, std::vector<int32_t>* second, std::vector<int32_t>& ids,
                std::vector<int32_t>& type_ids);
    const Pipeline& pipeline();

    void tokenize_word(const Pipeline& p, const char* word, size_t length, std::vector<int32_t>& ids);

    std::shared_ptr<const Pipeline> pipeline_;
    Scratch scratch_;
    PieceList pieces_;
    WordCache words_;
    // Working memory of tokenize_text, kept between texts.
    std::string sanitized_, part_;
    std::vector<int32_t> words_ids_;  // the model's ids of one text, before the post-processor
    std::vector<AddedTokenMatcher::Segment> segments_, inner_;
};

}  // namespace vorel::detail
