// Sparse configuration searches: grids, choices and medians on given times,
// and the real searches on the generated SPLADE model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>

#include "models/hub_fixture.h"
#include "support/tuning_timers.h"
#include "sparse/sparse_support.h"
#include "sparse/sparse_tune.h"

namespace {

using namespace vorel::detail;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Flattens each trial into (top_k, min_weight, storage) so a grid entry compares in a single
// EXPECT_EQ.
std::vector<std::tuple<int, float, int>> as_tuples(const std::vector<SparseTrial>& grid) {
    std::vector<std::tuple<int, float, int>> out;
    for (const auto& t : grid) out.emplace_back(t.top_k, t.min_weight, t.storage);
    return out;
}

TEST(SparseTuneGrids, SettingsInMeasuringOrderAndTheCorpus) {
    const auto best = as_tuples(sparse_best_config_grid());
    ASSERT_EQ(best.size(), 12u);
    EXPECT_EQ(best[0], std::make_tuple(16, 0.0f, 0));
    EXPECT_EQ(best[1], std::make_tuple(16, 0.01f, 0));
    EXPECT_EQ(best[2], std::make_tuple(16, 0.05f, 0));
    EXPECT_EQ(best[3], std::make_tuple(32, 0.0f, 0));
    EXPECT_EQ(best[11], std::make_tuple(128, 0.05f, 0));

    const auto autotune = as_tuples(sparse_autotune_grid());
    ASSERT_EQ(autotune.size(), 18u);
    EXPECT_EQ(autotune[0], std::make_tuple(32, 0.0f, 0));
    EXPECT_EQ(autotune[1], std::make_tuple(32, 0.0f, 1));
    EXPECT_EQ(autotune[2], std::make_tuple(32, 0.01f, 0));
    EXPECT_EQ(autotune[6], std::make_tuple(64, 0.0f, 0));
    EXPECT_EQ(autotune[17], std::make_tuple(128, 0.05f, 1));

    const auto corpus = sparse_autotune_corpus();
    ASSERT_EQ(corpus.size(), 20u);
    for (const auto& text : corpus) {
        EXPECT_EQ(text,
                  "Machine learning is a branch of artificial intelligence that enables systems to learn "
                  "from data.");
        // The corpus is 20 copies of one 96-character text; the autotune throughput checks below
        // multiply by these 20 documents.
        EXPECT_EQ(text.size(), 96u);
    }
    EXPECT_GE(sparse_best_config_threads(), 1);
    EXPECT_LE(sparse_best_config_threads(), 4);
}

// Elapsed milliseconds per setting index; missing entries are untimed.
SparseCallTimer call_timer(const std::map<int, double>& elapsed, std::vector<std::tuple<int, float>>* seen = nullptr) {
    // The timer is called once per setting in grid order, and index counts the calls, so key 4
    // means the fifth setting measured. A setting with no key returns nullopt, which stands for a
    // failed measurement. seen records each setting's arguments.
    return [elapsed, seen, index = 0](const SparseTrial& t) mutable -> std::optional<double> {
        if (seen != nullptr) seen->emplace_back(t.top_k, t.min_weight);
        const auto it = elapsed.find(index++);
        if (it == elapsed.end()) return std::nullopt;
        return it->second;
    };
}

// In "fastest wins", setting 4 (top_k 32, min_weight 0.01) takes 10 ms. The expected 300 equals 3
// × 1000 / 10 with the 3 passed below. In "tie keeps the first", setting 2 wins over later equal
// times. With no time, or only zero or negative times, the call fails and every field is zero.
TEST(SparseBestConfig, HighestThroughputFirstOnTies) {
    struct Case {
        const char* name;
        std::map<int, double> elapsed;
        vorel_status_t status;
        int top_k;
        float min_weight;
        double throughput;
    };
    const std::vector<Case> cases = {
        {"fastest wins", {{0, 40}, {4, 10}, {7, 20}}, VOREL_OK, 32, 0.01f, 300},
        {"tie keeps the first", {{2, 10}, {5, 10}, {11, 10}}, VOREL_OK, 16, 0.05f, 300},
        {"nothing timed", {}, VOREL_ERR_ONNX_RUNTIME, 0, 0, 0},
        {"no positive time", {{0, 0}, {1, -3}}, VOREL_ERR_ONNX_RUNTIME, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::tuple<int, float>> seen;
        vorel_sparse_tuning_result_t out;
        // Fills the output with a non-zero byte pattern so the checks show every field is written,
        // on failure as well.
        std::memset(&out, 0x5a, sizeof out);
        EXPECT_EQ(sparse_best_config_search(call_timer(c.elapsed, &seen), 3, 2, &out), c.status);
        // All 12 settings are tried whatever the times turn out to be.
        EXPECT_EQ(seen.size(), 12u);
        EXPECT_EQ(out.top_k, c.top_k);
        EXPECT_EQ(out.min_weight, c.min_weight);
        EXPECT_DOUBLE_EQ(out.throughput, c.throughput);
        EXPECT_EQ(out.storage, 0);
        EXPECT_EQ(out.memory_mb, 0);
        if (c.status == VOREL_OK) {
            EXPECT_EQ(out.threads, 2);
            EXPECT_EQ(out.batch_size, 32);
            EXPECT_GE(out.latency_ms, 0);
        } else {
            // On failure, threads, batch size and latency are cleared too, not only the chosen
            // setting.
            EXPECT_EQ(std::make_tuple(out.threads, out.batch_size, out.latency_ms), std::make_tuple(0, 0, 0.0));
        }
    }
}

// The median is the sorted element at index n/2: {9,1,5,3,7} gives 5, and {4,4,4,100,100} gives 4,
// so setting 3 (32, 0.01, storage 1) wins. Six values 1..6 give 4 at index 3. When a setting's
// median is 0, it has no throughput and a later setting wins.
TEST(SparseAutotune, MediansChoicesAndProgressLines) {
    struct Case {
        const char* name;
        vorel_autotune_mode_t mode;
        std::map<int, std::vector<double>> times;
        const char* word;
        int calls;
        int top_k;
        float min_weight;
        int storage;
        double median;
    };
    const std::vector<Case> cases = {
        {"quick: median of five is the third smallest",
         VOREL_AUTOTUNE_FAST,
         {{0, {9, 1, 5, 3, 7}}, {3, {4, 4, 4, 100, 100}}},
         "QUICK",
         5,
         32,
         0.01f,
         1,
         4},
        {"even count: the element at index n/2",
         VOREL_AUTOTUNE_BALANCED,
         {{8, {6, 5, 4, 3, 2, 1}}},
         "FULL",
         15,
         64,
         0.01f,
         0,
         4},
        {"ties keep the first",
         VOREL_AUTOTUNE_QUALITY,
         {{1, {10}}, {2, {10}}, {16, {10}}},
         "FULL",
         15,
         32,
         0.0f,
         1,
         10},
        {"zero median has no throughput",
         VOREL_AUTOTUNE_FAST,
         {{0, {0, 0, 0}}, {5, {50}}},
         "QUICK",
         5,
         32,
         0.05f,
         1,
         50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> calls;
        testing::internal::CaptureStderr();
        const vorel_sparse_tuning_result_t r =
            sparse_autotune_search(vorel::test::scripted_times(c.times, &calls), c.mode);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log,
                    StartsWith(std::string("sparse_autotune: testing 18 configurations (mode=") + c.word + ")...\n"));
        // Each of the 18 settings is measured the same number of times, 5 in quick mode and 15 in
        // the other modes, even when it yields no time.
        EXPECT_EQ(calls, std::vector<int>(18, c.calls));
        EXPECT_EQ(std::make_tuple(r.top_k, r.min_weight, r.storage, r.threads, r.batch_size),
                  std::make_tuple(c.top_k, c.min_weight, c.storage, 4, 256));
        EXPECT_DOUBLE_EQ(r.latency_ms, c.median);
        // Throughput is the 20-document corpus over the median: a median of 4 ms gives 1000 / 4 ×
        // 20 = 5000 docs/s.
        EXPECT_DOUBLE_EQ(r.throughput, 1000.0 / c.median * 20);
        EXPECT_EQ(r.memory_mb, 0);
    }

    // With nothing timed, a result still comes back: zero setting and throughput, latency 999999,
    // and a best-config line logged with those zeros.
    std::vector<int> calls;
    testing::internal::CaptureStderr();
    const vorel_sparse_tuning_result_t none =
        sparse_autotune_search(vorel::test::scripted_times({}, &calls), VOREL_AUTOTUNE_FAST);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sparse_autotune: testing 18 configurations (mode=QUICK)...\n"
              "sparse_autotune: best config: top_k=0 min_weight=0.00 storage=0 (0.0 docs/s)\n");
    EXPECT_EQ(std::make_tuple(none.top_k, none.min_weight, none.storage, none.threads, none.batch_size, none.throughput,
                              none.latency_ms, none.memory_mb),
              std::make_tuple(0, 0.0f, 0, 0, 0, 0.0, 999999.0, 0.0));
}

// Each null pointer or zero count is rejected with VOREL_ERR_INVALID_ARGUMENT before the output is
// written.
TEST(SparseTuneApi, ArgumentChecks) {
    const char* texts[] = {"a", "b", "c"};
    vorel_sparse_tuning_result_t out{};
    out.top_k = 7;
    EXPECT_EQ(vorel_sparse_best_config(nullptr, texts, 3, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_best_config("m", nullptr, 3, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_best_config("m", texts, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_best_config("m", texts, 3, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out.top_k, 7);  // untouched by argument failures
    EXPECT_EQ(vorel_sparse_autotune(nullptr, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_autotune("m", 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
}

class SparseTuneOnModel : public LoopbackHub {};

// best_config accepts only a model directory or a catalogue code whose files are already cached.
// An unknown name fails with VOREL_ERR_MODEL_NOT_FOUND and leaves the output zeroed.
TEST_F(SparseTuneOnModel, BestConfigOnADirectoryOrACachedCodeOnly) {
    const char* texts[] = {"the cat sat on the mat", "a dog in the park", "machine learning"};
    vorel_sparse_tuning_result_t out;

    // Neither a directory nor a catalogue code.
    std::memset(&out, 0x5a, sizeof out);
    EXPECT_EQ(vorel_sparse_best_config("no/such-model", texts, 3, &out), VOREL_ERR_MODEL_NOT_FOUND);
    const vorel_sparse_tuning_result_t zero{};
    // Byte comparison against a value-initialised result shows every byte of the pattern was
    // cleared.
    EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0);

    // A catalogue code whose files are not cached: offline, nothing downloaded.
    hub.add_file("Ostrum/Splade_PP_en_v1", "model.onnx",
                 vorel::test::read_file(sparsetest::splade_dir() + "/model.onnx"));
    // Having the file on the hub is not enough: best_config does not download, so it fails with
    // VOREL_ERR_DOWNLOAD, the error mentions offline, and the hub sees no request.
    EXPECT_EQ(vorel_sparse_best_config("Ostrum/Splade_PP_en_v1", texts, 3, &out), VOREL_ERR_DOWNLOAD);
    EXPECT_THAT(error(), HasSubstr("offline"));
    EXPECT_TRUE(hub.requests().empty());

    // With the fixture directory, the search really runs the model, so only ranges and grid
    // members can be checked.
    ASSERT_EQ(vorel_sparse_best_config(sparsetest::splade_dir().c_str(), texts, 3, &out), VOREL_OK) << error();
    EXPECT_THAT((std::vector<int>{16, 32, 64, 128}), testing::Contains(out.top_k));
    EXPECT_EQ(out.storage, 0);
    EXPECT_EQ(out.batch_size, 32);
    EXPECT_GE(out.threads, 1);
    EXPECT_LE(out.threads, 4);
    EXPECT_GT(out.throughput, 0);
    EXPECT_GT(out.latency_ms, 0);
    EXPECT_EQ(out.memory_mb, 0);
}

// Serves three model files under the catalogue code so the library's timer for catalogue row 0 can
// fetch and run them.
TEST_F(SparseTuneOnModel, AutotuneDownloadsAndMeasuresTheCorpus) {
    const std::string src = sparsetest::splade_dir() + "/";
    for (const char* file : {"model.onnx", "tokenizer.json", "config.json"}) {
        hub.add_file("Ostrum/Splade_PP_en_v1", file, vorel::test::read_file(src + file));
    }
    // The library's measuring step on the first setting (each one embeds the
    // corpus seven times into outputs as wide as the vocabulary).
    testing::internal::CaptureStderr();
    const vorel_sparse_tuning_result_t out =
        sparse_autotune_search(vorel::test::first_configurations(catalogue_sparse_timer(0), 1), VOREL_AUTOTUNE_FAST);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                StartsWith("sparse_autotune: testing 18 configurations (mode=QUICK)...\n"
                           "sparse_autotune: best config: top_k=32 min_weight=0.00 storage=0 ("));
    // The expected result is the grid's first setting, which is the one measured with the real
    // timer.
    EXPECT_EQ(std::make_tuple(out.top_k, out.min_weight, out.storage, out.threads, out.batch_size),
              std::make_tuple(32, 0.0f, 0, 4, 256));
    EXPECT_GT(out.latency_ms, 0);
    EXPECT_LT(out.latency_ms, 999999);
    // The throughput follows from the measured latency by the same 20-document rule as the
    // scripted cases.
    EXPECT_DOUBLE_EQ(out.throughput, 1000.0 / out.latency_ms * 20);
}

// An unknown code still leads to catalogue row 0. Nothing is served, so every measurement fails,
// yet the call returns VOREL_OK with the empty result. Every request goes under row 0's repository
// path.
TEST_F(SparseTuneOnModel, AutotuneOfAnUnknownCodeTriesRowZero) {
    // Nothing is served: every setting is skipped.
    vorel_sparse_tuning_result_t out;
    std::memset(&out, 0x5a, sizeof out);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vorel_sparse_autotune("unknown/sparse", VOREL_AUTOTUNE_BALANCED, &out), VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sparse_autotune: testing 18 configurations (mode=FULL)...\n"
              "sparse_autotune: best config: top_k=0 min_weight=0.00 storage=0 (0.0 docs/s)\n");
    EXPECT_EQ(std::make_tuple(out.top_k, out.threads, out.batch_size, out.throughput, out.latency_ms, out.memory_mb),
              std::make_tuple(0, 0, 0, 0.0, 999999.0, 0.0));
    ASSERT_FALSE(request_paths().empty());
    for (const auto& path : request_paths()) EXPECT_THAT(path, StartsWith("/Ostrum/Splade_PP_en_v1/resolve/main/"));
}

}  // namespace
