// The embedding pipeline of text handles: batching, inference, pooling,
// normalisation and the handle's cache.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "frame/error.h"
#include "text/text_handle.h"
#include "vectors/pooling.h"

namespace vorel::detail {

namespace {

void require_texts(const vorel_text_embedding& h, const char* const* texts, int count) {
    require_entries(texts, count, "texts", h.failure_status());
}

// Pools the rows of one run's output into rows [first, first + rows) of
// handle.pooled (dim floats each), which is sized for `batch_rows` rows once
// the output is known to fit.
void pool_run(vorel_text_embedding& h, size_t batch_rows, size_t first, size_t rows, size_t len,
              const std::vector<OnnxSession::TensorResult>& results) {
    if (results.empty()) throw Error(h.failure_status(), "Model returned no output");
    const auto& result = results.front();
    const auto& shape = result.shape;

    // [batch, seq, width] token vectors, or [batch, width] one vector per text.
    const bool per_text = shape.size() == 2;
    size_t width = static_cast<size_t>(h.dim);
    size_t seq = 0;
    if (shape.size() >= 3) {
        seq = static_cast<size_t>(shape[1]);
        width = static_cast<size_t>(shape[2]);
    } else if (per_text) {
        width = static_cast<size_t>(shape[1]);
    }
    // Rows of another width cannot be scattered into the caller's array.
    if (width != static_cast<size_t>(h.dim)) {
        throw Error(h.failure_status(), "Model output width " + std::to_string(width) +
                                            " does not match the embedding dimension " + std::to_string(h.dim));
    }
    const size_t needed = per_text ? rows * width : rows * seq * width;
    const bool fits = shape.size() >= 2 && static_cast<size_t>(shape[0]) == rows && result.data.size() >= needed &&
                      (per_text || (seq <= len && (seq > 0 || h.pooling != VOREL_POOLING_CLS)));
    if (!fits) {
        throw Error(h.failure_status(), "Unexpected model output shape " + dims_text(shape) + " for " + std::to_string(rows) +
                                            " texts of " + std::to_string(len) + " tokens");
    }

    if (h.pooled.size() < batch_rows * width) h.pooled.resize(batch_rows * width);
    const float* src = result.data.data();
    float* pooled = h.pooled.data() + first * width;
    std::fill_n(pooled, rows * width, 0.0f);
    if (per_text) {
        std::copy_n(src, rows * width, pooled);
    } else {
        // A text without tokens runs as padding alone: its vector is zeros.
        pool_token_vectors(h.pooling, src, rows, seq, width, h.mask.data(), len, pooled);
    }
}

// Tokenises, runs and pools one batch of texts; leaves batch-size x dim
// normalised floats in handle.pooled.
void run_batch(vorel_text_embedding& h, const std::vector<std::string>& batch_texts) {
    const EncodingBatch enc = h.tokenizer.encode_batch(batch_texts);
    const size_t dim = static_cast<size_t>(h.dim);
    const int output = h.session.select_output(h.preferred_output);
    h.run_encoded(enc, output, dim, 0,
                  [&](size_t first, size_t rows, size_t len, const std::vector<OnnxSession::TensorResult>& results) {
                      pool_run(h, batch_texts.size(), first, rows, len, results);
                  });
    if (h.use.normalize) l2_normalize_rows(h.pooled.data(), batch_texts.size(), dim);
    // A NaN or infinity anywhere in a pooled row leaves NaN after normalising.
    require_finite(h.pooled.data(), batch_texts.size() * dim, h.failure_status(), "Model output");
}

int batch_count(int count, int batch) { return static_cast<int>((int64_t{count} + batch - 1) / batch); }

}  // namespace
}  // namespace vorel::detail

void vorel__onnx_embed(vorel_text_embedding* handle, const char* const* texts, int count, int batch_size, float* out) {
    using namespace vorel::detail;
    vorel_text_embedding& h = *handle;
    std::vector<int> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    if (count > 1 && h.batch_mode == VOREL_BATCH_BY_LENGTH) {
        std::vector<size_t> lengths(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) lengths[i] = h.tokenizer.encode_single(texts[i]).size();
        std::sort(order.begin(), order.end(), [&](int a, int b) { return lengths[a] > lengths[b]; });
    }
    const int batch = h.batch_mode == VOREL_BATCH_SINGLE ? 1 : (batch_size > 0 ? batch_size : count);

    const size_t dim = static_cast<size_t>(h.dim);
    std::vector<std::string> batch_texts;
    for_each_batch(count, batch, [&](int start, int end) {
        batch_texts.clear();
        for (int k = start; k < end; ++k) batch_texts.emplace_back(texts[order[k]]);
        run_batch(h, batch_texts);
        for (int k = start; k < end; ++k) {
            std::memcpy(out + static_cast<size_t>(order[k]) * dim, h.pooled.data() + (k - start) * dim,
                        dim * sizeof(float));
        }
    });
}

