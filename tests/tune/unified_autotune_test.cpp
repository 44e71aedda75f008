// The unified tuning entry: dispatch, the copy table, statuses and clearing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "models/hub_fixture.h"
#include "rerank/reranker_tune.h"
#include "tune/autotune_files.h"
#include "tune/tune_test_support.h"
#include "tune/unified_autotune.h"

namespace {

namespace fs = std::filesystem;
using namespace vorel::detail;

// Builds an aggregate in the struct's member order: task, threads, batch, workers, max_tokens,
// top_k, min_weight, storage, throughput, latency, p95, memory. The parameter list must keep that
// order, since braces assign by position.
vorel_unified_tuning_result_t record(vorel_task_t task, int threads, int batch, int workers, int max_tokens, int top_k,
                                     float min_weight, int storage, double throughput, double latency, double p95,
                                     double memory) {
    return {task, threads, batch, workers, max_tokens, top_k, min_weight, storage, throughput, latency, p95, memory};
}

// Compares every field of the record. Integer and double fields are grouped into tuples so that
// one failure prints the whole group. min_weight is compared exactly because the converters copy
// it rather than compute it.
void expect_record(const vorel_unified_tuning_result_t& got, const vorel_unified_tuning_result_t& want) {
    EXPECT_EQ(got.task, want.task);
    EXPECT_EQ(std::make_tuple(got.threads, got.batch_size, got.workers, got.max_tokens, got.top_k, got.storage),
              std::make_tuple(want.threads, want.batch_size, want.workers, want.max_tokens, want.top_k, want.storage));
    EXPECT_EQ(got.min_weight, want.min_weight);
    EXPECT_EQ(std::make_tuple(got.throughput, got.latency_ms, got.p95_latency_ms, got.memory_mb),
              std::make_tuple(want.throughput, want.latency_ms, want.p95_latency_ms, want.memory_mb));
}

// Each converter sets the task and its own fields and leaves every other field zero. For example,
// the text result has no p95, so the expected p95 is 0 while its workers value of 3 is kept.
TEST(UnifiedCopy, EachTaskCopiesOnlyTheFieldsItProduces) {
    vorel_tuning_result_t text{};
    text.workers = 3;
    text.threads = 2;
    text.batch_size = 64;
    text.throughput_docs_sec = 500;
    text.latency_ms = 2;
    text.memory_mb = 300;
    expect_record(unified_from_text(text), record(VOREL_TASK_TEXT, 2, 64, 3, 0, 0, 0, 0, 500, 2, 0, 300));

    // By the expected record, the positional values land as 4 threads, 16 batch, 256 max_tokens,
    // 1000 throughput, 20 latency and 35 p95, with workers, top_k and memory left at zero.
    const vorel_reranker_tuning_result_t rerank{4, 16, 256, 1000, 20, 0, 35};
    expect_record(unified_from_reranker(rerank), record(VOREL_TASK_RERANK, 4, 16, 0, 256, 0, 0, 0, 1000, 20, 35, 0));

    // Expected mapping: 2 threads, 8 batch, 160 throughput and 100 latency, with no p95 or memory.
    const vorel_image_tuning_result_t image{2, 8, 160, 100, 0};
    expect_record(unified_from_image(image), record(VOREL_TASK_IMAGE, 2, 8, 0, 0, 0, 0, 0, 160, 100, 0, 0));

    // Expected mapping: 64 top_k, 0.01 min_weight, 1 storage, 4 threads, 256 batch, 900 throughput
    // and 22 latency.
    const vorel_sparse_tuning_result_t sparse{64, 0.01f, 1, 4, 256, 900, 22, 0};
    expect_record(unified_from_sparse(sparse), record(VOREL_TASK_SPARSE, 4, 256, 0, 0, 64, 0.01f, 1, 900, 22, 0, 0));
}

// HOME points at a fresh scratch directory for each test, so stored results go there and vanish
// afterwards. home is declared first, so it exists before the environment is changed and outlives
// the restore.
class UnifiedTune : public LoopbackHub {
protected:
    vorel_test::ScratchDir home;
    vorel_test::ScopedEnv home_env{"HOME", home.path()};

