#include "runtime/llama_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <thread>

#include "runtime/cpu_budget.h"

namespace vorel::detail {

namespace {

std::mutex& last_error_mutex() {
    static std::mutex m;
    return m;
}
std::string& last_error_text() {
    static std::string text;
    return text;
}

void run_process_setup(std::once_flag& flag) {
    std::call_once(flag, [] {
        llama_ensure_log_callback();
        llama_backend_init();
    });
}

std::string load_failure(const char* prefix, const char* path) {
    std::string message = std::string(prefix) + path;
    const std::string llama_error = llama_last_error();
    if (!llama_error.empty()) message += " | llama.cpp error: " + llama_error;
    return message;
}

llama_model* load_model(const char* path, int n_gpu_layers, const char* failure_prefix) {
    // llama.cpp opens whatever the path names: a FIFO without a writer would
    // block the load forever, a directory or device would fail obscurely.
    struct stat st {};
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error(std::string(failure_prefix) + path + " (not a regular file)");
    }
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = n_gpu_layers < 0 ? 999 : n_gpu_layers;
    llama_model* model = llama_model_load_from_file(path, params);
    if (model == nullptr) throw std::runtime_error(load_failure(failure_prefix, path));
    return model;
}

int32_t context_length(const llama_model* model, int n_ctx) {
    if (n_ctx > 0) return n_ctx;
    const int32_t trained = llama_model_n_ctx_train(model);
    return trained > 0 ? trained : 4096;
}

// Texts packed into one encode: at most this many sequences and tokens (more
// tokens would make the attention over the whole batch, which llama.cpp
// computes before masking other sequences out, cost more than it saves).
constexpr uint32_t kPackedSequences = 64;
constexpr size_t kPackedTokens = 512;

llama_context_params embedding_context_params(int32_t n_ctx, int n_threads, int n_batch) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<uint32_t>(n_ctx);
    // More threads than ggml can run only make OpenMP fail (and exit the
    // process) once the system refuses to create them.
    n_threads = std::min(n_threads, GGML_MAX_N_THREADS);
    params.n_threads = n_threads;
    params.n_threads_batch = n_threads;
    params.embeddings = true;
    // Several texts share one encode (sequence ids in one batch); the cache
    // stays one block of n_ctx cells, so a single sequence may still fill it.
    params.n_seq_max = kPackedSequences;
    params.kv_unified = true;
    if (n_batch > 0) params.n_batch = static_cast<uint32_t>(n_batch);
    // A whole text is encoded at once, so the micro-batch must hold it too.
    params.n_ubatch = params.n_batch;
    return params;
}

// Texts tokenised at a time on a single context: enough to fill several
// packed encodes, few enough that a long call holds little.
constexpr int kTokenisedTexts = 256;

// The smallest positive value (0 when none is): the longest sequence that
// every one of these sizes admits.
int32_t smallest_bound(std::initializer_list<int64_t> sizes) noexcept {
    int64_t limit = 0;
    for (const int64_t size : sizes) {
        if (size > 0 && (limit == 0 || size < limit)) limit = size;
    }
    return static_cast<int32_t>(limit);
}

// Frees a llama_batch on every path out of a scope.
struct BatchGuard {
    llama_batch batch;
    ~BatchGuard() { llama_batch_free(batch); }
};

}  // namespace

std::string llama_last_error() {
    std::lock_guard<std::mutex> lock(last_error_mutex());
    return last_error_text();
}

void llama_clear_last_error() {
    std::lock_guard<std::mutex> lock(last_error_mutex());
    last_error_text().clear();
}

void llama_log_callback(ggml_log_level level, const char* text, void* /*user_data*/) {
    if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
    std::fprintf(stderr, "[llama.cpp] %s", text);
    std::lock_guard<std::mutex> lock(last_error_mutex());
    last_error_text() = text;
}

void llama_ensure_log_callback() {
    static std::once_flag log_init;
    std::call_once(log_init, [] { llama_log_set(llama_log_callback, nullptr); });
}

