// The sparse text embedding handle behind the opaque vorel_sparse_text_embedding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/call_counters.h"
#include "runtime/onnx_session.h"
#include "tokenizer/tokenizer.h"
#include "vorel.h"

struct vorel_sparse_text_embedding {
    vorel::detail::OnnxSession session;
    vorel::detail::TokenizerWrapper tokenizer;
    int32_t max_length = 0;
    std::string model_name;
    int32_t num_threads = 0;
    int32_t batch_size = 256;
    int32_t reserved0 = 0;
    int32_t reserved1 = 0;
    int32_t top_k = 0;
    float min_weight = 0.0f;
    // Logits of one inference run are batch x length x vocabulary floats (16 GB
    // for 256 texts of 512 tokens); a batch is run in parts that stay within
    // this many floats. The vocabulary width is the last run's, else the
    // tokenizer's.
    size_t logits_budget = size_t{1} << 27;
    size_t vocab_out = 0;
    vorel_sparse_text_embedding_desc_t desc{};
    vorel::detail::CallCounters stats;
    // Working buffers reused by every embed call.
    std::vector<int64_t> ids;
    std::vector<int64_t> mask;
    std::vector<int64_t> type_ids;
    std::vector<float> weights;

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
void pool_sparse_logits(const float* logits, const int64_t* mask, size_t len, size_t vocab, float* weights);

// Appends every positive weight, in ascending index order.
void collect_positive(const float* weights, size_t vocab, SparseResult& out);

// min_weight > 0 keeps weights >= min_weight (order kept); then top_k > 0 keeps
// the top_k largest, in descending weight order, when more remain.
void prune_sparse(SparseResult& r, int32_t top_k, float min_weight);

// Texts per inference run under the handle's logits budget (at least 1).
int texts_per_run(const vorel_sparse_text_embedding& h) noexcept;

// The embed call after its argument checks. Returns VOREL_ERR_OUT_OF_MEMORY when
// the vector array cannot be allocated; raises on any other failure after
// releasing what it filled (out then holds no vectors).
vorel_status_t embed_sparse(vorel_sparse_text_embedding& h, const char* const* texts, int count, int batch_size,
                            int32_t top_k, float min_weight, vorel_sparse_embeddings_t& out);

}  // namespace vorel::detail
