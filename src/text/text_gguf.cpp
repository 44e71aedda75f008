// Text embedding handles on GGUF models through llama.cpp.
#include <filesystem>
#include <memory>

#include "frame/error.h"
#include "runtime/cpu_budget.h"
#include "text/text_handle.h"

namespace vorel::detail {

namespace {

constexpr const char* kEncodeFailure = "llama_encode failed for embedding extraction";
constexpr const char* kNoEmbedding = "Failed to retrieve embeddings from llama context";
// The reserved0 every GGUF handle reports.
constexpr int32_t kGgufReserved0 = 5;

// The most tokens one text may have: the handle's length, within what the
// session's contexts and the model's position table hold (llama.cpp fails or
// aborts past them).
int32_t gguf_token_limit(int32_t max_length, const LlamaModelSession& session) {
    const int32_t room = session.sequence_limit();
    if (room > 0 && (max_length <= 0 || room < max_length)) return room;
    return max_length;
}

// The GGUF model of the options: one session, or a pool of single-thread
// contexts when asked for one.
std::unique_ptr<LlamaModelSession> load_gguf(const char* gguf_path, const vorel_text_options_t& options,
                                             int32_t threads) {
    if (options.llama_pool != 0) {
        auto pool = std::make_unique<LlamaSessionPool>();
        pool->load_from_file(gguf_path, recommended_workers(), 1, options.llama_n_ctx, options.llama_n_gpu_layers,
                             options.llama_n_batch, options.llama_flag != 0);
        return pool;
    }
    auto single = std::make_unique<LlamaSession>();
    single->load_from_file(gguf_path, threads, options.llama_n_ctx, options.llama_n_gpu_layers, options.llama_n_batch,
                           options.llama_flag != 0);
    return single;
}

}  // namespace

TextHandlePtr create_text_from_gguf(const char* gguf_path, const vorel_text_options_t* options_or_null) {
    vorel_text_options_t options{};
    if (options_or_null != nullptr) options = *options_or_null;

    auto h = std::make_unique<vorel_text_embedding>();
    h->take_settings(options);
    h->num_threads = positive_or(options.num_threads, cpu_budget());
    h->reserved0 = kGgufReserved0;
    h->pooling = VOREL_POOLING_MEAN;  // reported only: llama.cpp pools as the model says
    h->batch_mode = VOREL_BATCH_BY_LENGTH;
    h->model_name = std::filesystem::path(gguf_path).filename().string();
    h->max_length = positive_or(options.max_length, 0);  // 0: the context length, once loaded

    with_status(VOREL_ERR_LLAMA, [&] {
        std::unique_ptr<LlamaModelSession> session = load_gguf(gguf_path, options, h->num_threads);
        h->dim = session->n_embd();
        if (h->max_length == 0) h->max_length = session->n_ctx();
        h->llama_token_limit = gguf_token_limit(h->max_length, *session);
        h->session = std::move(session);
    });
    h->attach_cache(options.cache_capacity);
    h->fill_descriptions();
    return h;
}

void llama_embed_batch(vorel_text_embedding& h, const char* const* texts, int n, float* dst) {
    h.llama()->embed_texts(texts, n, h.llama_token_limit, dst, kEncodeFailure, kNoEmbedding);
    if (h.use.normalize) l2_normalize_rows(dst, static_cast<size_t>(n), static_cast<size_t>(h.dim));
}

bool llama_text_truncated(const vorel_text_embedding& h, const char* text) {
    if (h.llama_token_limit <= 0) return false;
    return llama_tokenize_text(h.llama()->vocab(), text).size() > static_cast<size_t>(h.llama_token_limit);
}

}  // namespace vorel::detail
