// Exported tokenization of one text through a text embedding handle's own
// tokenizer: the ids the handle would embed, before any truncation.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frame/c_boundary.h"
#include "frame/error.h"
#include "libvorel_shlib/handle_accessors.h"
#include "text/text_handle.h"

namespace d = vorel::detail;

namespace {

// The handle's tokenizer with truncation off and special tokens as asked,
// restored on every way out.
class UntruncatedTokenizer {
public:
    // The saved originals are what the destructor puts back. Special tokens are added only if both
    // the tokenizer and the caller want them: a tokenizer with add_special_tokens false stays
    // false even when the caller passes true.
    UntruncatedTokenizer(d::TokenizerWrapper& tokenizer, bool add_special_tokens)
        : tokenizer_(tokenizer), max_length_(tokenizer.max_length), add_special_(tokenizer.add_special_tokens) {
        tokenizer_.max_length = 0;
        // A tokenizer that never adds special tokens keeps not adding them.
        tokenizer_.add_special_tokens = add_special_ && add_special_tokens;
    }
    // Restoring in the destructor also covers an encode that throws, so the handle keeps its
    // normal truncation afterwards.
    ~UntruncatedTokenizer() {
        tokenizer_.max_length = max_length_;
        tokenizer_.add_special_tokens = add_special_;
    }
    // Copying is deleted so that exactly one object restores the tokenizer, exactly once.
    UntruncatedTokenizer(const UntruncatedTokenizer&) = delete;
    UntruncatedTokenizer& operator=(const UntruncatedTokenizer&) = delete;

    std::vector<int32_t> encode(const char* text) { return tokenizer_.encode(text).ids; }

private:
    d::TokenizerWrapper& tokenizer_;
    const int32_t max_length_;
    const bool add_special_;
};

// A handle without a vocabulary gives an empty id list rather than an error.
std::vector<int32_t> llama_ids(const llama_vocab* vocab, const char* text, bool add_special_tokens) {
    std::vector<int32_t> ids;
    if (vocab == nullptr) return ids;
    const size_t length = std::strlen(text);
    // The llama call takes the text length as int32_t, so longer texts are refused with an
    // exception instead of being cut by the cast.
    if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::runtime_error("Text too long to tokenize");
    }
    const int32_t n = static_cast<int32_t>(length);
    // The first call has no buffer; llama_tokenize then returns the negated token count, so
    // negating it gives the size needed. For example, a return of -7 means 7 ids are needed.
    const int32_t needed = -llama_tokenize(vocab, text, n, nullptr, 0, add_special_tokens, true);
    // A result of zero or a positive value from the sizing call means no ids, and an empty list is
    // returned.
    if (needed <= 0) return ids;
    ids.resize(static_cast<size_t>(needed));
    const int32_t got = llama_tokenize(vocab, text, n, ids.data(), needed, add_special_tokens, true);
    if (got < 0) throw std::runtime_error("llama_tokenize failed");
    // The second call may report fewer ids than first sized, so the vector is trimmed to the count
    // actually written.
    ids.resize(static_cast<size_t>(got));
    return ids;
}

std::vector<int32_t> text_ids(vorel_text_embedding& handle, const char* text, bool add_special_tokens) {
    // A handle backed by a llama session tokenizes with its vocabulary; otherwise the handle's own
    // tokenizer is switched to untruncated encoding for this call only.
    if (const d::LlamaModelSession* llama = handle.llama()) return llama_ids(llama->vocab(), text, add_special_tokens);
    UntruncatedTokenizer tokenizer(handle.tokenizer, add_special_tokens);
    return tokenizer.encode(text);
}

}  // namespace

extern "C" {

VOREL_API vorel_status_t vorel_text_embedding_tokenize(vorel_text_embedding* handle, const char* text,
                                                       int add_special_tokens, int32_t* ids, size_t capacity,
                                                       size_t* n_tokens) {
    // ids may be null only when capacity is 0, which lets a caller ask for the token count alone.
    if (handle == nullptr || text == nullptr || n_tokens == nullptr || (ids == nullptr && capacity > 0)) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    return d::guarded(handle->failure_status(), [&] {
        // The handle's tokenizer is switched to untruncated encoding meanwhile.
        auto held = d::lock_call(*handle, handle->failure_status());
        const std::vector<int32_t> all = text_ids(*handle, text, add_special_tokens != 0);
        // At most capacity ids are copied, while *n_tokens always gets the full count. For
        // example, 10 tokens with capacity 4 copy 4 ids and report 10, so the caller can retry
        // with a buffer of 10.
        std::copy_n(all.begin(), std::min(capacity, all.size()), ids);
        *n_tokens = all.size();
        return VOREL_OK;
    });
}

}  // extern "C"
