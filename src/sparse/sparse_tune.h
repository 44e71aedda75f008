// Sparse configuration search: times sparse embedding under pruning settings
// and reports the fastest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorel.h"

namespace vorel::detail {

struct SparseTrial {
    int top_k;
    float min_weight;
    int storage;
};

// 12 settings of the search on the caller's texts (storage 0) and 18 of the
// search on the built-in corpus, in measuring order.
std::vector<SparseTrial> sparse_best_config_grid();
std::vector<SparseTrial> sparse_autotune_grid();

// 20 copies of one 96-character sentence.
std::vector<std::string> sparse_autotune_corpus();

// Milliseconds of the timed embed call of one setting after a warm-up call;
// nullopt when either call fails or the timed one returns no vector.
using SparseCallTimer = std::function<std::optional<double>(const SparseTrial&)>;

// Times of `calls` embed calls of one setting after two warm-up calls;
// nullopt when its handle cannot be created.
using SparseTimer = std::function<std::optional<std::vector<double>>(const SparseTrial&, int calls)>;

// Hardware threads, at most 4; 1 when the platform reports none.
int sparse_best_config_threads();

// The choice of vorel_sparse_best_config over the timed settings: highest
// throughput (count x 1000 / ms), first one on ties. VOREL_ERR_ONNX_RUNTIME
// (out zeroed) when nothing was timed.
vorel_status_t sparse_best_config_search(const SparseCallTimer& timer, int count, int threads,
                                         vorel_sparse_tuning_result_t* out);

// The search of vorel_sparse_autotune with its two progress lines.
vorel_sparse_tuning_result_t sparse_autotune_search(const SparseTimer& timer, vorel_autotune_mode_t mode);

// Catalogue row `row` created per setting with 4 threads and batch size 256.
SparseTimer catalogue_sparse_timer(int row);

vorel_status_t sparse_best_config(const char* model, const char** texts, int count, vorel_sparse_tuning_result_t* out);

}  // namespace vorel::detail
