// Text embedding handles on GGUF models through llama.cpp.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "frame/error.h"
#include "frame/options.h"
#include "runtime/cpu_budget.h"
#include "text/text_handle.h"

namespace vorel::detail {

namespace {

constexpr const char* kEncodeFailure = "llama_encode failed for embedding extraction";
constexpr const char* kNoEmbedding = "Failed to retrieve embeddings from llama context";

int pool_size() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::min<long>(2 * std::max<long>(online, 1), 8));
}

// The tokens of a text as the handle embeds them: at most `limit` (none when
// 0), the last one kept when the vocabulary appends one (a separator or end
// token), as the ONNX tokenizer keeps [SEP] when it cuts.
std::vector<llama_token> tokens_within(const llama_vocab* vocab, const char* text, int32_t limit) {
    std::vector<llama_token> tokens = llama_tokenize_text(vocab, text);
    if (limit <= 0 || tokens.size() <= static_cast<size_t>(limit)) return tokens;
    const bool keeps_last = llama_vocab_get_add_eos(vocab) || llama_vocab_get_add_sep(vocab);
    const llama_token last = tokens.back();
    tokens.resize(static_cast<size_t>(limit));
    if (keeps_last) tokens.back() = last;
    return tokens;
}

// The most tokens one text may have: the handle's length, within what the
// context, its micro-batch and the model's position table hold (llama.cpp
// fails or aborts past them).
int32_t gguf_token_limit(const vorel_text_embedding& h, const vorel_text_options_t& options) {
    int64_t limit = h.max_length;
    const auto bound = [&limit](int64_t value) {
        if (value > 0 && (limit <= 0 || value < limit)) limit = value;
    };
    if (h.llama) {
        bound(llama_n_ctx(h.llama->ctx));
        bound(llama_n_ubatch(h.llama->ctx));
        bound(llama_model_n_ctx_train(h.llama->model));
    } else if (h.llama_pool) {
        bound(h.llama_pool->n_ctx());
        bound(options.llama_n_batch > 0 ? options.llama_n_batch : llama_context_default_params().n_batch);
    }
    return static_cast<int32_t>(limit);
}

// Texts tokenised at a time on a single session: enough to fill several
// packed encodes, few enough that a long call holds little.
constexpr int kTokenisedTexts = 256;

// Texts of one call on a single session, several per llama.cpp encode; row i
// of dst is text i, zeros for a text without tokens.
void session_vectors(const LlamaSession& session, const char* const* texts, int n, int32_t limit, float* dst) {
    const size_t width = static_cast<size_t>(session.n_embd);
    if (session.ctx == nullptr) {
        std::fill_n(dst, static_cast<size_t>(n) * width, 0.0f);
        return;
    }
    std::vector<std::vector<llama_token>> tokens;
    for (int first = 0; first < n; first += kTokenisedTexts) {
        const int end = std::min(n, first + kTokenisedTexts);
        tokens.clear();
        for (int i = first; i < end; ++i) tokens.push_back(tokens_within(session.vocab, texts[i], limit));
        llama_encode_pooled_many(session.ctx, tokens, session.n_embd, dst + static_cast<size_t>(first) * width,
                                 kEncodeFailure, kNoEmbedding);
    }
}

// Texts of one call spread over the pool's contexts, one thread per context;
// row i of dst is text i. The first failure is raised after every thread ends.
void pool_vectors(LlamaSessionPool& pool, const char* const* texts, int n, int32_t limit, float* dst) {
    const size_t width = static_cast<size_t>(pool.n_embd());
    std::atomic<int> next{0};
    // Workers poll the flag; the exception itself is only touched under the mutex.
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&](size_t context) {
        try {
            for (int i = next.fetch_add(1); i < n && !failed.load(); i = next.fetch_add(1)) {
                float* row = dst + static_cast<size_t>(i) * width;
                const std::vector<llama_token> tokens = tokens_within(pool.vocab(), texts[i], limit);
                if (tokens.empty()) {
                    std::fill_n(row, width, 0.0f);
                } else {
                    pool.encode_on(context, tokens, row, kEncodeFailure, kNoEmbedding);
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            failed.store(true);
        }
    };
    const size_t workers = std::min(pool.size(), static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

TextHandlePtr create_text_from_gguf(const char* gguf_path, const vorel_text_options_t* options_or_null) {
    vorel_text_options_t options{};
    if (options_or_null != nullptr) options = *options_or_null;

    auto h = std::make_unique<vorel_text_embedding>();
    h->backend = VOREL_BACKEND_LLAMA;
    h->pooling = VOREL_POOLING_MEAN;  // reported only: llama.cpp pools as the model says
    h->batch_mode = VOREL_BATCH_BY_LENGTH;
    h->model_name = std::filesystem::path(gguf_path).filename().string();
    h->num_threads = options.num_threads > 0 ? options.num_threads : cpu_budget();
    h->batch_size = options.batch_size > 0 ? options.batch_size : kDefaultBatchSize;
    h->reserved0 = 5;
    h->reserved1 = options.reserved1;
    h->max_length = options.max_length > 0 ? options.max_length : 0;

    with_status(VOREL_ERR_LLAMA, [&] {
        if (options.llama_pool != 0) {
            h->llama_pool = std::make_unique<LlamaSessionPool>();
            h->llama_pool->load_from_file(gguf_path, pool_size(), 1, options.llama_n_ctx, options.llama_n_gpu_layers,
                                          options.llama_n_batch, options.llama_flag != 0);
            h->dim = h->llama_pool->n_embd();
            if (h->max_length == 0) h->max_length = h->llama_pool->n_ctx();
        } else {
            h->llama = std::make_unique<LlamaSession>();
            h->llama->load_from_file(gguf_path, h->num_threads, options.llama_n_ctx, options.llama_n_gpu_layers,
                                     options.llama_n_batch, options.llama_flag != 0);
            h->dim = h->llama->n_embd;
            if (h->max_length == 0) h->max_length = h->llama->n_ctx;
        }
        h->llama_token_limit = gguf_token_limit(*h, options);
    });
    if (options.cache_capacity > 0) {
        h->cache = std::make_unique<LRUCache>(static_cast<size_t>(options.cache_capacity), 0);
    }
    h->fill_descriptions();
    return h;
}

void llama_embed_batch(vorel_text_embedding& h, const char* const* texts, int n, float* dst) {
    const size_t dim = static_cast<size_t>(h.dim);
    if (h.llama_pool) {
        pool_vectors(*h.llama_pool, texts, n, h.llama_token_limit, dst);
    } else {
        session_vectors(*h.llama, texts, n, h.llama_token_limit, dst);
    }
    if (h.use.normalize) l2_normalize_rows(dst, static_cast<size_t>(n), dim);
}

namespace {

const llama_vocab* handle_vocab(const vorel_text_embedding& h) noexcept {
    if (h.llama) return h.llama->vocab;
    return h.llama_pool ? h.llama_pool->vocab() : nullptr;
}

}  // namespace

bool llama_text_truncated(const vorel_text_embedding& h, const char* text) {
    if (h.llama_token_limit <= 0) return false;
    return llama_tokenize_text(handle_vocab(h), text).size() > static_cast<size_t>(h.llama_token_limit);
}

}  // namespace vorel::detail