    // Every byte is set to 0x5a so that any field a call fails to write shows as nonzero, instead
    // of passing as a coincidental zero.
    static vorel_unified_tuning_result_t garbage() {
        vorel_unified_tuning_result_t r;
        std::memset(&r, 0x5a, sizeof r);
        return r;
    }
    // The expected output after any failure: the requested task echoed back and every other field
    // zero.
    static vorel_unified_tuning_result_t only_task(vorel_task_t task) {
        return record(task, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    }
};

// A null output pointer is refused for both entry points, whether they get a mode of 0 or a budget
// of 10.
TEST_F(UnifiedTune, StatusTable) {
    EXPECT_EQ(::vorel_autotune_unified(VOREL_TASK_TEXT, "m", 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(::vorel_autotune_unified_config(VOREL_TASK_TEXT, "m", 10, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    struct Case {
        const char* name;
        bool config;
        vorel_task_t task;
        const char* model;
        vorel_status_t status;
    };
    // Tasks 7 and -1 are out of range, sparse tuning by time budget is unsupported, unknown models
    // are not found, and null model names are invalid.
    const std::vector<Case> cases = {
        {"task 7", false, 7, "m", VOREL_ERR_INVALID_ARGUMENT},
        {"negative task", false, -1, "m", VOREL_ERR_INVALID_ARGUMENT},
        {"task 7 by budget", true, 7, "m", VOREL_ERR_INVALID_ARGUMENT},
        {"sparse by budget", true, VOREL_TASK_SPARSE, "Ostrum/Splade_PP_en_v1", VOREL_ERR_UNSUPPORTED},
        {"unknown text model", false, VOREL_TASK_TEXT, "no/such-model", VOREL_ERR_MODEL_NOT_FOUND},
        {"unknown text model by budget", true, VOREL_TASK_TEXT, "no/such-model", VOREL_ERR_MODEL_NOT_FOUND},
        {"null reranker model", false, VOREL_TASK_RERANK, nullptr, VOREL_ERR_INVALID_ARGUMENT},
        {"null image model by budget", true, VOREL_TASK_IMAGE, nullptr, VOREL_ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorel_unified_tuning_result_t out = garbage();
        // stderr is captured only to keep the run quiet; its text is discarded.
        testing::internal::CaptureStderr();
        const vorel_status_t status = c.config ? ::vorel_autotune_unified_config(c.task, c.model, 100, &out)
                                               : ::vorel_autotune_unified(c.task, c.model, 0, &out);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        // Even a refused call resets the output to the task alone, including the out-of-range
        // tasks 7 and -1.
        expect_record(out, only_task(c.task));
    }
    // The hub records requests, so an empty list shows that no case reached a download or a
    // measurement.
    EXPECT_TRUE(hub.requests().empty());  // none of these tuned anything
}

TEST_F(UnifiedTune, RerankerTaskReadsTheStoredResultAndKeepsOnlyTheTaskOnFailure) {
    // Stores a reranker result so the QUALITY call can return it. The expected record shows it
    // read back through the reranker converter.
    write_reranker_cache("BAAI/bge-reranker-base", {4, 16, 256, 1000, 20, 0, 35});
    vorel_unified_tuning_result_t out = garbage();
    testing::internal::CaptureStderr();
    ASSERT_EQ(::vorel_autotune_unified(VOREL_TASK_RERANK, "BAAI/bge-reranker-base", VOREL_AUTOTUNE_QUALITY, &out),
              VOREL_OK);
    testing::internal::GetCapturedStderr();
    expect_record(out, record(VOREL_TASK_RERANK, 4, 16, 0, 256, 0, 0, 0, 1000, 20, 35, 0));

    // A stored file whose text cannot be parsed makes the call fail with the runtime status and
    // leaves only the task in the output.
    vorel_test::write_file(get_reranker_cache_path("broken"), "\"threads\": x\n");
    out = garbage();
    testing::internal::CaptureStderr();
    EXPECT_EQ(::vorel_autotune_unified(VOREL_TASK_RERANK, "broken", 0, &out), VOREL_ERR_ONNX_RUNTIME);
    testing::internal::GetCapturedStderr();
    expect_record(out, only_task(VOREL_TASK_RERANK));
}

TEST_F(UnifiedTune, ImageAndSparseTasksReachTheirSearches) {
    // Nothing is served, so no configuration can be created: both searches
    // still succeed with their unmeasured records.
    vorel_unified_tuning_result_t out = garbage();
    testing::internal::CaptureStderr();
    // The sparse search announces 18 configurations.
    ASSERT_EQ(::vorel_autotune_unified(VOREL_TASK_SPARSE, "Ostrum/Splade_PP_en_v1", 0, &out), VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("sparse_autotune: testing 18"));
    // An unmeasured record carries latency 999999 and zero in every other measured or chosen
    // field.
    expect_record(out, record(VOREL_TASK_SPARSE, 0, 0, 0, 0, 0, 0, 0, 0, 999999, 0, 0));

    out = garbage();
    testing::internal::CaptureStderr();
    // A budget of 5 runs the image search in QUICK mode over 16 configurations.
    ASSERT_EQ(::vorel_autotune_unified_config(VOREL_TASK_IMAGE, "Ostrum/clip-ViT-B-32-vision", 5, &out), VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::StartsWith("image_autotune: testing 16 configurations (mode=QUICK)"));
    expect_record(out, record(VOREL_TASK_IMAGE, 0, 0, 0, 0, 0, 0, 0, 0, 999999, 0, 0));
}

TEST_F(UnifiedTune, ClearingRerankerResultsLeavesOthersAndTextResults) {
    for (const char* model : {"BAAI/bge-reranker-base", "vintu/bge-reranker-v2-m3"}) {
        write_reranker_cache(model, {1, 4, 64, 10, 2, 0, 3});
    }
    const std::string text_result = get_cache_path("Pellor/bge-small-en-v1.5", "");
    vorel_test::write_file(text_result, "{}\n");
    const std::string first = get_reranker_cache_path("BAAI/bge-reranker-base");
    const std::string second = get_reranker_cache_path("vintu/bge-reranker-v2-m3");

    ::vorel_autotune_unified_clear_cache(VOREL_TASK_RERANK, "BAAI/bge-reranker-base");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_TRUE(fs::exists(text_result));
    ::vorel_autotune_unified_clear_cache(VOREL_TASK_RERANK, "BAAI/bge-reranker-base");  // already gone

    // Image, sparse and unknown tasks store nothing and delete nothing.
    for (const vorel_task_t task : std::vector<vorel_task_t>{VOREL_TASK_IMAGE, VOREL_TASK_SPARSE, 9}) {
        ::vorel_autotune_unified_clear_cache(task, nullptr);
    }
    // Image, sparse and out-of-range tasks with a null model leave both the remaining reranker
    // file and the text result in place.
    EXPECT_TRUE(fs::exists(second));
    EXPECT_TRUE(fs::exists(text_result));

    ::vorel_autotune_unified_clear_cache(VOREL_TASK_RERANK, nullptr);
    // A null model clears the whole reranker directory, not just its files, while the text result
    // in its own location survives.
    EXPECT_FALSE(fs::exists(fs::path(second).parent_path()));
    EXPECT_TRUE(fs::exists(text_result));

    ::vorel_autotune_unified_clear_cache(VOREL_TASK_TEXT, "Pellor/bge-small-en-v1.5");
    // The text task removes the text result by model name.
    EXPECT_FALSE(fs::exists(text_result));
}

}  // namespace
