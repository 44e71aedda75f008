// Benchmark runs: the measuring steps on given times, the grid search on given
// throughputs, and real runs on the generated ONNX and GGUF fixtures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_run.h"
#include "bench/corpus.h"
#include "support/model_fixtures.h"
#include "vorel.h"

namespace {

using vorel::detail::BenchClock;
using vorel::detail::corpus_by_type;
using vorel::detail::PhaseResults;

// Both fixtures are produced under the test fixture directory. The names expected in the results
// below are the last components of these paths.
const std::string kOnnxModel = vorel::test::fixture_path("models/tiny-bert");
const std::string kGgufModel = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");

// A clock that only moves when a fake embedding call spends time.
struct FakeTime {
    // Starts away from zero. The phases subtract two readings, so only the advances made inside
    // the fake calls show up.
    double now = 1000;
    BenchClock clock() {
        // The lambda captures this, so the FakeTime must outlive every use of the clock. Each
        // reading sees advances made inside the callback since the previous reading.
        return [this] { return now; };
    }
};

// One recorded embedding call. A whole run is compared as a vector of these against the expected
// sequence.
struct Call {
    int count;
    int batch_size;
    bool operator==(const Call& o) const { return count == o.count && batch_size == o.batch_size; }
};

TEST(MeasureInCalls, ThroughputPhaseCallsOfBatchSize) {
    // The ALL corpus has 32 texts. Batch 64 or 32 takes one call of 32, batch 10 splits into 10,
    // 10, 10 and 2, and batch 1 makes 32 single calls.
    const struct {
        int batch_size;
        std::vector<int> throughput_calls;
    } kCases[] = {{64, {32}}, {10, {10, 10, 10, 2}}, {32, {32}}, {1, std::vector<int>(32, 1)}};
    const auto& all = corpus_by_type(VOREL_CORPUS_ALL);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.batch_size);
        FakeTime time;
        std::vector<Call> calls;
        std::vector<const char*> firsts;
        vorel::detail::measure_in_calls(
            all, c.batch_size,
            [&](const char* const* texts, int count, int batch_size) {
                calls.push_back({count, batch_size});
                firsts.push_back(texts[0]);
                time.now += 1;
            },
            time.clock());
        // The warm-up takes 4 texts at the requested batch size, before any throughput call.
        std::vector<Call> expected = {{4, c.batch_size}};  // warm-up
        for (int n : c.throughput_calls) expected.push_back({n, c.batch_size});
        const size_t latency_start = expected.size();
        for (int i = 0; i < 20; ++i) expected.push_back({1, 1});  // latency phase: 20 of 32 texts
        EXPECT_EQ(calls, expected);
        // Consecutive slices: each throughput call starts where the last ended.
        size_t at = 0;
        // k starts at 1 to skip the warm-up call, which is not part of the consecutive slices.
        for (size_t k = 1; k < latency_start; ++k) {
            EXPECT_EQ(firsts[k], all[at]);
            at += static_cast<size_t>(calls[k].count);
        }
        // The latency phase starts again from text 0 and walks the corpus in order.
        for (size_t k = latency_start; k < calls.size(); ++k) EXPECT_EQ(firsts[k], all[k - latency_start]);
    }
}

// Each text costs a known time; the phases read the clock around their calls.
TEST(MeasureInCalls, LatencyPercentilesAndThroughput) {
    const auto& short_corpus = corpus_by_type(VOREL_CORPUS_SHORT);
    ASSERT_EQ(short_corpus.size(), 13u);
    // Latency of the i-th text timed alone: a permutation of 1..13 ms, so the
    // 7th smallest is 7.
    const double kCost[13] = {5, 13, 1, 9, 2, 12, 7, 3, 11, 4, 10, 6, 8};
    FakeTime time;
    int timed = 0;
    const PhaseResults r = vorel::detail::measure_in_calls(
        short_corpus, 5,
        [&](const char* const* texts, int count, int batch_size) {
            if (batch_size == 1) {
                EXPECT_EQ(texts[0], short_corpus[static_cast<size_t>(timed)]);
                time.now += kCost[timed++];
            } else {
                // The throughput phase over 13 texts costs 26 ms here, which gives 13 * 1000 / 26
                // = 500 docs per second. The warm-up also advances the clock but lies outside the
                // timed span.
                time.now += 2.0 * count;  // 2 ms per text in batches
            }
        },
        time.clock());
    // All 13 texts are timed alone because the corpus is smaller than the 20 texts of the latency
    // phase.
    EXPECT_EQ(timed, 13);
    EXPECT_FLOAT_EQ(r.latency_p50_ms, 7.0f);   // index 6 of 13
    EXPECT_FLOAT_EQ(r.latency_p95_ms, 13.0f);  // index min(12, ceil(12.35) - 1)
    EXPECT_FLOAT_EQ(r.throughput_docs_sec, 13 * 1000.0f / 26.0f);  // the warm-up is not timed
}

