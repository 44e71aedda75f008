// The embed call of sparse handles: batching, inference, max-pooling of
// log(1 + relu(logits)) and pruning.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>

#include "frame/error.h"
#include "sparse/sparse_handle.h"

namespace vorel::detail {

namespace {

// All exponent bits set: infinite or NaN.
inline uint32_t non_finite(float x) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
}

// weights[v] = max(weights[v], a[v], b[v], c[v], d[v]); a plain loop the
// compiler turns into vector max instructions. Returns non-zero when a row
// may hold a NaN or infinity (a max would let some NaN through and drop
// others): the sum of the four is then not finite. Summing costs less than
// testing each value; a sum of huge finite values is told apart later.
uint32_t fold_rows(const float* a, const float* b, const float* c, const float* d, float* weights,
                   size_t vocab) noexcept {
    uint32_t suspect = 0;
    for (size_t v = 0; v < vocab; ++v) {
        const float ab = a[v] > b[v] ? a[v] : b[v];
        const float cd = c[v] > d[v] ? c[v] : d[v];
        const float m = ab > cd ? ab : cd;
        weights[v] = m > weights[v] ? m : weights[v];
        suspect |= non_finite((a[v] + b[v]) + (c[v] + d[v]));
    }
    return suspect;
}

bool any_non_finite(const float* row, size_t vocab) noexcept {
    uint32_t bad = 0;
    for (size_t v = 0; v < vocab; ++v) bad |= non_finite(row[v]);
    return bad != 0;
}

}  // namespace

bool pool_sparse_logits(const float* logits, const int64_t* mask, size_t len, size_t vocab, float* weights) {
    // log(1 + x) rises with x, so the largest logit of each entry gives its
    // weight: a vectorisable running max first, one logarithm per entry after.
    // Rows are folded in four at a time, so the weights make one pass per
    // four rows instead of one per row.
    std::fill(weights, weights + vocab, 0.0f);
    const float* rows[4];
    size_t held = 0;
    uint32_t suspect = 0;
    for (size_t t = 0; t < len; ++t) {
        if (mask[t] == 0) continue;
        rows[held++] = logits + t * vocab;
        if (held == 4) {
            suspect |= fold_rows(rows[0], rows[1], rows[2], rows[3], weights, vocab);
            held = 0;
        }
    }
    if (held > 0) {
        for (size_t k = held; k < 4; ++k) rows[k] = rows[0];  // repeats change no maximum
        suspect |= fold_rows(rows[0], rows[1], rows[2], rows[3], weights, vocab);
    }
    if (suspect != 0) {
        for (size_t t = 0; t < len; ++t) {
            if (mask[t] != 0 && any_non_finite(logits + t * vocab, vocab)) return false;
        }
    }
    for (size_t v = 0; v < vocab; ++v) {
        if (weights[v] > 0.0f) weights[v] = std::log(1.0f + weights[v]);
    }
    return true;
}

void collect_positive(const float* weights, size_t vocab, SparseResult& out) {
    for (size_t v = 0; v < vocab; ++v) {
        if (weights[v] > 0.0f) {
            out.indices.push_back(static_cast<int32_t>(v));
            out.values.push_back(weights[v]);
        }
    }
}

