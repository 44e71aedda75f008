// The call plan of text handles: the cache pass, each text encoded once,
// batches sorted by length, runs padded once within the working-memory
// budget, and pooling and normalisation straight into the caller's rows.
// The embed and stream calls share it.
#include <algorithm>
#include <chrono>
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

// Where one run's output keeps each row's vector: [rows, seq, width] token
// vectors to pool, or [rows, width] one vector per text.
struct RunOutput {
    const float* data = nullptr;
    size_t seq = 0;
    bool per_text = false;
};

RunOutput check_run_output(const vorel_text_embedding& h, size_t rows, size_t len,
                           const std::vector<OnnxSession::TensorResult>& results) {
    if (results.empty()) throw Error(h.failure_status(), "Model returned no output");
    const auto& result = results.front();
    const auto& shape = result.shape;
    RunOutput run;
    run.data = result.data.data();
    run.per_text = shape.size() == 2;
    size_t width = static_cast<size_t>(h.dim);
    if (shape.size() >= 3) {
        run.seq = static_cast<size_t>(shape[1]);
        width = static_cast<size_t>(shape[2]);
    } else if (run.per_text) {
        width = static_cast<size_t>(shape[1]);
    }
    // Rows of another width cannot be scattered into the caller's array.
    if (width != static_cast<size_t>(h.dim)) {
        throw Error(h.failure_status(), "Model output width " + std::to_string(width) +
                                            " does not match the embedding dimension " + std::to_string(h.dim));
    }
    const size_t needed = run.per_text ? rows * width : rows * run.seq * width;
    const bool fits = shape.size() >= 2 && static_cast<size_t>(shape[0]) == rows && result.data.size() >= needed &&
                      (run.per_text || (run.seq <= len && (run.seq > 0 || h.pooling != VOREL_POOLING_CLS)));
    if (!fits) {
        throw Error(h.failure_status(), "Unexpected model output shape " + dims_text(shape) + " for " +
                                            std::to_string(rows) + " texts of " + std::to_string(len) + " tokens");
    }
    return run;
}

// Rows of one call's batch: the caller's size, everything at once under
// dynamic quantization (its scales are taken over the whole input).
int call_batch(const vorel_text_embedding& h, int batch_size, int count) {
    if (h.quantization != VOREL_QUANT_DYNAMIC) return h.effective_batch(batch_size, count);
    if (batch_size > 0 && batch_size < count) {
        throw Error(VOREL_ERR_INVALID_BATCH_SIZE,
                    "Dynamic quantization cannot be used with batching smaller than total texts");
    }
    return count;
}

int batches_reaching_model(const vorel_text_embedding& h, int n, int batch) {
    if (n == 0) return 0;
    if (h.llama() != nullptr) return 1;  // llama.cpp takes the whole call
    return static_cast<int>((int64_t{n} + batch - 1) / batch);
}

// GGUF handles: texts[items[k]] into rows items[k] of out.
void llama_embed_items(vorel_text_embedding& h, const char* const* texts, const std::vector<int>& items, float* out) {
    const size_t dim = static_cast<size_t>(h.dim);
    const int n = static_cast<int>(items.size());
    const bool in_place = items.front() == 0 && items.back() == n - 1;  // items ascend: all of them
    std::vector<const char*> inputs;
    std::vector<float> rows;
    float* dst = out;
    if (!in_place) {
        for (const int i : items) inputs.push_back(texts[i]);
        texts = inputs.data();
        rows.resize(items.size() * dim);
        dst = rows.data();
    }
    llama_embed_batch(h, texts, n, dst);
    require_finite(dst, items.size() * dim, h.failure_status(), "Model output");
    if (in_place) return;
    for (int k = 0; k < n; ++k) std::memcpy(out + items[k] * dim, dst + k * dim, dim * sizeof(float));
}

// Fills the rows of `count` texts (dim floats each, in input order) from the
// cache and the model; what the model made enters the cache. Returns the
// number of texts that reached the model.
int fill_rows(vorel_text_embedding& h, const char* const* texts, int count, int batch, float* rows) {
    const size_t dim = static_cast<size_t>(h.dim);
    std::vector<int> items;
    if (h.cache) {
        items = h.cache_pass(
            count, h.dim, [&](int i) { return texts[i]; },
            [&](int i, const float* cached) { std::memcpy(rows + i * dim, cached, dim * sizeof(float)); });
    } else {
        items.resize(static_cast<size_t>(count));
        std::iota(items.begin(), items.end(), 0);
    }
    if (items.empty()) return 0;
    if (h.llama() != nullptr) {
        llama_embed_items(h, texts, items, rows);
    } else {
        EncodedRows encoded;
        encoded.ends.reserve(items.size());
        for (const int i : items) h.tokenizer.append_encoded(texts[i], encoded);
        embed_encoded(h, encoded, items.data(), batch, rows);
    }
    if (h.cache) {
        for (const int i : items) h.cache->put(texts[i], rows + i * dim, h.dim);
    }
    return static_cast<int>(items.size());
}

}  // namespace