LlamaSession::~LlamaSession() {
    if (ctx_ != nullptr) llama_free(ctx_);
    if (model_ != nullptr) llama_model_free(model_);
}

void LlamaSession::load_from_file(const char* path, int n_threads, int n_ctx, int n_gpu_layers, int n_batch,
                                  bool /*flag*/) {
    static std::once_flag backend_init;
    run_process_setup(backend_init);
    llama_clear_last_error();

    model_ = load_model(path, n_gpu_layers, "Failed to load GGUF model: ");
    vocab_ = llama_model_get_vocab(model_);
    n_embd_ = llama_model_n_embd(model_);
    n_ctx_ = context_length(model_, n_ctx);
    n_threads_ = std::min(n_threads > 0 ? n_threads : cpu_budget(), GGML_MAX_N_THREADS);

    ctx_ = llama_init_from_model(model_, embedding_context_params(n_ctx_, n_threads_, n_batch));
    if (ctx_ == nullptr) {
        llama_model_free(model_);
        model_ = nullptr;
        throw std::runtime_error("Failed to create llama context for embeddings");
    }
}

int32_t LlamaSession::sequence_limit() const noexcept {
    if (ctx_ == nullptr) return 0;
    return smallest_bound({static_cast<int64_t>(llama_n_ctx(ctx_)), static_cast<int64_t>(llama_n_ubatch(ctx_)),
                           static_cast<int64_t>(llama_model_n_ctx_train(model_))});
}

void LlamaSession::embed_texts(const char* const* texts, int n, int32_t token_limit, float* out,
                               const char* encode_failure, const char* no_embedding_failure) {
    const size_t width = static_cast<size_t>(n_embd_);
    if (ctx_ == nullptr) {
        std::fill_n(out, static_cast<size_t>(n) * width, 0.0f);
        return;
    }
    std::vector<std::vector<llama_token>> tokens;
    for (int first = 0; first < n; first += kTokenisedTexts) {
        const int end = std::min(n, first + kTokenisedTexts);
        tokens.clear();
        for (int i = first; i < end; ++i) tokens.push_back(llama_tokenize_within(vocab_, texts[i], token_limit));
        llama_encode_pooled_many(ctx_, tokens, n_embd_, out + static_cast<size_t>(first) * width, encode_failure,
                                 no_embedding_failure);
    }
}

std::vector<llama_token> llama_tokenize_text(const llama_vocab* vocab, const char* text) {
    std::vector<llama_token> tokens;
    if (vocab == nullptr) return tokens;
    const size_t length = std::strlen(text);
    if (length > static_cast<size_t>(INT32_MAX)) throw std::runtime_error("Text too long to tokenize");
    const int32_t needed = -llama_tokenize(vocab, text, static_cast<int32_t>(length), nullptr, 0, true, true);
    if (needed <= 0) return tokens;
    tokens.resize(static_cast<size_t>(needed));
    const int32_t got = llama_tokenize(vocab, text, static_cast<int32_t>(length), tokens.data(), needed, true, true);
    tokens.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return tokens;
}

std::vector<llama_token> llama_tokenize_within(const llama_vocab* vocab, const char* text, int32_t limit) {
    std::vector<llama_token> tokens = llama_tokenize_text(vocab, text);
    if (limit <= 0 || tokens.size() <= static_cast<size_t>(limit)) return tokens;
    const bool keeps_last = llama_vocab_get_add_eos(vocab) || llama_vocab_get_add_sep(vocab);
    const llama_token last = tokens.back();
    tokens.resize(static_cast<size_t>(limit));
    if (keeps_last) tokens.back() = last;
    return tokens;
}

namespace {

// llama.cpp aborts the process (instead of failing) on sequences longer than
// the context, the micro-batch or the model's trained positions (its context
// may be rounded up past the position table), so they are refused here.
void check_sequence_fits(llama_context* ctx, size_t n_tokens, const char* encode_failure) {
    const int32_t trained = llama_model_n_ctx_train(llama_get_model(ctx));
    if (n_tokens > llama_n_ctx(ctx) || n_tokens > llama_n_ubatch(ctx) ||
        (trained > 0 && n_tokens > static_cast<size_t>(trained))) {
        throw std::runtime_error(encode_failure);
    }
}

}  // namespace

