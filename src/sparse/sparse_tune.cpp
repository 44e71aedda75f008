/*
 * Times sparse embedding under different pruning settings and reports the setting with the highest
 * throughput, in two searches. sparse_best_config opens one handle, from a catalogue code or a
 * directory and without downloading, then passes sparse_best_config_search a timer that embeds the
 * caller's texts under each of the 12 top_k and min_weight settings. sparse_autotune_search
 * instead takes a SparseTimer such as catalogue_sparse_timer, which creates a new handle for each
 * of 18 settings (storage included) and times several calls on the fixed corpus. Both searches
 * hand their grids to best_of with faster, so grid order settles ties. Handles made through the C
 * API are owned by SparsePtr.
 */
#include "sparse/sparse_tune.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "tune/autotune_files.h"
#include "tune/measure.h"

namespace vorel::detail {

namespace {

// Placeholder latency for an autotune result that nothing has measured; it is also the fallback
// given to median_sample.
constexpr double kUnmeasuredMs = 999999.0;
// Batch size of every best-config call, and the batch size reported in its result.
constexpr int kBestConfigBatch = 32;
// Thread count of every autotune handle, reported unchanged in each result.
constexpr int kAutotuneThreads = 4;
constexpr int kAutotuneBatch = 256;
// The autotune throughput at the line that computes it multiplies by 20, the corpus size, so the
// corpus and that factor must change together.
constexpr const char* kCorpusSentence =
    "Machine learning is a branch of artificial intelligence that enables systems to learn from data.";

// Releases handles created through the C API on every way out of a timer, including exceptions
// thrown while timing.
struct FreeSparse {
    void operator()(vorel_sparse_text_embedding* h) const noexcept { vorel_sparse_text_embedding_free(h); }
};
using SparsePtr = std::unique_ptr<vorel_sparse_text_embedding, FreeSparse>;

// One embed call; its result is released before returning.
vorel_status_t embed_once(vorel_sparse_text_embedding* handle, const char** texts, int count, int batch_size,
                          const vorel_sparse_options_t& prune) {
    // Zeroed, so the free below never sees stale pointers.
    vorel_sparse_embeddings_t result{};
    const vorel_status_t status = vorel_sparse_text_embedding_embed(handle, texts, count, batch_size, &prune, &result);
    vorel_sparse_embeddings_free(&result);
    return status;
}

// Default options of catalogue row `row` with the search's fixed settings.
vorel_sparse_options_t search_options(int row, int threads, int batch_size, int offline) {
    // Starting from the library defaults, every setting not assigned here (top_k, min_weight,
    // storage, max_length) keeps its default until a trial overrides it.
    vorel_sparse_options_t options = vorel_sparse_options_default();
    options.model = row;
    options.num_threads = threads;
    options.show_progress = 0;
    options.batch_size = batch_size;
    options.offline = offline;
    return options;
}

// Strict comparison: equal throughput never counts as faster.
bool faster(const vorel_sparse_tuning_result_t& candidate, const vorel_sparse_tuning_result_t& best) {
    return candidate.throughput > best.throughput;
}

}  // namespace

// Four top_k values times three min_weight values gives 12 trials, top_k outermost, so the order
// runs 16/0, 16/0.01, 16/0.05, 32/0, and so on; storage is always 0.
std::vector<SparseTrial> sparse_best_config_grid() {
    std::vector<SparseTrial> grid;
    for (const int top_k : {16, 32, 64, 128}) {
        for (const float min_weight : {0.0f, 0.01f, 0.05f}) grid.push_back({top_k, min_weight, 0});
    }
    return grid;
}

// Three top_k values, three min_weight values and two storage values give 18 trials, with storage
// changing fastest.
std::vector<SparseTrial> sparse_autotune_grid() {
    std::vector<SparseTrial> grid;
    for (const int top_k : {32, 64, 128}) {
        for (const float min_weight : {0.0f, 0.01f, 0.05f}) {
            for (const int storage : {0, 1}) grid.push_back({top_k, min_weight, storage});
        }
    }
    return grid;
}

std::vector<std::string> sparse_autotune_corpus() { return std::vector<std::string>(20, kCorpusSentence); }

int sparse_best_config_threads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 4u));
}

vorel_status_t sparse_best_config_search(const SparseCallTimer& timer, int count, int threads,
                                         vorel_sparse_tuning_result_t* out) {
    *out = {};
    const auto start = std::chrono::steady_clock::now();
    // Highest throughput; the first one wins ties, and nothing timed (or
    // nothing faster than 0) chooses nothing.
    const auto outcome = best_of(
        sparse_best_config_grid(), vorel_sparse_tuning_result_t{},
        [&](const SparseTrial& trial) -> std::optional<vorel_sparse_tuning_result_t> {
            const std::optional<double> elapsed = timer(trial);
            if (!elapsed) return std::nullopt;
            // Texts per second: 100 texts in 250 ms give 100 * 1000 / 250 = 400. A zero elapsed
            // time gives throughput 0.
            const double throughput = *elapsed > 0 ? count * 1000.0 / *elapsed : 0.0;
            return vorel_sparse_tuning_result_t{trial.top_k, trial.min_weight, 0, threads, kBestConfigBatch,
                                                throughput, 0.0, 0.0};
        },
        faster);
    // The total covers the warm-up and timed calls of all 12 settings, so latency_ms is the whole
    // search's time per text and not the best setting's. For example, 1200 ms over 40 texts gives
    // 30.
    const double total = milliseconds_since(start);
    if (!outcome.chosen) return VOREL_ERR_ONNX_RUNTIME;
    *out = outcome.best;
    out->latency_ms = total / count;
    return VOREL_OK;
}

