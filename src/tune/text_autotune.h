// Text autotune: measures (workers, threads, batch size) configurations of a
// catalogue text model, keeps the best and stores it in a small result file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vorel.h"

namespace vorel::detail {

struct TextTuneConfig {
    int workers;
    int threads;
    int batch_size;
    bool operator==(const TextTuneConfig& o) const {
        return workers == o.workers && threads == o.threads && batch_size == o.batch_size;
    }
};

// The generated corpus: 16 documents in fast mode, 64 otherwise.
std::vector<std::string> synthetic_text_corpus(vorel_autotune_mode_t mode);

// Candidates in measuring order, repeats included. The custom search caps the
// non-fast worker counts at 8 and never returns an empty list.
std::vector<TextTuneConfig> text_tune_candidates(vorel_autotune_mode_t mode, int logical_cores, bool custom);

// Consecutive slices (first index, length) of n texts over `workers` workers;
// the last slice takes the remainder.
std::vector<std::pair<std::size_t, std::size_t>> worker_slices(std::size_t n, int workers);

// Throughput, less a memory penalty above 5 workers and a latency penalty
// above 20 ms per document.
double text_config_score(double throughput, double latency_ms, int workers);

// The 8-line result file text.
std::string format_tuning_result(const vorel_tuning_result_t& result);

// Reads a result file. False when it cannot be opened or a known key holds a
// value that is no number; keys it lacks keep the defaults (1, 1, 64, 0, 0, 0).
bool read_tuning_result(const std::string& path, vorel_tuning_result_t& out);

// Writes the file through a fresh file beside it and a rename; false (old file
// untouched) when that fails.
bool write_tuning_result(const std::string& path, const vorel_tuning_result_t& result);

// Measures one configuration: documents per second (0 when the handles cannot
// be created or no texts are given) and milliseconds per document.
double benchmark_text_config(const std::vector<std::string>& texts, vorel_text_model_t model, int workers,
                             int threads, int batch_size, double& latency_out);

// The measuring step, replaceable in tests.
using TextConfigMeasure = std::function<double(const std::vector<std::string>& texts, vorel_text_model_t model,
                                               int workers, int threads, int batch_size, double& latency_out)>;

// The standard search: returns a stored result when there is one, else
// measures (texts empty: the synthetic corpus) and stores the winner.
vorel_status_t autotune_text_impl(vorel_text_model_t model, const std::vector<std::string>& texts,
                                  vorel_autotune_mode_t mode, vorel_tuning_result_t* out,
                                  const TextConfigMeasure& measure = benchmark_text_config);

// The search on the caller's texts: always measures, never chooses a failed
// configuration, stores the winner.
vorel_status_t autotune_text_custom_impl(vorel_text_model_t model, const std::vector<std::string>& texts,
                                         vorel_autotune_mode_t mode, vorel_tuning_result_t* out,
                                         const TextConfigMeasure& measure = benchmark_text_config);

}  // namespace vorel::detail