void llama_encode_pooled(llama_context* ctx, const std::vector<llama_token>& tokens, int32_t n_embd, float* out,
                         const char* encode_failure, const char* no_embedding_failure) {
    const size_t n_tokens = tokens.size();
    check_sequence_fits(ctx, n_tokens, encode_failure);
    // Encoder models (BERT and its kin) have no memory and are run by
    // llama_encode. A model with a KV cache is a causal decoder: llama_encode
    // would crash inside llama.cpp, so it is decoded, every token an output.
    llama_memory_t memory = llama_get_memory(ctx);
    const bool decoder = memory != nullptr;
    const int32_t n = static_cast<int32_t>(n_tokens);
    BatchGuard guard{llama_batch_init(n, 0, 1)};
    llama_batch& batch = guard.batch;
    for (int32_t i = 0; i < n; ++i) {
        batch.token[i] = tokens[static_cast<size_t>(i)];
        batch.pos[i] = i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = decoder;
    }
    batch.n_tokens = n;
    llama_memory_clear(memory, false);
    if ((decoder ? llama_decode(ctx, batch) : llama_encode(ctx, batch)) != 0) {
        throw std::runtime_error(encode_failure);
    }
    const float* embedding = llama_get_embeddings_seq(ctx, 0);
    if (embedding == nullptr) throw std::runtime_error(no_embedding_failure);
    std::memcpy(out, embedding, static_cast<size_t>(n_embd) * sizeof(float));
}

void llama_encode_pooled_many(llama_context* ctx, const std::vector<std::vector<llama_token>>& sequences,
                              int32_t n_embd, float* out, const char* encode_failure,
                              const char* no_embedding_failure) {
    const size_t width = static_cast<size_t>(n_embd);
    for (size_t k = 0; k < sequences.size(); ++k) {
        check_sequence_fits(ctx, sequences[k].size(), encode_failure);
        if (sequences[k].empty()) std::fill_n(out + k * width, width, 0.0f);
    }
    llama_memory_t memory = llama_get_memory(ctx);
    if (memory != nullptr) {
        // A causal decoder keeps a KV cache: one text per decode, as before.
        for (size_t k = 0; k < sequences.size(); ++k) {
            if (!sequences[k].empty()) {
                llama_encode_pooled(ctx, sequences[k], n_embd, out + k * width, encode_failure, no_embedding_failure);
            }
        }
        return;
    }
    // An encoder attends within each sequence id only, so texts packed into
    // one batch get the vectors they get alone, from one set of matrix
    // products over all their tokens.
    const size_t budget = std::min<size_t>({kPackedTokens, llama_n_ubatch(ctx), llama_n_ctx(ctx)});
    const size_t max_sequences = std::min<size_t>(kPackedSequences, llama_n_seq_max(ctx));
    // Room for the longest sequence the checks above let through.
    BatchGuard guard{llama_batch_init(static_cast<int32_t>(llama_n_ubatch(ctx)), 0, 1)};
    llama_batch& batch = guard.batch;
    std::vector<size_t> members;  // index of the text each sequence id holds
    for (size_t next = 0; next < sequences.size();) {
        members.clear();
        int32_t n = 0;
        // Texts in order while they fit; a text longer than the budget goes alone.
        for (; next < sequences.size() && members.size() < max_sequences; ++next) {
            const std::vector<llama_token>& tokens = sequences[next];
            if (tokens.empty()) continue;
            if (!members.empty() && static_cast<size_t>(n) + tokens.size() > budget) break;
            const auto seq = static_cast<llama_seq_id>(members.size());
            for (size_t i = 0; i < tokens.size(); ++i, ++n) {
                batch.token[n] = tokens[i];
                batch.pos[n] = static_cast<llama_pos>(i);
                batch.n_seq_id[n] = 1;
                batch.seq_id[n][0] = seq;
                batch.logits[n] = 0;
            }
            members.push_back(next);
        }
        if (members.empty()) continue;
        batch.n_tokens = n;
        if (llama_encode(ctx, batch) != 0) throw std::runtime_error(encode_failure);
        for (size_t s = 0; s < members.size(); ++s) {
            const float* embedding = llama_get_embeddings_seq(ctx, static_cast<llama_seq_id>(s));
            if (embedding == nullptr) throw std::runtime_error(no_embedding_failure);
            std::memcpy(out + members[s] * width, embedding, width * sizeof(float));
        }
    }
}