void prune_sparse(SparseResult& r, int32_t top_k, float min_weight) {
    if (min_weight > 0.0f) {
        size_t kept = 0;
        for (size_t i = 0; i < r.values.size(); ++i) {
            if (r.values[i] >= min_weight) {
                r.indices[kept] = r.indices[i];
                r.values[kept] = r.values[i];
                ++kept;
            }
        }
        r.indices.resize(kept);
        r.values.resize(kept);
    }
    if (top_k <= 0 || r.values.size() <= static_cast<size_t>(top_k)) return;

    std::vector<std::pair<float, int32_t>> entries(r.values.size());
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {r.values[i], r.indices[i]};
    // Heap selection of the top_k, sorted among themselves only.
    std::partial_sort(entries.begin(), entries.begin() + top_k, entries.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    r.indices.resize(static_cast<size_t>(top_k));
    r.values.resize(static_cast<size_t>(top_k));
    for (size_t i = 0; i < static_cast<size_t>(top_k); ++i) {
        r.values[i] = entries[i].first;
        r.indices[i] = entries[i].second;
    }
}

namespace {

// Copies one pruned vector into the caller's record; when memory runs out the
// text keeps an empty vector.
void store_vector(const SparseResult& r, vorel_sparse_vector_t& dst) {
    dst = vorel_sparse_vector_t{nullptr, nullptr, 0};
    const size_t n = r.indices.size();
    if (n == 0) return;
    auto* indices = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
    auto* values = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (indices == nullptr || values == nullptr) {
        std::free(indices);
        std::free(values);
        return;
    }
    std::memcpy(indices, r.indices.data(), n * sizeof(int32_t));
    std::memcpy(values, r.values.data(), n * sizeof(float));
    dst = vorel_sparse_vector_t{indices, values, static_cast<int32_t>(n)};
}

// Pools, prunes and stores the vectors of one run's logits.
void store_run(vorel_sparse_text_embedding& h, size_t rows, size_t len,
               const std::vector<OnnxSession::TensorResult>& results, int32_t top_k, float min_weight,
               vorel_sparse_vector_t* dst) {
    if (results.empty()) throw Error(VOREL_ERR_ONNX_RUNTIME, "Model returned no output");
    const OnnxSession::TensorResult& logits = results.front();
    const auto& shape = logits.shape;
    // Pooling reads [rows, len, vocab] logits; anything else would be read past its end.
    if (shape.size() < 3) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, "Sparse model output has " + std::to_string(shape.size()) +
                                                " dimensions; expected logits [batch, sequence, vocabulary]");
    }
    const size_t vocab = shape[2] > 0 ? static_cast<size_t>(shape[2]) : 0;
    if (shape[0] != static_cast<int64_t>(rows) || shape[1] != static_cast<int64_t>(len) || vocab == 0 ||
        logits.data.size() < rows * len * vocab) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, "Unexpected sparse model output shape");
    }

    h.vocab_out = vocab;
    h.weights.resize(vocab);
    SparseResult result;
    for (size_t i = 0; i < rows; ++i) {
        if (!pool_sparse_logits(logits.data.data() + i * len * vocab, h.mask.data() + i * len, len, vocab,
                                h.weights.data())) {
            throw Error(VOREL_ERR_ONNX_RUNTIME, "Model output contains NaN or infinite values");
        }
        result.indices.clear();
        result.values.clear();
        collect_positive(h.weights.data(), vocab, result);
        prune_sparse(result, top_k, min_weight);
        store_vector(result, dst[i]);
    }
}

}  // namespace

size_t logits_per_token(const vorel_sparse_text_embedding& h) noexcept {
    return h.vocab_out > 0 ? h.vocab_out : std::max<size_t>(h.tokenizer.id_to_token.size(), 1);
}

vorel_status_t embed_sparse(vorel_sparse_text_embedding& h, const char* const* texts, int count, int batch_size,
                            int32_t top_k, float min_weight, vorel_sparse_embeddings_t& out) {
    out.count = count;
    out.vectors = static_cast<vorel_sparse_vector_t*>(std::calloc(static_cast<size_t>(count),
                                                                  sizeof(vorel_sparse_vector_t)));
    if (out.vectors == nullptr) return VOREL_ERR_OUT_OF_MEMORY;

    const auto started = std::chrono::steady_clock::now();
    int batches = 0;
    try {
        require_entries(texts, count, "texts", VOREL_ERR_ONNX_RUNTIME);
        EncodedRows encoded;
        std::vector<size_t> rows;
        batches = for_each_batch(count, h.effective_batch(batch_size, count), [&](int start, int end) {
            encoded.clear();
            for (int i = start; i < end; ++i) h.tokenizer.append_encoded(texts[i], encoded);
            rows.resize(encoded.size());
            std::iota(rows.begin(), rows.end(), size_t{0});
            // Padding does not count, so runs within a batch give its vectors unchanged.
            h.run_rows(encoded, rows.data(), rows.size(), -1, logits_per_token(h), 0,
                       [&](size_t first, size_t n, size_t len, const std::vector<OnnxSession::TensorResult>& results) {
                           store_run(h, n, len, results, top_k, min_weight, out.vectors + start + first);
                       });
        });
    } catch (...) {
        vorel_sparse_embeddings_free(&out);
        throw;
    }

    h.stats.record(count, batches, started);
    return VOREL_OK;
}

}  // namespace vorel::detail