namespace vorel::detail {

namespace {

// Embeds a list through the handle's backend into dst (n x dim floats).
void embed_list(vorel_text_embedding& h, const char* const* texts, int n, int batch, float* dst) {
    if (h.backend == VOREL_BACKEND_LLAMA) {
        llama_embed_batch(h, texts, n, dst);
        require_finite(dst, static_cast<size_t>(n) * static_cast<size_t>(h.dim), h.failure_status(), "Model output");
    } else {
        vorel__onnx_embed(&h, texts, n, batch, dst);
    }
}

int batches_reaching_model(const vorel_text_embedding& h, int n, int batch) {
    if (n == 0) return 0;
    if (h.backend == VOREL_BACKEND_LLAMA) return 1;
    return batch_count(n, batch);
}

}  // namespace

vorel_status_t embed_texts(vorel_text_embedding& h, const char* const* texts, int count, int batch_size,
                           vorel_embeddings_t& out) {
    int batch;
    if (h.quantization == VOREL_QUANT_DYNAMIC) {
        if (batch_size > 0 && batch_size < count) {
            throw Error(VOREL_ERR_INVALID_BATCH_SIZE,
                        "Dynamic quantization cannot be used with batching smaller than total texts");
        }
        batch = count;
    } else {
        batch = h.effective_batch(batch_size, count);
    }
    require_texts(h, texts, count);

    const size_t dim = static_cast<size_t>(h.dim);
    CallerArray<float> data = dense_result(h, count, out);
    if (data.get() == nullptr) return VOREL_ERR_OUT_OF_MEMORY;

    const auto started = std::chrono::steady_clock::now();
    int reached_model = count;
    with_status(h.failure_status(), [&] {
        if (!h.cache) {
            embed_list(h, texts, count, batch, data.get());
            return;
        }
        const std::vector<int> missed = h.cache_pass(
            count, h.dim, [&](int i) { return texts[i]; },
            [&](int i, const float* cached) { std::memcpy(data.get() + i * dim, cached, dim * sizeof(float)); });
        reached_model = static_cast<int>(missed.size());
        if (missed.empty()) return;
        std::vector<const char*> missed_texts;
        for (const int i : missed) missed_texts.push_back(texts[i]);
        std::vector<float> fresh(missed.size() * dim, 0.0f);
        embed_list(h, missed_texts.data(), reached_model, batch, fresh.data());
        for (size_t k = 0; k < missed.size(); ++k) {
            float* row = data.get() + static_cast<size_t>(missed[k]) * dim;
            std::memcpy(row, fresh.data() + k * dim, dim * sizeof(float));
            h.cache->put(missed_texts[k], row, h.dim);
        }
    });

    out.data = data.release();
    h.stats.record(count, batches_reaching_model(h, reached_model, batch), started);
    return VOREL_OK;
}

void embed_texts_stream(vorel_text_embedding& h, const char* const* texts, int count, int batch_size,
                        vorel_embedding_callback_t callback, void* user_data) {
    with_status(h.failure_status(), [&] {
        require_texts(h, texts, count);
        if (h.backend == VOREL_BACKEND_LLAMA) {
            vorel__llama_embed_stream(&h, texts, count, callback, user_data);
            // Streaming counts texts and batches but not calls or time.
            h.stats.total_items += static_cast<uint64_t>(count);
            h.stats.total_batches += 1;
            return;
        }
        const size_t dim = static_cast<size_t>(h.dim);
        std::vector<std::string> batch_texts;
        const int batches = for_each_batch(count, h.effective_batch(batch_size, count), [&](int start, int end) {
            batch_texts.assign(texts + start, texts + end);
            run_batch(h, batch_texts);
            for (int k = 0; k < end - start; ++k) callback(h.pooled.data() + k * dim, h.dim, user_data);
        });
        h.stats.total_items += static_cast<uint64_t>(count);
        h.stats.total_batches += static_cast<uint64_t>(batches);
    });
}

}  // namespace vorel::detail