LlamaSessionPool::~LlamaSessionPool() {
    for (auto& context : contexts_) {
        if (context->ctx != nullptr) llama_free(context->ctx);
    }
    if (model_ != nullptr) llama_model_free(model_);
}

void LlamaSessionPool::load_from_file(const char* path, int n_sessions, int n_threads, int n_ctx_arg,
                                      int n_gpu_layers, int n_batch, bool /*flag*/) {
    if (n_sessions <= 0) throw std::runtime_error("LlamaSessionPool: n_sessions must be > 0");
    static std::once_flag backend_init;
    run_process_setup(backend_init);
    llama_clear_last_error();

    model_ = load_model(path, n_gpu_layers, "Failed to load GGUF: ");
    vocab_ = llama_model_get_vocab(model_);
    n_embd_ = llama_model_n_embd(model_);
    n_ctx_ = context_length(model_, n_ctx_arg);
    n_batch_ = n_batch > 0 ? n_batch : static_cast<int32_t>(llama_context_default_params().n_batch);

    for (auto& context : contexts_) {
        if (context->ctx != nullptr) llama_free(context->ctx);
    }
    contexts_.clear();
    for (int i = 0; i < n_sessions; ++i) {
        llama_context* ctx = llama_init_from_model(model_, embedding_context_params(n_ctx_, n_threads, n_batch));
        if (ctx == nullptr) throw std::runtime_error("Failed to create llama context");
        auto context = std::make_unique<Context>();
        context->ctx = ctx;
        contexts_.push_back(std::move(context));
    }
}

int32_t LlamaSessionPool::sequence_limit() const noexcept { return smallest_bound({n_ctx_, n_batch_}); }

void LlamaSessionPool::embed_texts(const char* const* texts, int n, int32_t token_limit, float* out,
                                   const char* encode_failure, const char* no_embedding_failure) {
    const size_t width = static_cast<size_t>(n_embd_);
    std::atomic<int> next{0};
    // Workers poll the flag; the exception itself is only touched under the mutex.
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&](size_t context) {
        try {
            for (int i = next.fetch_add(1); i < n && !failed.load(); i = next.fetch_add(1)) {
                float* row = out + static_cast<size_t>(i) * width;
                const std::vector<llama_token> tokens = llama_tokenize_within(vocab_, texts[i], token_limit);
                if (tokens.empty()) {
                    std::fill_n(row, width, 0.0f);
                } else {
                    encode_on(context, tokens, row, encode_failure, no_embedding_failure);
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            failed.store(true);
        }
    };
    const size_t workers = std::min(contexts_.size(), static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

std::vector<float> LlamaSessionPool::embed(const char* text) {
    if (contexts_.empty()) throw std::runtime_error("LlamaSessionPool: no contexts available");
    const size_t index = next_.fetch_add(1) % contexts_.size();
    std::vector<float> result(static_cast<size_t>(n_embd_));
    encode_on(index, llama_tokenize_text(vocab_, text), result.data(), "llama_encode failed",
              "Failed to retrieve embeddings");
    return result;
}

void LlamaSessionPool::encode_on(size_t index, const std::vector<llama_token>& tokens, float* out,
                                 const char* encode_failure, const char* no_embedding_failure) {
    if (index >= contexts_.size()) throw std::runtime_error("LlamaSessionPool: no contexts available");
    Context& context = *contexts_[index];
    std::lock_guard<std::mutex> lock(context.mutex);
    llama_encode_pooled(context.ctx, tokens, n_embd_, out, encode_failure, no_embedding_failure);
}

}  // namespace vorel::detail
