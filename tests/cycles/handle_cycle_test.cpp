// Create, use and free every handle kind many times: after a warm-up the
// bytes the process holds on the heap must not keep growing. A handle that
// leaves anything behind (its session, tokenizer, cache, names or records)
// shows up here long before it shows in a process's size.
//
// ONNX Runtime itself holds on to a few kilobytes per session created and
// released (measured with bare sessions of the same models: 2 to 9 kB a cycle,
// rising and falling, all of it released at exit), so the handles on ONNX
// sessions get a bound above that drift and still far below what any leaked
// part of a handle (hundreds of kilobytes for these models) would add.
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <string>

#include "support/hub_server.h"
#include "support/model_fixtures.h"
#include "vorel.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VOREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VOREL_SANITIZED 1
#endif
#endif

namespace {

using vorel::test::fixture_path;

size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// One create, use and free; false (with the library's message) on a failure.
using Cycle = std::function<bool()>;

bool ok(vorel_status_t status) {
    if (status != VOREL_OK) ADD_FAILURE() << vorel_status_message(status) << ": " << vorel_last_error();
    return status == VOREL_OK;
}

Cycle text_cycle(bool gguf) {
    return [gguf] {
        vorel_text_options_t o = vorel_text_options_default();
        o.num_threads = 1;
        vorel_text_embedding* h = nullptr;
        const std::string onnx = fixture_path("models/tiny-bert");
        const std::string file = fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");
        if (!ok(gguf ? vorel_text_embedding_create_from_gguf_path(file.c_str(), &o, &h)
                     : vorel_text_embedding_create_from_path(onnx.c_str(), &o, &h)))
            return false;
        const char* texts[] = {"a first text", "and a second one"};
        vorel_embeddings_t e{};
        const bool good = ok(vorel_text_embedding_embed(h, texts, 2, 0, &e));
        vorel_embeddings_free(&e);
        vorel_text_embedding_free(h);
        return good;
    };
}

Cycle sparse_cycle() {
    return [] {
        vorel_sparse_options_t o = vorel_sparse_options_default();
        o.num_threads = 1;
        vorel_sparse_text_embedding* h = nullptr;
        if (!ok(vorel_sparse_text_embedding_create_from_path(fixture_path("models/tiny-splade").c_str(), &o, &h)))
            return false;
        const char* texts[] = {"a first text", "and a second one"};
        vorel_sparse_embeddings_t e{};
        const bool good = ok(vorel_sparse_text_embedding_embed(h, texts, 2, 0, nullptr, &e));
        vorel_sparse_embeddings_free(&e);
        vorel_sparse_text_embedding_free(h);
        return good;
    };
}

Cycle image_cycle() {
    return [] {
        vorel_image_options_t o = vorel_image_options_default();
        o.num_threads = 1;
        vorel_image_embedding* h = nullptr;
        if (!ok(vorel_image_embedding_create_from_path(fixture_path("models/tiny-vision").c_str(), &o, &h)))
            return false;
        const std::string image = fixture_path("images/gradient.png");
        const char* paths[] = {image.c_str()};
        vorel_embeddings_t e{};
        const bool good = ok(vorel_image_embedding_embed_files(h, paths, 1, 0, &e));
        vorel_embeddings_free(&e);
        vorel_image_embedding_free(h);
        return good;
    };
}

Cycle rerank_cycle(bool gguf) {
    return [gguf] {
        vorel_reranker_options_t o = vorel_reranker_options_default();
        o.num_threads = 1;
        vorel_reranker* h = nullptr;
        const std::string onnx = fixture_path("models/tiny-cross-encoder");
        const std::string file = fixture_path("models/tiny-cross-encoder/model-rank-f32.gguf");
        if (!ok(gguf ? vorel_reranker_create_from_gguf_path(file.c_str(), &o, &h)
                     : vorel_reranker_create_from_path(onnx.c_str(), &o, &h)))
            return false;
        const char* docs[] = {"one document", "another document"};
        vorel_rerank_results_t r{};
        const bool good = ok(vorel_reranker_rerank(h, "a query", docs, 2, 0, &r));
        vorel_rerank_results_free(&r);
        vorel_reranker_free(h);
        return good;
    };
}

struct CycleCase {
    const char* name;
    std::function<Cycle()> make;
    double max_bytes_per_cycle;
};

constexpr double kOwnBound = 4096;        // llama.cpp and the library's own memory: a few allocator pages of slack
constexpr double kOnnxBound = 32 * 1024;  // plus ONNX Runtime's drift

class HandleCycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(HandleCycles, HeapStopsGrowingAfterWarmUp) {
#ifdef VOREL_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory aside; their own leak check covers this build";
#endif
    constexpr int kWarmUp = 10;
    constexpr int kCycles = 60;
    const Cycle cycle = GetParam().make();
    for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(cycle());
    const size_t before = heap_in_use();
    for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(cycle());
    const size_t after = heap_in_use();
    const double per_cycle = (static_cast<double>(after) - static_cast<double>(before)) / kCycles;
    std::printf("%s: %.0f bytes per cycle (heap %zu -> %zu)\n", GetParam().name, per_cycle, before, after);
    EXPECT_LT(per_cycle, GetParam().max_bytes_per_cycle) << "heap grew from " << before << " to " << after << " bytes";
}

INSTANTIATE_TEST_SUITE_P(EveryKind, HandleCycles,
                         ::testing::Values(CycleCase{"onnx_text", [] { return text_cycle(false); }, kOnnxBound},
                                           CycleCase{"gguf_text", [] { return text_cycle(true); }, kOwnBound},
                                           CycleCase{"sparse", sparse_cycle, kOnnxBound},
                                           CycleCase{"image", image_cycle, kOnnxBound},
                                           CycleCase{"onnx_rerank", [] { return rerank_cycle(false); }, kOnnxBound},
                                           CycleCase{"gguf_rerank", [] { return rerank_cycle(true); }, kOwnBound}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
