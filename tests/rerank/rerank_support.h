// Shared pieces of the reranker tests: owned handles and results, quiet
// options, and the generated reranker fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "vorel.h"

namespace reranktest {

// Owns a reranker handle and a results record, and frees each in its destructor. Helpers build
// options with the progress display off, check a handle's description records against expected
// values, locate the generated fixture models, and run a rerank that must succeed. In a typical
// test, the library creates a handle through Reranker::out(). rerank_ok then passes that handle
// and fills a Results. The test reads scores by the caller's original document index, or reads the
// ranked order.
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
        // This is a linear search by original index, because results are stored in ranked order.
        // If an index is missing, the helper records a non-fatal failure and returns 0, so the
        // test goes on to its other checks.
        for (int k = 0; k < r.count; ++k) {
            if (r.results[k].index == index) return r.results[k].score;
        }
        ADD_FAILURE() << "no result for document " << index;
        return 0;
    }
    // Returns the original indices in the order the results array holds them, which is the order
    // the library ranked them.
    std::vector<int> order() const {
        std::vector<int> o;
        for (int k = 0; k < r.count; ++k) o.push_back(r.results[k].index);
        return o;
    }
};

inline vorel_reranker_options_t quiet_options() {
    // Starts from the library defaults, so progress display is the only setting that differs.
    vorel_reranker_options_t o = vorel_reranker_options_default();
    o.show_progress = 0;
    return o;
}

// What a handle's description records must say; dim 0 and pooling 1 always.
struct ExpectedDesc {
    std::string model_name;
    int max_length, num_threads, batch_size, reserved0, reserved1, quantization, cache_capacity;
};

inline void expect_desc(const vorel_reranker* h, const ExpectedDesc& e) {
    const vorel_reranker_desc_v2_t* d = vorel_reranker_desc_v2(h);
    // ASSERT_NE in a void helper returns only from this helper on null, so the checks below are
    // skipped but the calling test continues.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::memcmp(vorel_reranker_desc(h), &d->base, sizeof d->base), 0);  // the two records agree
    // Compares pointers rather than text, so both accessors must hand out the same stored name.
    EXPECT_EQ(static_cast<const void*>(d->base.model_name), static_cast<const void*>(vorel_reranker_model_name(h)));
    EXPECT_EQ(std::string(d->base.model_name), e.model_name);
    EXPECT_EQ(d->base.dim, 0);
    EXPECT_EQ(d->base.max_length, e.max_length);
    EXPECT_EQ(vorel_reranker_max_length(h), e.max_length);
    EXPECT_EQ(d->base.pooling, 1);
    EXPECT_EQ(d->base.num_threads, e.num_threads);
    EXPECT_EQ(d->base.batch_size, e.batch_size);
    EXPECT_EQ(d->base.reserved0, e.reserved0);
    EXPECT_EQ(d->base.reserved1, e.reserved1);
    EXPECT_EQ(d->quantization, e.quantization);
    EXPECT_EQ(d->cache_capacity, e.cache_capacity);
    // The stats record must report the same cache capacity as the description record.
    vorel_reranker_stats_v2_t s;
    vorel_reranker_stats_v2(h, &s);
    EXPECT_EQ(s.cache_capacity, e.cache_capacity);
}

inline std::string cross_encoder_dir() { return vorel::test::fixture_path("models/tiny-cross-encoder"); }
inline std::string causal_gguf() { return vorel::test::fixture_path("models/tiny-causal-lm.gguf"); }

// Reranks docs and expects success.
inline void rerank_ok(vorel_reranker* h, const char* query, const std::vector<const char*>& docs, int batch,
                      Results& out) {
    // A failed ASSERT_EQ returns only from this helper. The caller still runs afterwards with
    // whatever out.r holds, and vorel_last_error() explains the status.
    const vorel_status_t status =
        vorel_reranker_rerank(h, query, const_cast<const char**>(docs.data()), static_cast<int>(docs.size()), batch,
                              &out.r);
    ASSERT_EQ(status, VOREL_OK) << vorel_last_error();
}

}  // namespace reranktest
