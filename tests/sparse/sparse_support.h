// Shared pieces of the sparse embedding tests: RAII holders and quiet options.
#pragma once

#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "vorel.h"

namespace sparsetest {

// Owns one handle for a test's lifetime. out() gives the address a create call fills, and the
// destructor passes whatever pointer is stored to the free function.
struct Handle {
    vorel_sparse_text_embedding* h = nullptr;
    ~Handle() { vorel_sparse_text_embedding_free(h); }
    vorel_sparse_text_embedding** out() { return &h; }
};

// Owns one embeddings result; indices(i) and values(i) copy the nnz entries of vector i, so i must
// be below the number of vectors.
struct Result {
    vorel_sparse_embeddings_t r{};
    ~Result() { vorel_sparse_embeddings_free(&r); }
    std::vector<int32_t> indices(int i) const {
        const auto& v = r.vectors[i];
        return std::vector<int32_t>(v.indices, v.indices + v.nnz);
    }
    std::vector<float> values(int i) const {
        const auto& v = r.vectors[i];
        return std::vector<float>(v.values, v.values + v.nnz);
    }
};

// The library defaults with the progress display switched off.
inline vorel_sparse_options_t quiet_options() {
    vorel_sparse_options_t o = vorel_sparse_options_default();
    o.show_progress = 0;
    return o;
}

inline std::string splade_dir(const char* name = "tiny-splade") {
    return vorel::test::fixture_path(std::string("models/") + name);
}

}  // namespace sparsetest
