// Benchmark runs over the built-in corpora: one model measured for load time,
// throughput and single-text latency, a comparison of two backends, and a grid
// search for the fastest settings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "vorel.h"

namespace vorel::detail {

// Milliseconds on a monotonic clock; the measuring steps take the clock as an
// argument so that tests can drive them with given times.
using BenchClock = std::function<double()>;
double steady_clock_ms();

struct PhaseResults {
    float throughput_docs_sec = 0;
    float latency_p50_ms = 0;
    float latency_p95_ms = 0;
};

// Embeds `count` texts in one call with the given batch size (ONNX handles).
using BatchEmbed = std::function<void(const char* const* texts, int count, int batch_size)>;
// Embeds one text; called from several threads at once (llama.cpp pools).
using SingleEmbed = std::function<void(const char* text)>;

// Texts of the latency phase: at most this many from the start of the corpus.
constexpr int kLatencyTexts = 20;

// ONNX measuring: a warm-up call on the first min(n, 4) texts, the timed
// throughput phase in consecutive calls of batch_size texts (batch_size >= 1),
// then each of the first min(n, 20) texts timed alone.
PhaseResults measure_in_calls(const Corpus& texts, int batch_size, const BatchEmbed& embed, const BenchClock& clock);

// llama.cpp measuring: the first min(sessions, n) texts embedded one after
// another as warm-up, the timed throughput phase on `sessions` threads that
// share one counter of the next text, then the latency phase as above. The
// first failure of any thread stops the others and is raised after the join.
PhaseResults measure_in_threads(const Corpus& texts, int sessions, const SingleEmbed& embed,
                                const BenchClock& clock);

// Median (element k / 2 of the sorted k samples) and 95th percentile; zeros
// for no samples.
void latency_statistics(std::vector<double> samples_ms, PhaseResults& out);

// Last path component, ignoring trailing slashes ("a/b/" gives "b").
std::string model_name_of(const char* path);

// One run after the argument checks (batch_size >= 1 for "onnx"): clears out,
// fills its name, backend and config, and the measured fields on success.
vorel_status_t benchmark_run(const char* model_path, const char* backend, vorel_corpus_type_t corpus,
                             const vorel_backend_config_t& config, vorel_benchmark_metrics_t& out,
                             const BenchClock& clock = steady_clock_ms);

// One run of the grid search with the given backend text and configuration.
using BenchmarkRun =
    std::function<vorel_status_t(const char* backend, const vorel_backend_config_t& config,
                                 vorel_benchmark_metrics_t& out)>;

// The grid search of vorel_benchmark_autotune over `run`; copies the fastest
// successful run into out, or returns VOREL_ERR_LLAMA with out untouched.
vorel_status_t benchmark_autotune(const char* backend, const BenchmarkRun& run, vorel_benchmark_metrics_t& out);

// Successful runs of the two fixed comparisons stored without gaps; returns
// their number.
int benchmark_compare(const char* onnx_model_path, const char* gguf_path, vorel_corpus_type_t corpus,
                      vorel_benchmark_metrics_t* results);

// cache_root(CacheRoot::kBenchmarkModels), fixed at the first call.
const std::string& benchmark_default_cache_dir();

}  // namespace vorel::detail