void embed_encoded(vorel_text_embedding& h, const EncodedRows& encoded, const int* destinations, int batch,
                   float* out) {
    const size_t dim = static_cast<size_t>(h.dim);
    const size_t count = encoded.size();
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    if (h.batch_mode == VOREL_BATCH_BY_LENGTH) {
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return encoded.length(a) > encoded.length(b); });
    }
    if (h.batch_mode == VOREL_BATCH_SINGLE) batch = 1;
    const int output = h.onnx().select_output(h.preferred_output);
    for_each_batch(static_cast<int>(count), batch, [&](int start, int end) {
        const size_t* rows = order.data() + start;
        h.run_rows(encoded, rows, static_cast<size_t>(end - start), output, dim, 0,
                   [&](size_t first, size_t n, size_t len, const std::vector<OnnxSession::TensorResult>& results) {
                       const RunOutput run = check_run_output(h, n, len, results);
                       for (size_t j = 0; j < n; ++j) {
                           float* row = out + static_cast<size_t>(destinations[rows[first + j]]) * dim;
                           if (run.per_text) {
                               std::memcpy(row, run.data + j * dim, dim * sizeof(float));
                           } else {
                               // A text without tokens runs as padding alone: its vector is zeros.
                               pool_token_vectors(h.pooling, run.data + j * run.seq * dim, 1, run.seq, dim,
                                                  h.mask.data() + j * len, len, row);
                           }
                           if (h.use.normalize) l2_normalize_rows(row, 1, dim);
                           // A NaN or infinity anywhere in a pooled row leaves NaN after normalising.
                           require_finite(row, dim, h.failure_status(), "Model output");
                       }
                   });
    });
}

vorel_status_t embed_texts(vorel_text_embedding& h, const char* const* texts, int count, int batch_size,
                           vorel_embeddings_t& out) {
    const int batch = call_batch(h, batch_size, count);
    require_texts(h, texts, count);
    CallerArray<float> data = dense_result(h, count, out);
    if (data.get() == nullptr) return VOREL_ERR_OUT_OF_MEMORY;

    const auto started = std::chrono::steady_clock::now();
    const int reached_model =
        with_status(h.failure_status(), [&] { return fill_rows(h, texts, count, batch, data.get()); });
    out.data = data.release();
    h.stats.record(count, batches_reaching_model(h, reached_model, batch), started);
    return VOREL_OK;
}

vorel_status_t embed_token_rows(vorel_text_embedding& h, const int32_t* const* ids, const size_t* n_ids, int count,
                                int batch_size, vorel_embeddings_t& out) {
    if (h.llama() != nullptr) {
        throw Error(VOREL_ERR_UNSUPPORTED, "GGUF handles embed texts, not token ids");
    }
    const int batch = call_batch(h, batch_size, count);
    const size_t vocabulary = h.tokenizer.id_to_token.size();
    EncodedRows encoded;
    encoded.ends.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string row = "ids[" + std::to_string(i) + "]";
        if (ids[i] == nullptr && n_ids[i] > 0) throw Error(VOREL_ERR_INVALID_ARGUMENT, row + " is NULL");
        for (size_t k = 0; k < n_ids[i]; ++k) {
            if (ids[i][k] < 0 || static_cast<size_t>(ids[i][k]) >= vocabulary) {
                throw Error(VOREL_ERR_INVALID_ARGUMENT, row + "[" + std::to_string(k) + "] = " +
                                                            std::to_string(ids[i][k]) + " is outside the vocabulary of " +
                                                            std::to_string(vocabulary) + " ids");
            }
        }
        if (!h.tokenizer.append_encoded_ids(ids[i], n_ids[i], encoded)) {
            throw Error(VOREL_ERR_INVALID_ARGUMENT,
                        row + " does not begin and end with the special tokens the model puts around a text "
                              "(vorel_text_embedding_tokenize with add_special_tokens 1 gives them)");
        }
    }
    CallerArray<float> data = dense_result(h, count, out);
    if (data.get() == nullptr) return VOREL_ERR_OUT_OF_MEMORY;

    const auto started = std::chrono::steady_clock::now();
    with_status(h.failure_status(), [&] {
        std::vector<int> rows(static_cast<size_t>(count));
        std::iota(rows.begin(), rows.end(), 0);
        embed_encoded(h, encoded, rows.data(), batch, data.get());
    });
    out.data = data.release();
    h.stats.record(count, batches_reaching_model(h, count, batch), started);
    return VOREL_OK;
}

void embed_texts_stream(vorel_text_embedding& h, const char* const* texts, int count, int batch_size,
                        vorel_embedding_callback_t callback, void* user_data) {
    // One batch at a time through the embed call's plan, delivered in input order.
    const int batch = call_batch(h, batch_size, count);
    with_status(h.failure_status(), [&] {
        require_texts(h, texts, count);
        const size_t dim = static_cast<size_t>(h.dim);
        std::vector<float> rows(static_cast<size_t>(std::min(batch, count)) * dim);
        int batches = 0;
        for_each_batch(count, batch, [&](int start, int end) {
            batches += batches_reaching_model(h, fill_rows(h, texts + start, end - start, batch, rows.data()), batch);
            for (int k = 0; k < end - start; ++k) callback(rows.data() + k * dim, h.dim, user_data);
        });
        // Streaming counts texts and batches but not calls or time.
        h.stats.total_items += static_cast<uint64_t>(count);
        h.stats.total_batches += static_cast<uint64_t>(batches);
    });
}

}  // namespace vorel::detail
