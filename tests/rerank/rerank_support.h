// Shared pieces of the reranker tests: owned handles and results, quiet
// options, and the generated reranker fixtures.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "vorel.h"

namespace reranktest {

struct Reranker {
    vorel_reranker* h = nullptr;
    ~Reranker() { vorel_reranker_free(h); }
    vorel_reranker** out() { return &h; }
};

struct Results {
    vorel_rerank_results_t r{};
    ~Results() { vorel_rerank_results_free(&r); }
    // Score of the document at `index` of the caller's list.
    float score_of(int index) const {
        for (int k = 0; k < r.count; ++k) {
            if (r.results[k].index == index) return r.results[k].score;
        }
        ADD_FAILURE() << "no result for document " << index;
        return 0;
    }
    std::vector<int> order() const {
        std::vector<int> o;
        for (int k = 0; k < r.count; ++k) o.push_back(r.results[k].index);
        return o;
    }
};

inline vorel_reranker_options_t quiet_options() {
    vorel_reranker_options_t o = vorel_reranker_options_default();
    o.show_progress = 0;
    return o;
}

inline std::string cross_encoder_dir() { return vorel::test::fixture_path("models/tiny-cross-encoder"); }
inline std::string causal_gguf() { return vorel::test::fixture_path("models/tiny-causal-lm.gguf"); }

// Reranks docs and expects success.
inline void rerank_ok(vorel_reranker* h, const char* query, const std::vector<const char*>& docs, int batch,
                      Results& out) {
    const vorel_status_t status =
        vorel_reranker_rerank(h, query, const_cast<const char**>(docs.data()), static_cast<int>(docs.size()), batch,
                              &out.r);
    ASSERT_EQ(status, VOREL_OK) << vorel_last_error();
}

}  // namespace reranktest
