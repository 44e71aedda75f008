// The reranker handle behind the opaque vorel_reranker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handle/handle_core.h"
#include "runtime/llama_session.h"
#include "vorel.h"

// The model's session, settings, statistics, score cache and buffers every
// handle kind shares live in HandleCore. A GGUF reranker's session is a
// LlamaSession; it uses the core's settings and counters but not its tokenizer.
struct vorel_reranker : vorel::detail::HandleCore {
    vorel_reranker_desc_t desc{};
    vorel_reranker_desc_v2_t desc_v2{};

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
