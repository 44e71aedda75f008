// The rerank operation: cache pass, ONNX or llama.cpp scoring, ordering.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

#include "frame/error.h"
#include "rerank/reranker_handle.h"

namespace vorel::detail {

namespace {

constexpr const char* kPairSeparator = " [SEP] ";
constexpr const char* kDecodeFailure = "llama_decode failed for classification";
constexpr const char* kNoLogits = "Failed to retrieve logits from llama context";

std::string pair_text(const char* query, const char* document) {
    std::string text = query;
    text += kPairSeparator;
    text += document;
    return text;
}

// query + "\n" + document, with "\" and line feeds of the query escaped so
// the first raw line feed always ends the query: ("a\nb", "c") and
// ("a", "b\nc") must not share a score. Plain queries keep the plain form.
std::string cache_key(const char* query, const char* document) {
    std::string key;
    for (const char* c = query; *c != '\0'; ++c) {
        if (*c == '\\') {
            key += "\\\\";
        } else if (*c == '\n') {
            key += "\\n";
        } else {
            key += *c;
        }
    }
    key += '\n';
    key += document;
    return key;
}

// One score row per pair: [rows] or [rows, k] with k >= 1. Another first
// dimension would pair scores with the wrong documents.
void check_score_rows(const OnnxSession::TensorResult& logits, size_t rows) {
    const auto& shape = logits.shape;
    const bool fits = (shape.size() == 1 || (shape.size() == 2 && shape[1] >= 1)) &&
                      shape[0] == static_cast<int64_t>(rows) &&
                      logits.data.size() >= rows * (shape.size() == 2 ? static_cast<size_t>(shape[1]) : 1);
    if (fits) return;
    throw Error(VOREL_ERR_ONNX_RUNTIME, "Unexpected reranker output shape " + dims_text(shape) + " for " +
                                            std::to_string(rows) + " pairs; expected [pairs] or [pairs, labels]");
}

// Scores of `positions` (indices into documents) through the ONNX session, in
// chunks of `batch` pairs; each finished chunk enters the cache at once.
void score_onnx(vorel_reranker& h, const char* query, const char* const* documents, const std::vector<int>& positions,
                size_t batch, std::vector<float>& scores) {
    std::vector<std::string> texts;
    std::vector<float> chunk_scores;
    EncodedRows encoded;
    std::vector<size_t> order;
    for (size_t start = 0; start < positions.size(); start += batch) {
        const size_t rows = std::min(batch, positions.size() - start);
        texts.clear();
        for (size_t j = 0; j < rows; ++j) texts.emplace_back(documents[positions[start + j]]);

        // Query and document as a pair through the tokenizer's pair template (separator and segment ids).
        encoded.clear();
        h.tokenizer.append_encoded_pairs(query, texts.data(), rows, encoded);
        order.resize(rows);
        std::iota(order.begin(), order.end(), size_t{0});
        chunk_scores.assign(rows, 0.0f);
        h.run_rows(encoded, order.data(), rows, -1, 0, 1,
                   [&](size_t first, size_t run_rows, size_t, const std::vector<OnnxSession::TensorResult>& outputs) {
                       if (outputs.empty()) throw std::runtime_error("Reranker model returned no output");
                       const OnnxSession::TensorResult& logits = outputs.front();
                       check_score_rows(logits, run_rows);
                       const size_t row_width = logits.shape.size() == 2 ? static_cast<size_t>(logits.shape[1]) : 1;
                       for (size_t j = 0; j < run_rows; ++j) chunk_scores[first + j] = logits.data[j * row_width];
                       require_finite(chunk_scores.data() + first, run_rows, VOREL_ERR_ONNX_RUNTIME,
                                      "Reranker output");
                   });

        for (size_t j = 0; j < rows; ++j) {
            const int i = positions[start + j];
            scores[static_cast<size_t>(i)] = chunk_scores[j];
            if (h.cache) h.cache->put(cache_key(query, documents[i]), &scores[static_cast<size_t>(i)], 1);
        }
    }
}

// One decode of the whole pair; the first logit of its last token. Models
// with a classification head pooled by llama.cpp itself (rank pooling, as
// GGUF cross-encoders are converted) give their score as the pooled output
// instead. Other pooled (embedding) models write no logits rows at all, so
// they fail rather than score with stale memory.
float llama_pair_score(const LlamaSession& session, const std::string& text) {
    llama_context* ctx = session.ctx();
    if (ctx == nullptr) throw std::runtime_error("LlamaSession: null context");
    if (session.vocab() == nullptr) return 0.0f;
    const std::vector<llama_token> tokens = llama_tokenize_text(session.vocab(), text.c_str());
    if (tokens.empty()) return 0.0f;
    // llama.cpp aborts the process on a batch larger than its context or batch
    // limits, or than the trained positions of a model with a position table,
    // so a pair that does not fit fails here as a failed decode would.
    const size_t n = tokens.size();
    const int32_t trained = llama_model_n_ctx_train(session.model());
    if (n > llama_n_ctx(ctx) || n > llama_n_batch(ctx) || n > llama_n_ubatch(ctx) ||
        (trained > 0 && n > static_cast<size_t>(trained))) {
        throw std::runtime_error(kDecodeFailure);
    }
    const enum llama_pooling_type pooling = llama_pooling_type(ctx);
    if (pooling != LLAMA_POOLING_TYPE_NONE && pooling != LLAMA_POOLING_TYPE_RANK) throw std::runtime_error(kNoLogits);

    llama_batch batch = llama_batch_init(static_cast<int32_t>(n), 0, 1);
    for (size_t k = 0; k < n; ++k) {
        batch.token[k] = tokens[k];
        batch.pos[k] = static_cast<llama_pos>(k);
        batch.n_seq_id[k] = 1;
        batch.seq_id[k][0] = 0;
        batch.logits[k] = 1;
    }
    batch.n_tokens = static_cast<int32_t>(n);
    llama_memory_clear(llama_get_memory(ctx), false);
    const int32_t decoded = llama_decode(ctx, batch);
    llama_batch_free(batch);
    if (decoded != 0) throw std::runtime_error(kDecodeFailure);

    if (pooling == LLAMA_POOLING_TYPE_RANK) {
        const float* score = llama_get_embeddings_seq(ctx, 0);
        if (score == nullptr) throw std::runtime_error(kNoLogits);
        return score[0];
    }
    const float* logits = llama_get_logits(ctx);
    if (logits == nullptr) throw std::runtime_error(kNoLogits);
    const size_t n_vocab = static_cast<size_t>(llama_vocab_n_tokens(session.vocab()));
    return logits[(n - 1) * n_vocab];
}

// Every pair decoded by itself; the scores and the cache are written only
// once all of them succeeded.
void score_llama(vorel_reranker& h, const LlamaSession& session, const char* query, const char* const* documents,
                 const std::vector<int>& positions, std::vector<float>& scores) {
    std::vector<float> computed;
    computed.reserve(positions.size());
    for (const int i : positions) computed.push_back(llama_pair_score(session, pair_text(query, documents[i])));
    require_finite(computed.data(), computed.size(), VOREL_ERR_ONNX_RUNTIME, "Reranker output");
    for (size_t j = 0; j < positions.size(); ++j) {
        const int i = positions[j];
        scores[static_cast<size_t>(i)] = computed[j];
        if (h.cache) h.cache->put(cache_key(query, documents[i]), &computed[j], 1);
    }
}

}  // namespace

void sort_by_score(vorel_rerank_result_t* results, size_t count) {
    // NaN sorts last: a plain ">" on NaN is no ordering and std::sort may run
    // past the array on it.
    auto key = [](float s) { return std::isnan(s) ? -INFINITY : s; };
    std::sort(results, results + count,
              [&](const vorel_rerank_result_t& a, const vorel_rerank_result_t& b) { return key(a.score) > key(b.score); });
}

vorel_status_t rerank_documents(vorel_reranker& h, const char* query, const char* const* documents, int n_documents,
                                int batch_size, vorel_rerank_results_t& out) {
    const int effective_batch = h.effective_batch(batch_size, n_documents);
    const auto started = std::chrono::steady_clock::now();
    const size_t n = static_cast<size_t>(n_documents);

    // Cache pass: a hit is a stored vector of exactly one float.
    std::vector<float> scores(n, 0.0f);
    const std::vector<int> to_compute = h.cache_pass(
        n_documents, 1, [&](int i) { return cache_key(query, documents[i]); },
        [&](int i, const float* data) { scores[static_cast<size_t>(i)] = data[0]; });

    if (!to_compute.empty()) {
        if (const LlamaSession* llama = h.session_as<LlamaSession>()) {
            score_llama(h, *llama, query, documents, to_compute, scores);
        } else {
            score_onnx(h, query, documents, to_compute, static_cast<size_t>(effective_batch), scores);
        }
    }

    out.count = n_documents;
    CallerArray<vorel_rerank_result_t> results(n, false);
    out.results = results.release();
    if (out.results == nullptr) return VOREL_ERR_OUT_OF_MEMORY;
    for (size_t i = 0; i < n; ++i) out.results[i] = vorel_rerank_result_t{static_cast<int32_t>(i), scores[i]};
    sort_by_score(out.results, n);

    // Batches count every document, cached or not.
    const int batches = for_each_batch(n_documents, effective_batch, [](int, int) {});
    h.stats.record(n_documents, batches, started);
    return VOREL_OK;
}

}  // namespace vorel::detail
