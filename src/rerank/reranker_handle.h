// The reranker handle behind the opaque vorel_reranker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/lru_cache.h"
#include "frame/call_counters.h"
#include "runtime/llama_session.h"
#include "runtime/onnx_session.h"
#include "tokenizer/tokenizer.h"
#include "vorel.h"

struct vorel_reranker {
    vorel_backend_t backend = VOREL_BACKEND_ONNX;  // ONNX or LLAMA: the scoring path
    vorel::detail::OnnxSession session;
    vorel::detail::TokenizerWrapper tokenizer;
    std::unique_ptr<vorel::detail::LlamaSession> llama;
    vorel_quantization_t quantization = VOREL_QUANT_NONE;
    int32_t max_length = 512;
    std::string model_name;
    int32_t num_threads = 0;
    int32_t batch_size = 256;
    int32_t reserved0 = 0;
    int32_t reserved1 = 0;
    vorel_reranker_desc_t desc{};
    vorel_reranker_desc_v2_t desc_v2{};
    vorel::detail::CallCounters stats;  // successful rerank calls (items: documents)
    // Counted by the cache pass, so they also grow on calls that fail later.
    uint64_t cache_hits = 0;
    uint64_t cache_misses = 0;
    std::unique_ptr<vorel::detail::LRUCache> cache;

    // Snapshots the settings into the two description records.
    void fill_descriptions() noexcept;
};

namespace vorel::detail {

using RerankerPtr = std::unique_ptr<vorel_reranker>;

// Catalogue creation on ONNX Runtime. The quantization is the row's unless
// `explicit_quantization` is given. Failures of the ensure step keep their
// status; later failures raise VOREL_ERR_ONNX_RUNTIME.
RerankerPtr create_reranker_onnx(const vorel_reranker_options_t& options, const vorel_quantization_t* explicit_quantization);
// model.onnx, tokenizer.json and optional config.json of a directory; any
// failure raises VOREL_ERR_IO.
RerankerPtr create_reranker_from_directory(const std::string& dir, const vorel_reranker_options_t& options);
// A GGUF file already resolved to a local path; failures raise VOREL_ERR_LLAMA.
RerankerPtr create_reranker_from_gguf_file(const std::string& file, const vorel_reranker_options_t& options);

// A catalogue reranker's GGUF conversion in the GGUF table (by model name,
// then by model code): its URL, or empty when there is none.
std::string reranker_gguf_url(int model);

// The rerank call after its argument checks. Fills out on success; returns
// VOREL_ERR_OUT_OF_MEMORY when the results array cannot be allocated; raises
// on any scoring failure (out untouched).
vorel_status_t rerank_documents(vorel_reranker& handle, const char* query, const char* const* documents,
                                int n_documents, int batch_size, vorel_rerank_results_t& out);

// Orders results by descending score (ties in no set order).
void sort_by_score(vorel_rerank_result_t* results, size_t count);

}  // namespace vorel::detail