vorel_sparse_tuning_result_t sparse_autotune_search(const SparseTimer& timer, vorel_autotune_mode_t mode) {
    const std::vector<SparseTrial> grid = sparse_autotune_grid();
    tune_log("sparse_autotune: testing %d configurations (mode=%s)...\n", static_cast<int>(grid.size()),
             search_mode_word(mode));
    // Number of timed calls per setting, chosen by the mode.
    const int calls = timed_calls_for_mode(mode);
    vorel_sparse_tuning_result_t start{};
    // When no trial wins, the reported result keeps this placeholder latency and a throughput of
    // 0.
    start.latency_ms = kUnmeasuredMs;
    const vorel_sparse_tuning_result_t best =
        best_of(grid, start,
                [&](const SparseTrial& trial) -> std::optional<vorel_sparse_tuning_result_t> {
                    std::optional<std::vector<double>> times = timer(trial, calls);
                    if (!times) return std::nullopt;  // no handle: throughput 0 never wins
                    const double median = median_sample(*times, kUnmeasuredMs);
                    // Each call embeds the 20 corpus texts, so a 50 ms median gives 1000 / 50 * 20
                    // = 400 texts per second.
                    const double throughput = median > 0 ? 1000.0 / median * 20 : 0.0;
                    return vorel_sparse_tuning_result_t{trial.top_k,    trial.min_weight, trial.storage, kAutotuneThreads,
                                                        kAutotuneBatch, throughput,       median,        0.0};
                },
                faster)
            .best;
    tune_log("sparse_autotune: best config: top_k=%d min_weight=%.2f storage=%d (%.1f docs/s)\n", best.top_k,
             best.min_weight, best.storage, best.throughput);
    return best;
}

SparseTimer catalogue_sparse_timer(int row) {
    return [row](const SparseTrial& trial, int calls) -> std::optional<std::vector<double>> {
        // Each trial gets a new handle with its own pruning and storage. The same options also go
        // to each embed call as its pruning options.
        vorel_sparse_options_t options = search_options(row, kAutotuneThreads, kAutotuneBatch, 0);  // downloads allowed
        options.top_k = trial.top_k;
        options.min_weight = trial.min_weight;
        options.storage = trial.storage;
        vorel_sparse_text_embedding* raw = nullptr;
        // A setting whose handle cannot be created returns nullopt, and the search passes over it.
        if (vorel_sparse_text_embedding_create(&options, &raw) != VOREL_OK) return std::nullopt;
        const SparsePtr handle(raw);

        // The text pointers refer into the corpus, which lives until every timed call in this
        // lambda has returned.
        const std::vector<std::string> corpus = sparse_autotune_corpus();
        std::vector<const char*> texts;
        for (const std::string& text : corpus) texts.push_back(text.c_str());
        const int count = static_cast<int>(texts.size());
        vorel_sparse_embeddings_t result{};
        // Every call is timed, whatever its status; the result is released outside the time.
        return time_calls(
            2, calls, FailedCalls::kTimed,
            [&] {
                return vorel_sparse_text_embedding_embed(handle.get(), texts.data(), count, kAutotuneBatch, &options,
                                                         &result) == VOREL_OK;
            },
            [&] { vorel_sparse_embeddings_free(&result); });
    };
}

vorel_status_t sparse_best_config(const char* model, const char** texts, int count, vorel_sparse_tuning_result_t* out) {
    *out = {};
    std::error_code ec;
    // The error_code overload does not throw: a missing or unreadable path gives false and is
    // looked up as a catalogue code instead.
    const bool directory = std::filesystem::is_directory(model, ec);
    // For a directory, row 0 only fills the options' model field, since the handle is created from
    // the path. An unknown code yields a negative row and returns before any handle exists.
    const int row = directory ? 0 : vorel_find_sparse_model_by_code(model);
    if (row < 0) return VOREL_ERR_MODEL_NOT_FOUND;

    const int threads = sparse_best_config_threads();
    const vorel_sparse_options_t options = search_options(row, threads, kBestConfigBatch, 1);  // never downloads
    vorel_sparse_text_embedding* raw = nullptr;
    const vorel_status_t created = directory ? vorel_sparse_text_embedding_create_from_path(model, &options, &raw)
                                             : vorel_sparse_text_embedding_create(&options, &raw);
    if (created != VOREL_OK) return created;
    const SparsePtr handle(raw);

    const auto time_setting = [&](const SparseTrial& trial) -> std::optional<double> {
        vorel_sparse_options_t prune = options;
        prune.top_k = trial.top_k;
        prune.min_weight = trial.min_weight;
        // An untimed warm-up call with the same settings; if it fails, the setting is not timed.
        if (embed_once(handle.get(), texts, count, kBestConfigBatch, prune) != VOREL_OK) return std::nullopt;
        vorel_sparse_embeddings_t result{};
        const auto start = std::chrono::steady_clock::now();
        const vorel_status_t status =
            vorel_sparse_text_embedding_embed(handle.get(), texts, count, kBestConfigBatch, &prune, &result);
        const double elapsed = milliseconds_since(start);
        // A call that succeeds but returns no vectors is not counted as timed.
        const bool timed = status == VOREL_OK && result.count >= 1;
        vorel_sparse_embeddings_free(&result);
        if (!timed) return std::nullopt;
        return elapsed;
    };
    return sparse_best_config_search(time_setting, count, threads, out);
}

}  // namespace vorel::detail