TEST(LatencyStatistics, MedianIsTheUpperMiddle) {
    // Sorted samples give the p50 at index n / 2, so {1, 2, 3, 4} gives index 2, which is 3. The
    // p95 is at index ceil(0.95 * n) - 1: 4 samples give index 3, which is 4, and 20 samples give
    // index 18, which is 19. No samples give zeros.
    const struct {
        std::vector<double> samples;
        float p50, p95;
    } kCases[] = {
        {{4, 1, 3, 2}, 3, 4}, {{7}, 7, 7}, {{}, 0, 0}, {{2, 1}, 2, 2},
        {{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 11, 19},
    };
    for (const auto& c : kCases) {
        PhaseResults r;
        // Preset to -1 so the empty case proves that zeros are written, not just left in place.
        r.latency_p50_ms = r.latency_p95_ms = -1;
        vorel::detail::latency_statistics(c.samples, r);
        EXPECT_FLOAT_EQ(r.latency_p50_ms, c.p50);
        EXPECT_FLOAT_EQ(r.latency_p95_ms, c.p95);
    }
}

TEST(MeasureInCalls, EmptyCorpusRunsNothing) {
    FakeTime time;
    int calls = 0;
    const PhaseResults r = vorel::detail::measure_in_calls(
        corpus_by_type(42), 8, [&](const char* const*, int, int) { ++calls; }, time.clock());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.throughput_docs_sec, 0);
    EXPECT_EQ(r.latency_p50_ms, 0);
    EXPECT_EQ(r.latency_p95_ms, 0);
}

