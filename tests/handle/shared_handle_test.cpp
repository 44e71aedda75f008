// One handle called from several threads at once: the calls take turns, so
// every thread gets the vectors a single thread gets. Before, the text and
// sparse handles returned wrong vectors with status OK and the reranker
// crashed (ASan: heap-use-after-free in the tokenizer's working memory).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/model_fixtures.h"
#include "vorel.h"

namespace {

using vorel::test::fixture_path;

constexpr int kThreads = 4;
constexpr int kRounds = 6;

const std::vector<const char*>& texts() {
    static const std::vector<const char*> t = {
        "the cat sat on the mat", "a", "reliability of shared handles under load",
        "one two three four five six seven eight nine ten eleven twelve", "", "dogs and cats",
    };
    return t;
}

// Runs `call` (which returns the flattened result of one call) kThreads x
// kRounds times from kThreads threads and checks each result against the
// first one, computed alone.
void expect_same_from_threads(const std::function<std::vector<float>()>& call) {
    const std::vector<float> alone = call();
    ASSERT_FALSE(alone.empty());
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                if (call() != alone) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(SharedHandle, FourThreadsGetTheVectorsOfOne) {
    const struct {
        const char* kind;
        std::function<void(std::function<void(const std::function<std::vector<float>()>&)>)> run;
    } kinds[] = {
        {"text",
         [](auto check) {
             vorel_text_options_t o = vorel_text_options_default();
             o.num_threads = 1;  // the lock is under test, not the runtime's own thread pool
             o.cache_capacity = 2;  // the cache's counters are shared too
             vorel_text_embedding* h = nullptr;
             ASSERT_EQ(vorel_text_embedding_create_from_path(fixture_path("models/tiny-bert").c_str(), &o, &h),
                       VOREL_OK);
             check([h] {
                 std::vector<const char*> t = texts();
                 vorel_embeddings_t out{};
                 if (vorel_text_embedding_embed(h, t.data(), static_cast<int>(t.size()), 2, &out) != VOREL_OK) return std::vector<float>{};
                 std::vector<float> flat(out.data, out.data + out.count * out.dim);
                 vorel_embeddings_free(&out);
                 vorel_text_embedding_stats_v2_t stats;
                 vorel_text_embedding_stats_v2(h, &stats);
                 return flat;
             });
             vorel_text_embedding_free(h);
         }},
        {"text stream",
         [](auto check) {
             vorel_text_options_t o = vorel_text_options_default();
             o.num_threads = 1;  // the lock is under test, not the runtime's own thread pool
             vorel_text_embedding* h = nullptr;
             ASSERT_EQ(vorel_text_embedding_create_from_path(fixture_path("models/tiny-bert").c_str(), &o, &h),
                       VOREL_OK);
             check([h] {
                 std::vector<const char*> t = texts();
                 std::vector<float> flat;
                 auto append = [](const float* v, int dim, void* user) {
                     static_cast<std::vector<float>*>(user)->insert(static_cast<std::vector<float>*>(user)->end(), v, v + dim);
                 };
                 if (vorel_text_embedding_embed_stream(h, t.data(), static_cast<int>(t.size()), 4, append, &flat) != VOREL_OK) return std::vector<float>{};
                 return flat;
             });
             vorel_text_embedding_free(h);
         }},
        {"sparse",
         [](auto check) {
             vorel_sparse_options_t o = vorel_sparse_options_default();
             o.num_threads = 1;  // the lock is under test, not the runtime's own thread pool
             vorel_sparse_text_embedding* h = nullptr;
             ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(fixture_path("models/tiny-splade").c_str(), &o, &h),
                       VOREL_OK);
             check([h] {
                 std::vector<const char*> t = texts();
                 vorel_sparse_embeddings_t out{};
                 if (vorel_sparse_text_embedding_embed(h, t.data(), static_cast<int>(t.size()), 3, nullptr, &out) != VOREL_OK) return std::vector<float>{};
                 std::vector<float> flat;
                 for (int i = 0; i < out.count; ++i) {
                     const vorel_sparse_vector_t& v = out.vectors[i];
                     for (int k = 0; k < v.nnz; ++k) {
                         flat.push_back(static_cast<float>(v.indices[k]));
                         flat.push_back(v.values[k]);
                     }
                 }
                 vorel_sparse_embeddings_free(&out);
                 return flat;
             });
             vorel_sparse_text_embedding_free(h);
         }},
        {"reranker",
         [](auto check) {
             vorel_reranker_options_t o = vorel_reranker_options_default();
             o.num_threads = 1;  // the lock is under test, not the runtime's own thread pool
             o.cache_capacity = 3;
             vorel_reranker* h = nullptr;
             ASSERT_EQ(vorel_reranker_create_from_path(fixture_path("models/tiny-cross-encoder").c_str(), &o, &h),
                       VOREL_OK);
             check([h] {
                 std::vector<const char*> t = texts();
                 vorel_rerank_results_t out{};
                 if (vorel_reranker_rerank(h, "cats on mats", t.data(), static_cast<int>(t.size()), 2, &out) != VOREL_OK) return std::vector<float>{};
                 std::vector<float> flat;
                 for (int k = 0; k < out.count; ++k) {
                     flat.push_back(static_cast<float>(out.results[k].index));
                     flat.push_back(out.results[k].score);
                 }
                 vorel_rerank_results_free(&out);
                 vorel_reranker_stats_v2_t stats;
                 vorel_reranker_stats_v2(h, &stats);
                 return flat;
             });
             vorel_reranker_free(h);
         }},
        {"image",
         [](auto check) {
             vorel_image_options_t o = vorel_image_options_default();
             o.num_threads = 1;  // the lock is under test, not the runtime's own thread pool
             vorel_image_embedding* h = nullptr;
             ASSERT_EQ(vorel_image_embedding_create_from_path(fixture_path("models/tiny-vision").c_str(), &o, &h),
                       VOREL_OK);
             const std::string images[] = {fixture_path("images/gradient.png"), fixture_path("images/checker-grey.png")};
             check([h, &images] {
                 const char* paths[] = {images[0].c_str(), images[1].c_str(), images[0].c_str()};
                 vorel_embeddings_t out{};
                 if (vorel_image_embedding_embed_files(h, paths, 3, 2, &out) != VOREL_OK) return std::vector<float>{};
                 std::vector<float> flat(out.data, out.data + out.count * out.dim);
                 vorel_embeddings_free(&out);
                 vorel_image_embedding_stats_t stats;
                 vorel_image_embedding_stats(h, &stats);
                 return flat;
             });
             vorel_image_embedding_free(h);
         }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        k.run(expect_same_from_threads);
    }
}

// A stream callback that calls its own handle would wait for itself (or, with
// a recursive lock, overwrite the batch being delivered): it fails instead,
// and the outer call goes on.
TEST(SharedHandle, CallbackCallingItsOwnHandleFails) {
    vorel_text_options_t o = vorel_text_options_default();
    o.num_threads = 1;
    vorel_text_embedding* h = nullptr;
    ASSERT_EQ(vorel_text_embedding_create_from_path(fixture_path("models/tiny-bert").c_str(), &o, &h), VOREL_OK);
    struct Inner {
        vorel_text_embedding* h;
        vorel_status_t status = VOREL_OK;
        std::string message;
        uint64_t texts_seen = 0;
    } inner{h, VOREL_OK, {}, 0};
    auto reenter = [](const float*, int, void* user) {
        auto* in = static_cast<Inner*>(user);
        const char* again[] = {"again"};
        vorel_embeddings_t out{};
        in->status = vorel_text_embedding_embed(in->h, again, 1, 0, &out);
        in->message = vorel_last_error();
        vorel_embeddings_free(&out);
        vorel_text_embedding_stats_t stats;
        vorel_text_embedding_stats(in->h, &stats);  // reading is allowed
        in->texts_seen = stats.total_texts;
    };
    const char* t[] = {"one", "two"};
    EXPECT_EQ(vorel_text_embedding_embed_stream(h, t, 2, 0, reenter, &inner), VOREL_OK);
    EXPECT_EQ(inner.status, VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(inner.message, "The handle is already in a call on this thread (a callback called its own handle)");
    EXPECT_EQ(inner.texts_seen, 0u);
    vorel_text_embedding_stats_t stats;
    vorel_text_embedding_stats(h, &stats);
    EXPECT_EQ(stats.total_texts, 2u);
    vorel_text_embedding_free(h);
}

}  // namespace
