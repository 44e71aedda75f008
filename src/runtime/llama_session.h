// llama.cpp sessions: one model with one context, or one model shared by a
// pool of mutex-guarded contexts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llama.h"
#include "runtime/model_session.h"

namespace vorel::detail {

// Text of the latest error-level message llama.cpp logged (empty when none
// since the last load). Guarded: llama.cpp may log from any thread.
std::string llama_last_error();
void llama_clear_last_error();

// The callback handed to llama.cpp: error messages go to stderr as
// "[llama.cpp] %s" and become llama_last_error(); other levels are dropped.
void llama_log_callback(ggml_log_level level, const char* text, void* user_data);
// Installs llama_log_callback once per process.
void llama_ensure_log_callback();

// A GGUF model loaded for embedding: one context (LlamaSession) or a pool of
// contexts (LlamaSessionPool). llama.cpp owns the vocabulary and tokenises.
class LlamaModelSession : public ModelSession {
public:
    vorel_backend_t backend() const noexcept final { return VOREL_BACKEND_LLAMA; }

    virtual const llama_vocab* vocab() const noexcept = 0;
    virtual int32_t n_embd() const noexcept = 0;
    // Context length asked for (the model's training context by default).
    virtual int32_t n_ctx() const noexcept = 0;
    // The most tokens one sequence may have on the contexts (0: no bound).
    virtual int32_t sequence_limit() const noexcept = 0;

    // Pooled, unnormalised vectors of texts[0..n) into rows of out (n_embd
    // floats each, row i for text i). Each text is tokenised with special
    // tokens and cut to `token_limit` tokens (none when 0) by
    // llama_tokenize_within; a text without tokens gives zeros. Raises
    // encode_failure or no_embedding_failure as the message when llama.cpp fails.
    virtual void embed_texts(const char* const* texts, int n, int32_t token_limit, float* out,
                             const char* encode_failure, const char* no_embedding_failure) = 0;
};

class LlamaSession final : public LlamaModelSession {
public:
    LlamaSession() = default;
    LlamaSession(const LlamaSession&) = delete;
    LlamaSession& operator=(const LlamaSession&) = delete;
    ~LlamaSession() override;  // frees the context, then the model

    // Loads the model and creates an embedding context; raises on failure.
    // n_ctx <= 0: the model's training context (4096 when it states none);
    // n_threads <= 0: cpu_budget(); n_gpu_layers < 0: all; n_batch <= 0: llama.cpp's default.
    void load_from_file(const char* path, int n_threads, int n_ctx, int n_gpu_layers, int n_batch, bool flag);

    const llama_vocab* vocab() const noexcept override { return vocab_; }
    int32_t n_embd() const noexcept override { return n_embd_; }
    int32_t n_ctx() const noexcept override { return n_ctx_; }
    // The context's length and micro-batch and the model's trained positions.
    int32_t sequence_limit() const noexcept override;
    // Several texts per llama.cpp call (llama_encode_pooled_many); all zeros
    // without a context.
    void embed_texts(const char* const* texts, int n, int32_t token_limit, float* out, const char* encode_failure,
                     const char* no_embedding_failure) override;

    llama_model* model() const noexcept { return model_; }
    llama_context* ctx() const noexcept { return ctx_; }
    // Threads of the context (0 before loading).
    int32_t threads() const noexcept { return n_threads_; }

private:
    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    int32_t n_ctx_ = 0;
    int32_t n_embd_ = 0;
    int32_t n_threads_ = 0;
    const llama_vocab* vocab_ = nullptr;
};

// Tokens of text with special tokens added (no truncation).
std::vector<llama_token> llama_tokenize_text(const llama_vocab* vocab, const char* text);

// The tokens of llama_tokenize_text cut to at most `limit` (none when 0),
// keeping the last one when the vocabulary appends one (a separator or end
// token), as the library's tokenizer keeps [SEP] when it cuts.
std::vector<llama_token> llama_tokenize_within(const llama_vocab* vocab, const char* text, int32_t limit);

// Encodes one token sequence from empty memory and copies the pooled embedding
// of sequence 0 (n_embd floats) into out. Raises encode_failure or
// no_embedding_failure as the message when llama.cpp fails.
void llama_encode_pooled(llama_context* ctx, const std::vector<llama_token>& tokens, int32_t n_embd, float* out,
                         const char* encode_failure, const char* no_embedding_failure);

// Pooled embeddings of several token sequences, row k of out (n_embd floats
// each) for sequence k; empty sequences give zeros. Encoder models take as
// many sequences per llama.cpp call as fit its batch (each under its own
// sequence id); decoders take one per call. Every sequence is checked against
// the context before anything runs. Raises the caller's failure texts.
void llama_encode_pooled_many(llama_context* ctx, const std::vector<std::vector<llama_token>>& sequences,
                              int32_t n_embd, float* out, const char* encode_failure,
                              const char* no_embedding_failure);

class LlamaSessionPool final : public LlamaModelSession {
public:
    struct Context {
        llama_context* ctx = nullptr;
        std::mutex mutex;  // held while the context runs
    };

    LlamaSessionPool() = default;
    LlamaSessionPool(const LlamaSessionPool&) = delete;
    LlamaSessionPool& operator=(const LlamaSessionPool&) = delete;
    ~LlamaSessionPool() override;  // frees every context, then the model

    // Loads the model once and creates n_sessions contexts; raises on failure.
    // The thread count goes to llama.cpp unchanged.
    void load_from_file(const char* path, int n_sessions, int n_threads, int n_ctx, int n_gpu_layers, int n_batch,
                        bool flag);

    // Pooled, unnormalised embedding (n_embd floats) of one text, computed on
    // the next context in round-robin order. Safe from several threads.
    std::vector<float> embed(const char* text);

    // Encodes tokens on context `index` (under its mutex) and copies the pooled
    // embedding into out (n_embd floats); the failure texts are the caller's.
    void encode_on(size_t index, const std::vector<llama_token>& tokens, float* out, const char* encode_failure,
                   const char* no_embedding_failure);

    // Texts spread over the contexts, one thread per context; the first
    // failure is raised after every thread ends.
    void embed_texts(const char* const* texts, int n, int32_t token_limit, float* out, const char* encode_failure,
                     const char* no_embedding_failure) override;

    int32_t n_embd() const noexcept override { return n_embd_; }
    int32_t n_ctx() const noexcept override { return n_ctx_; }
    // The context length and batch size the contexts were asked for.
    int32_t sequence_limit() const noexcept override;
    size_t size() const noexcept { return contexts_.size(); }
    const llama_vocab* vocab() const noexcept override { return vocab_; }

private:
    llama_model* model_ = nullptr;
    const llama_vocab* vocab_ = nullptr;
    int32_t n_embd_ = 0;
    int32_t n_ctx_ = 0;
    int32_t n_batch_ = 0;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::atomic<uint64_t> next_{0};
};

}  // namespace vorel::detail