TEST(MeasureInThreads, EveryTextOnceAcrossSessions) {
    const auto& all = corpus_by_type(VOREL_CORPUS_ALL);
    // 40 sessions is more than the 32 texts, which exercises the min(sessions, n) bound of the
    // warm-up.
    for (int sessions : {1, 3, 8, 40}) {
        SCOPED_TRACE(sessions);
        // The callback runs on several threads at once, so the map is guarded.
        std::mutex mutex;
        // Keyed by pointer: the two greetings are one pointer, so their counts add up under a
        // single key.
        std::map<const char*, int> seen;
        vorel::detail::measure_in_threads(
            all, sessions,
            [&](const char* text) {
                std::lock_guard<std::mutex> lock(mutex);
                ++seen[text];
            },
            vorel::detail::steady_clock_ms);
        // Warm-up on min(sessions, n) texts, every text once in the threads,
        // the first 20 again alone ("Hello world." is texts 0 and 10).
        std::map<const char*, int> expected;
        for (size_t i = 0; i < all.size(); ++i) {
            // Example with 3 sessions: text 0 counts 1 + 1 + 1 = 3 and text 10 counts 1 + 0 + 1 =
            // 2. The shared greeting therefore expects 5.
            expected[all[i]] += 1 + (i < static_cast<size_t>(sessions)) + (i < 20);
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST(MeasureInThreads, FailureInAThreadIsRaisedAfterTheJoin) {
    const auto& all = corpus_by_type(VOREL_CORPUS_ALL);
    // Index 20 is outside the 4-text warm-up and the 20-text latency phase, so only the threaded
    // phase reaches it.
    const char* poisoned = all[20];
    std::atomic<int> calls{0};
    // The callback's exception is expected to reach the caller as std::runtime_error once the
    // threads are joined.
    EXPECT_THROW(vorel::detail::measure_in_threads(
                     all, 4,
                     [&](const char* text) {
                         calls.fetch_add(1);
                         if (text == poisoned) throw std::runtime_error("embedding failed");
                     },
                     vorel::detail::steady_clock_ms),
                 std::runtime_error);
    EXPECT_LE(calls.load(), 4 + 32);  // no latency phase after the failure
}

// Every other field stays zero-initialised.
vorel_benchmark_metrics_t metrics_with(float throughput, int batch_size) {
    vorel_benchmark_metrics_t m{};
    m.throughput_docs_sec = throughput;
    m.config.batch_size = batch_size;
    return m;
}

// The grid search on given throughputs: runs[i] is the throughput of the i-th
// run, or a negative value for a failed run.
struct ScriptedRuns {
    std::vector<float> throughputs;
    std::vector<std::string> backends;
    std::vector<vorel_backend_config_t> configs;
    vorel::detail::BenchmarkRun run() {
        return [this](const char* backend, const vorel_backend_config_t& config, vorel_benchmark_metrics_t& out) {
            // The run index is the number of configurations recorded so far. It is recorded before
            // the outcome is decided, so failed runs count too.
            const size_t i = configs.size();
            backends.push_back(backend);
            configs.push_back(config);
            // Runs beyond the script, or with a negative entry, fail. An empty script therefore
            // fails every run.
            if (i >= throughputs.size() || throughputs[i] < 0) return VOREL_ERR_LLAMA;
            out = metrics_with(throughputs[i], config.batch_size);
            // The full configuration is echoed back, so the best run's batch size (the session
            // count here) can be read from out.config.
            out.config = config;
            return VOREL_OK;
        };
    }
};

TEST(BenchmarkAutotune, SessionSeriesStopsUnderFivePercent) {
    const struct {
        const char* name;
        std::vector<float> throughputs;
        size_t runs;
        int best_sessions;
    } kCases[] = {
        {"152 is below 1.05 x 150", {100, 150, 152, 400}, 3, 3},
        {"every step helps", {10, 20, 30, 40, 50, 60, 70, 80}, 8, 8},
        {"a failed run does not stop", {100, -1, 150, 140}, 4, 3},
        {"a slower run stops", {100, 90, 500}, 2, 1},
        {"exactly 5 % more goes on", {100, 105, 100}, 3, 2},
        {"first run failed", {-1, 100, 104}, 3, 3},
    };
    // Each run is kept while it beats the best so far by at least 5 %. With 100, 150, 152 the
    // third run is under 157.5 and ends the series, but 152 is still the best. A failed run
    // neither stops the series nor becomes the best. The series ends after 8 runs.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedRuns script{c.throughputs, {}, {}};
        vorel_benchmark_metrics_t out{};
        ASSERT_EQ(vorel::detail::benchmark_autotune("llama.cpp", script.run(), out), VOREL_OK);
        EXPECT_EQ(script.configs.size(), c.runs);
        EXPECT_EQ(out.config.batch_size, c.best_sessions);
        for (size_t i = 0; i < script.configs.size(); ++i) {
            EXPECT_EQ(script.backends[i], "llama.cpp");
            EXPECT_STREQ(script.configs[i].backend, "llama.cpp");
            EXPECT_EQ(script.configs[i].threads, 1);
            EXPECT_EQ(script.configs[i].batch_size, static_cast<int>(i) + 1);
            EXPECT_EQ(script.configs[i].sessions, 0);
        }
    }
}

TEST(BenchmarkAutotune, OnnxGridOfTwelveRuns) {
    // Ties keep the earlier run: run 4 (threads 2, batch 64) and run 10 both give 300.
    ScriptedRuns script{{10, 20, 30, 40, 300, 50, 60, 70, 80, 90, 300, 5}, {}, {}};
    vorel_benchmark_metrics_t out{};
    ASSERT_EQ(vorel::detail::benchmark_autotune("some-backend", script.run(), out), VOREL_OK);
    ASSERT_EQ(script.configs.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(script.backends[i], "some-backend");  // the caller's text chooses the path
        EXPECT_STREQ(script.configs[i].backend, "onnx");
        EXPECT_EQ(script.configs[i].threads, static_cast<int>(i / 3) + 1);
        EXPECT_EQ(script.configs[i].batch_size, (32 << (i % 3)));
        EXPECT_EQ(script.configs[i].sessions, 1);
    }
    EXPECT_EQ(out.config.threads, 2);
    EXPECT_EQ(out.config.batch_size, 64);
}

TEST(BenchmarkAutotune, NoSuccessfulRunLeavesOutUntouched) {
    for (const char* backend : {"llama.cpp", "onnx"}) {
        ScriptedRuns script{{}, {}, {}};
        vorel_benchmark_metrics_t out;
        // The 0x5A fill makes any write to out visible in the byte comparison below.
        std::memset(&out, 0x5A, sizeof out);
        const vorel_benchmark_metrics_t before = out;
        EXPECT_EQ(vorel::detail::benchmark_autotune(backend, script.run(), out), VOREL_ERR_LLAMA);
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
        // Every run fails: the onnx grid tries all 12 configurations and the llama.cpp series all
        // 8 session counts.
        EXPECT_EQ(script.configs.size(), std::strcmp(backend, "onnx") == 0 ? 12u : 8u);
    }
}

TEST(ModelName, LastPathComponent) {
    const struct {
        const char* path;
        const char* name;
    } kCases[] = {{"/models/tiny-bert", "tiny-bert"}, {"/models/tiny-bert/", "tiny-bert"},
                  {"dir/m.gguf", "m.gguf"},           {"m.gguf", "m.gguf"},
                  {"/", "/"},                         {"", ""}};
    for (const auto& c : kCases) EXPECT_EQ(vorel::detail::model_name_of(c.path), c.name) << c.path;
}

vorel_backend_config_t config_of(const char* backend, int threads, int batch_size, int sessions) {
    // The zero fill covers the unused bytes of the backend text, so copies of this value compare
    // equal with memcmp.
    vorel_backend_config_t config{};
    std::strcpy(config.backend, backend);
    config.threads = threads;
    config.batch_size = batch_size;
    config.sessions = sessions;
    return config;
}

// What a run leaves in *out when it fails past the argument checks.
vorel_benchmark_metrics_t only_names(const char* name, const char* backend, const vorel_backend_config_t& config) {
    vorel_benchmark_metrics_t expected;
    // memset zeroes padding as well, so the memcmp below requires the run to have cleared the
    // whole structure in the same way.
    std::memset(&expected, 0, sizeof expected);
    std::strcpy(expected.model_name, name);
    std::strcpy(expected.backend, backend);
    expected.config = config;
    return expected;
}

TEST(BenchmarkRun, ArgumentsAreChecked) {
    const vorel_backend_config_t config = config_of("onnx", 1, 8, 0);
    const vorel_backend_config_t no_batch = config_of("onnx", 1, 0, 0);
    vorel_benchmark_metrics_t out;
    std::memset(&out, 0x5A, sizeof out);
    const vorel_benchmark_metrics_t before = out;
    const char* path = kOnnxModel.c_str();
    // Each call nulls one argument, and the last gives the onnx backend a batch size of 0. All of
    // them must leave out untouched.
    EXPECT_EQ(vorel_benchmark_run(nullptr, "onnx", VOREL_CORPUS_SHORT, &config, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_run(path, nullptr, VOREL_CORPUS_SHORT, &config, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_run(path, "onnx", VOREL_CORPUS_SHORT, nullptr, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_run(path, "onnx", VOREL_CORPUS_SHORT, &config, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_run(path, "onnx", VOREL_CORPUS_SHORT, &no_batch, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

// Failures past the argument checks leave only the names and the configuration.
TEST(BenchmarkRun, FailuresLeaveOnlyTheNames) {
    const std::string missing_gguf = vorel::test::fixture_path("models/missing.gguf");
    const std::string not_gguf = kOnnxModel + "/config.json";
    const std::string missing_dir = vorel::test::fixture_path("models/missing-model");
    const struct {
        std::string path;
        const char* backend;
        vorel_corpus_type_t corpus;
        const char* name;
        vorel_status_t status;
    } kCases[] = {
        {missing_gguf, "llama.cpp", VOREL_CORPUS_SHORT, "missing.gguf", VOREL_ERR_LLAMA},
        {not_gguf, "llama.cpp", VOREL_CORPUS_SHORT, "config.json", VOREL_ERR_LLAMA},
        {missing_dir, "onnx", VOREL_CORPUS_SHORT, "missing-model", VOREL_ERR_IO},
        // The fixture's context holds 128 tokens and edge text 15 has 182: the
        // failure in a measuring thread fails the run instead of the process.
        {kGgufModel, "llama.cpp", VOREL_CORPUS_EDGE, "model-f32.gguf", VOREL_ERR_LLAMA},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        // A configuration that passes the argument checks, so each failure comes from loading or
        // measuring.
        const vorel_backend_config_t config = config_of(c.backend, 2, 3, 1);
        vorel_benchmark_metrics_t out;
        std::memset(&out, 0x5A, sizeof out);
        // A missing ONNX directory gives VOREL_ERR_IO, while the GGUF failures give
        // VOREL_ERR_LLAMA.
        EXPECT_EQ(vorel_benchmark_run(c.path.c_str(), c.backend, c.corpus, &config, &out), c.status);
        const vorel_benchmark_metrics_t expected = only_names(c.name, c.backend, config);
        EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
    }
}

TEST(BenchmarkRun, MeasuredRuns) {
    const struct {
        std::string path;
        const char* backend;
        vorel_corpus_type_t corpus;
        vorel_backend_config_t config;
        const char* name;
        int docs;
    } kCases[] = {
        {kOnnxModel, "onnx", VOREL_CORPUS_ALL, config_of("label", 1, 10, 0), "tiny-bert", 32},
        // "" and blanks among the texts; the handle truncates long ones.
        {kOnnxModel, "onnx", VOREL_CORPUS_EDGE, config_of("onnx", 1, 4, 0), "tiny-bert", 19},
        {kGgufModel, "llama.cpp", VOREL_CORPUS_ALL, config_of("llama.cpp", 0, 0, 2), "model-f32.gguf", 32},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.corpus));
        vorel_benchmark_metrics_t out;
        std::memset(&out, 0x5A, sizeof out);
        ASSERT_EQ(vorel_benchmark_run(c.path.c_str(), c.backend, c.corpus, &c.config, &out), VOREL_OK);
        EXPECT_STREQ(out.model_name, c.name);
        EXPECT_STREQ(out.backend, c.backend);
        EXPECT_EQ(std::memcmp(&out.config, &c.config, sizeof c.config), 0);
        // Both fixtures produce 32-dimensional vectors.
        EXPECT_EQ(out.dim, 32);
        // num_docs is the corpus size: 32 for ALL and 19 for EDGE.
        EXPECT_EQ(out.num_docs, c.docs);
        EXPECT_GT(out.throughput_docs_sec, 0);
        EXPECT_GT(out.latency_p50_ms, 0);
        EXPECT_LE(out.latency_p50_ms, out.latency_p95_ms);
        // Load time is the ONNX handle's creation; nothing of model selection is set.
        EXPECT_EQ(out.load_time_ms > 0, std::strcmp(c.backend, "onnx") == 0);
        EXPECT_STREQ(out.model_path, "");
        EXPECT_EQ(out.selected, 0);
        EXPECT_EQ(out.score, 0);
        EXPECT_EQ(out.quality, 0);
        EXPECT_EQ(out.size_mb, 0);
    }
}

TEST(BenchmarkRun, UnknownCorpusMeasuresNothing) {
    const vorel_backend_config_t config = config_of("llama.cpp", 1, 1, 1);
    vorel_benchmark_metrics_t out;
    // The empty corpus still lets the model load, so dim is known while every measure stays 0.
    ASSERT_EQ(vorel_benchmark_run(kGgufModel.c_str(), "llama.cpp", 42, &config, &out), VOREL_OK);
    EXPECT_EQ(out.num_docs, 0);
    EXPECT_EQ(out.dim, 32);
    EXPECT_EQ(out.throughput_docs_sec, 0);
    EXPECT_EQ(out.latency_p50_ms, 0);
    EXPECT_EQ(out.latency_p95_ms, 0);
}

TEST(BenchmarkCompare, RunsAreStoredWithoutGaps) {
    const std::string missing = vorel::test::fixture_path("models/missing-model");
    vorel_benchmark_metrics_t results[2];
    // The null ONNX path is skipped and the llama.cpp run lands at index 0. Its config has threads
    // 1, batch 4 and sessions 0.
    EXPECT_EQ(vorel_benchmark_compare(nullptr, kGgufModel.c_str(), VOREL_CORPUS_SHORT, results), 1);
    EXPECT_STREQ(results[0].backend, "llama.cpp");
    EXPECT_STREQ(results[0].config.backend, "llama.cpp");
    EXPECT_EQ(results[0].config.threads, 1);
    EXPECT_EQ(results[0].config.batch_size, 4);
    EXPECT_EQ(results[0].config.sessions, 0);
    EXPECT_GT(results[0].throughput_docs_sec, 0);

    // A missing ONNX model is skipped in the same way, without leaving a gap at index 0.
    EXPECT_EQ(vorel_benchmark_compare(missing.c_str(), kGgufModel.c_str(), VOREL_CORPUS_SHORT, results), 1);
    EXPECT_STREQ(results[0].backend, "llama.cpp");

    EXPECT_EQ(vorel_benchmark_compare(kOnnxModel.c_str(), kGgufModel.c_str(), VOREL_CORPUS_SHORT, results), 2);
    EXPECT_STREQ(results[0].backend, "onnx");
    // The stored ONNX run uses threads 4, batch 64 and one session.
    EXPECT_EQ(results[0].config.threads, 4);
    EXPECT_EQ(results[0].config.batch_size, 64);
    EXPECT_EQ(results[0].config.sessions, 1);
    EXPECT_STREQ(results[1].backend, "llama.cpp");

    EXPECT_EQ(vorel_benchmark_compare(nullptr, nullptr, VOREL_CORPUS_SHORT, results), 0);
    // A null results array yields 0 runs, like two null paths.
    EXPECT_EQ(vorel_benchmark_compare(kOnnxModel.c_str(), kGgufModel.c_str(), VOREL_CORPUS_SHORT, nullptr), 0);
}

TEST(BenchmarkAutotune, ArgumentsAndUnloadableModel) {
    vorel_benchmark_metrics_t out;
    EXPECT_EQ(vorel_benchmark_autotune(nullptr, "onnx", 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_autotune("m", nullptr, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_autotune("m", "onnx", 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    const std::string missing = vorel::test::fixture_path("models/missing.gguf");
    std::memset(&out, 0x5A, sizeof out);
    const vorel_benchmark_metrics_t before = out;
    // A model that cannot be loaded fails before out is written.
    EXPECT_EQ(vorel_benchmark_autotune(missing.c_str(), "llama.cpp", 0, &out), VOREL_ERR_LLAMA);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

TEST(BenchmarkDefaultCacheDir, HomeDirectoryCacheFixedAtFirstCall) {
    const char* profile = std::getenv("USERPROFILE");
    const char* home = std::getenv("HOME");
    // USERPROFILE takes precedence over HOME, and "." is used when neither is set.
    const std::string expected = std::string(profile ? profile : home ? home : ".") + "/.cache/libvorel";
    const char* first = vorel_benchmark_default_cache_dir();
    EXPECT_EQ(first, expected);
    const std::string saved = home ? home : "";
    // Changing HOME after the first call must not move the cached directory: the same pointer and
    // the same text come back.
    setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(vorel_benchmark_default_cache_dir(), first);
    EXPECT_EQ(std::string(vorel_benchmark_default_cache_dir()), expected);
    // HOME is restored, or unset again, so later tests see the original environment.
    if (home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
