// The handles the server loads, each behind one batching worker.
#pragma once

#include <memory>
#include <string>

#include "serve_options.h"
#include "vorel.h"

namespace vorel_serve {

struct TextModel {
    std::unique_ptr<vorel_text_embedding, void (*)(vorel_text_embedding*)> handle{nullptr, vorel_text_embedding_free};
    std::string id;
    int dim = 0;
    int max_length = 0;
    bool gguf = false;  // run on llama.cpp (reported by /info)
    std::string query_prompt, passage_prompt;  // empty when the model has none
};

struct RerankModel {
    std::unique_ptr<vorel_reranker, void (*)(vorel_reranker*)> handle{nullptr, vorel_reranker_free};
    std::string id;
    int max_length = 0;
};

struct SparseModel {
    std::unique_ptr<vorel_sparse_text_embedding, void (*)(vorel_sparse_text_embedding*)> handle{
        nullptr, vorel_sparse_text_embedding_free};
    std::string id;
    int max_length = 0;
};

// Each raises std::runtime_error with the library's message when loading fails.
void load_text_model(const ServeOptions& options, TextModel& out);
void load_rerank_model(const ServeOptions& options, RerankModel& out);
void load_sparse_model(const ServeOptions& options, SparseModel& out);

}  // namespace vorel_serve
