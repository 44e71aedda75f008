// The sparse text embedding handle behind the opaque vorel_sparse_text_embedding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handle/handle_core.h"
#include "vorel.h"

// The model, settings, statistics and buffers every handle kind shares live in
// HandleCore; a sparse handle has no cache.
struct vorel_sparse_text_embedding : vorel::detail::HandleCore {
    int32_t top_k = 0;
    float min_weight = 0.0f;
    // Vocabulary width of the logits (the last run's, else the tokenizer's):
    // at [batch, length, vocabulary] they dominate a run's working memory.
    size_t vocab_out = 0;
    vorel_sparse_text_embedding_desc_t desc{};
    std::vector<float> weights;  // one text's pooled weights, reused

    void fill_description() noexcept;
};

namespace vorel::detail {

// One text's vector while it is being built: equally long index and weight arrays.
struct SparseResult {
    std::vector<int32_t> indices;
    std::vector<float> values;
};

using SparseHandlePtr = std::unique_ptr<vorel_sparse_text_embedding>;

SparseHandlePtr create_sparse_from_catalogue(const vorel_sparse_options_t& options);
SparseHandlePtr create_sparse_from_directory(const std::string& model_dir, const vorel_sparse_options_t& options);

// weights[v] = max over the unmasked positions t < len of log(1 + max(x, 0)),
// x = logits[t * vocab + v]; weights holds vocab floats and is overwritten.
// Returns false when an unmasked logit is NaN or infinite (the weights are
// then meaningless).
bool pool_sparse_logits(const float* logits, const int64_t* mask, size_t len, size_t vocab, float* weights);

// Appends every positive weight, in ascending index order.
void collect_positive(const float* weights, size_t vocab, SparseResult& out);

// min_weight > 0 keeps weights >= min_weight (order kept); then top_k > 0 keeps
// the top_k largest, in descending weight order, when more remain.
void prune_sparse(SparseResult& r, int32_t top_k, float min_weight);

// Logits floats per token a run of this handle is expected to produce.
size_t logits_per_token(const vorel_sparse_text_embedding& h) noexcept;

// The embed call after its argument checks. Returns VOREL_ERR_OUT_OF_MEMORY when
// the vector array cannot be allocated; raises on any other failure after
// releasing what it filled (out then holds no vectors).
vorel_status_t embed_sparse(vorel_sparse_text_embedding& h, const char* const* texts, int count, int batch_size,
                            int32_t top_k, float min_weight, vorel_sparse_embeddings_t& out);

}  // namespace vorel::detail
