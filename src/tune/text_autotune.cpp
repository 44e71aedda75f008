/*
 * Picks worker, thread and batch settings for a text embedding model by measuring a grid of
 * configurations, and keeps the winner in a result file per machine and model. autotune_text_impl
 * returns a stored result when one can be read. Otherwise it measures each candidate on the given
 * texts or a synthetic corpus, scores the throughput with memory and latency penalties, and stores
 * the best when anything was measured. autotune_text_custom_impl always measures the caller's
 * texts, leaves out failed configurations, and returns an error when none succeeded.
 * benchmark_text_config is the default measurement: one handle per worker, three untimed rounds,
 * then three timed parallel rounds.
 */
#include "tune/text_autotune.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>

#include "catalogue/catalogue.h"
#include "tune/autotune_files.h"
#include "tune/measure.h"
#include "tune/result_store.h"

namespace vorel::detail {

namespace {

// A starting score so low that the first measured candidate replaces the starting record, unless
// its own score is below -1e18.
constexpr double kNoScore = -1e18;

constexpr const char* kCorpusWords[] = {
    "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "machine", "learning", "algorithms",
    "process", "data", "efficiently", "natural", "language", "processing", "enables", "understanding",
    "semantic", "embeddings", "represent", "meaningful", "vector", "representations", "transformer", "models",
    "utilize", "attention", "mechanisms", "deep", "neural", "networks", "learn", "patterns", "from", "training",
    "optimization", "techniques", "improve", "convergence", "accuracy", "inference", "latency", "throughput",
    "benchmark", "performance", "production", "deployment", "scalable", "reliable", "systems"};
constexpr std::size_t kCorpusWordCount = sizeof kCorpusWords / sizeof kCorpusWords[0];
static_assert(kCorpusWordCount == 52, "the corpus is defined over 52 words");
// Word counts per document, cycled by document index: out of every ten documents, four have 16
// words, four have 64 and two have 128.
constexpr int kCorpusLengths[] = {16, 16, 16, 16, 64, 64, 64, 64, 128, 128};

// Also the base for reading a file, so a field missing from the file keeps workers 1, threads 1,
// batch 64 or a zero measurement.
vorel_tuning_result_t default_result() {
    vorel_tuning_result_t r{};
    r.workers = 1;
    r.threads = 1;
    r.batch_size = 64;
    return r;
}

// The key order here is the order of lines in the file. The offsets tie each key to its field of
// vorel_tuning_result_t.
constexpr ResultField kResultFields[] = {
    {"workers", offsetof(vorel_tuning_result_t, workers), true},
    {"threads", offsetof(vorel_tuning_result_t, threads), true},
    {"batch_size", offsetof(vorel_tuning_result_t, batch_size), true},
    {"throughput_docs_sec", offsetof(vorel_tuning_result_t, throughput_docs_sec), false},
    {"latency_ms", offsetof(vorel_tuning_result_t, latency_ms), false},
    {"memory_mb", offsetof(vorel_tuning_result_t, memory_mb), false},
};
constexpr ResultLayout<vorel_tuning_result_t> kResultLayout{kResultFields, std::size(kResultFields)};

// A measured configuration with its score.
struct ScoredResult {
    vorel_tuning_result_t result;
    double score;
};

// Strictly greater, so an equal score keeps the earlier candidate.
bool higher_score(const ScoredResult& candidate, const ScoredResult& best) { return candidate.score > best.score; }

struct TextEmbeddingFree {
    void operator()(vorel_text_embedding* h) const noexcept { vorel_text_embedding_free(h); }
};
using TextHandle = std::unique_ptr<vorel_text_embedding, TextEmbeddingFree>;

void embed_and_discard(vorel_text_embedding* handle, const char** texts, std::size_t count) noexcept {
    // The status of the embed call is ignored. The result is zero-initialised before the call and
    // freed after it in every case.
    vorel_embeddings_t result{};
    (void)vorel_text_embedding_embed(handle, texts, static_cast<int>(count), 0, &result);
    vorel_embeddings_free(&result);
}

// Runs one timed round: one thread per worker. False when a thread could not
// be started (those already running are joined first).
bool run_parallel_round(const std::vector<TextHandle>& handles, const char** texts,
                        const std::vector<std::pair<std::size_t, std::size_t>>& slices) {
    // embed_and_discard is noexcept, so the only failure caught here is a thread that could not
    // start. run_on_threads raises it after joining the others.
    try {
        run_on_threads(static_cast<int>(handles.size()), [&](int k) {
            const auto slice = slices[static_cast<std::size_t>(k)];
            embed_and_discard(handles[static_cast<std::size_t>(k)].get(), texts + slice.first, slice.second);
        });
        return true;
    } catch (...) {
        return false;
    }
}

// Path of the model's result file; empty when the result directory cannot be
// created (then nothing is read or stored and the search still runs).
std::string result_path_or_empty(const char* model_code) {
    try {
        return get_cache_path(model_code, "");
    } catch (const std::filesystem::filesystem_error&) {
        return "";
    }
}

double measure_safely(const TextConfigMeasure& measure, const std::vector<std::string>& texts,
                      vorel_text_model_t model, const TextTuneConfig& c, double& latency) noexcept {
    try {
        // Any exception from the measuring function becomes throughput 0 and latency 0, the same
        // as a failed measurement.
        return measure(texts, model, c.workers, c.threads, c.batch_size, latency);
    } catch (...) {
        latency = 0;
        return 0;
    }
}

vorel_tuning_result_t result_of(const TextTuneConfig& c, double throughput, double latency) {
    vorel_tuning_result_t r{};
    r.workers = c.workers;
    r.threads = c.threads;
    r.batch_size = c.batch_size;
    r.throughput_docs_sec = throughput;
    r.latency_ms = latency;
    // A fixed estimate of 100 per worker, not a measured value.
    r.memory_mb = 100.0 * c.workers;
    return r;
}

}  // namespace

std::vector<std::string> synthetic_text_corpus(vorel_autotune_mode_t mode) {
    const int count = mode == VOREL_AUTOTUNE_FAST ? 16 : 64;
    std::vector<std::string> corpus;
    corpus.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int length = kCorpusLengths[i % 10];
        std::string doc;
        for (int j = 0; j < length; ++j) {
            if (j > 0) doc += ' ';
            // Word j of document i is word (7i + j) mod 52. For example, document 1 has 16 words,
            // starting at "dog", "machine", "learning".
            doc += kCorpusWords[static_cast<std::size_t>(7 * i + j) % kCorpusWordCount];
        }
        corpus.push_back(std::move(doc));
    }
    return corpus;
}

std::vector<TextTuneConfig> text_tune_candidates(vorel_autotune_mode_t mode, int logical_cores, bool custom) {
    const int cores = std::max(1, logical_cores);
    std::vector<TextTuneConfig> list;
    if (mode == VOREL_AUTOTUNE_FAST) {
        // Example: with 2 cores this yields workers 1, 2 and 2, so the same configuration appears
        // twice.
        for (int w : {1, std::min(4, cores), std::min(8, cores)})
            if (w <= cores) list.push_back({w, 1, 32});
    } else {
        std::vector<int> worker_counts = {1, 2, 4, 8};
        if (!custom) worker_counts.push_back(16);
        for (int w : worker_counts) {
            if (w > cores) continue;
            for (int t : {1, 2, 4}) {
                // One thread per worker is always allowed; more threads must fit in the cores.
                // Example: 4 cores in full mode give the pairs (1,1), (1,2), (1,4), (2,1), (2,2)
                // and (4,1), times five batch sizes, which makes 30 candidates.
                if (t > 1 && t * w > cores) continue;
                for (int b : {16, 32, 64, 128, 256}) list.push_back({w, t, b});
            }
        }
    }
    if (custom && list.empty()) list.push_back({1, 1, 32});
    return list;
}

std::vector<std::pair<std::size_t, std::size_t>> worker_slices(std::size_t n, int workers) {
    const std::size_t w = static_cast<std::size_t>(std::max(1, workers));
    const std::size_t base = n / w;
    std::vector<std::pair<std::size_t, std::size_t>> slices;
    slices.reserve(w);
    for (std::size_t k = 0; k + 1 < w; ++k) slices.emplace_back(k * base, base);
    // The last slice takes the remainder. Example: 10 texts over 3 workers give (0,3), (3,3),
    // (6,4). With 2 texts over 4 workers, three slices are empty and the last is (0,2).
    slices.emplace_back((w - 1) * base, n - (w - 1) * base);
    return slices;
}

double text_config_score(double throughput, double latency_ms, int workers) {
    const double memory = 100.0 * workers;
    double score = throughput;
    // Example: throughput 500, latency 30 ms and 8 workers score 500 - 3 - 2 = 495. Up to 5
    // workers there is no memory penalty.
    if (workers > 5) score -= (memory - 500.0) * 0.01;
    if (latency_ms > 20.0) score -= (latency_ms - 20.0) * 0.2;
    return score;
}

std::string format_tuning_result(const vorel_tuning_result_t& r) { return format_result(r, kResultLayout); }

bool read_tuning_result(const std::string& path, vorel_tuning_result_t& out) {
    std::string text;
    if (!read_result_file(path, text)) return false;
    // Parses into a copy, so a failed parse leaves out unchanged.
    vorel_tuning_result_t r = default_result();
    if (!read_result_lines(text, r, kResultLayout)) return false;
    out = r;
    return true;
}

bool write_tuning_result(const std::string& path, const vorel_tuning_result_t& result) {
    return replace_file_atomically(path, format_tuning_result(result));
}

double benchmark_text_config(const std::vector<std::string>& texts, vorel_text_model_t model, int workers,
                             int threads, int batch_size, double& latency_out) {
    if (texts.empty() || workers < 1) return 0;

    vorel_text_options_t options = vorel_text_options_default();
    options.model = model;
    options.num_threads = threads;
    options.batch_size = batch_size;
    options.show_progress = 0;
    options.offline = 1;  // measuring never downloads

    std::vector<TextHandle> handles;
    handles.reserve(static_cast<std::size_t>(workers));
    for (int k = 0; k < workers; ++k) {
        vorel_text_embedding* h = nullptr;
        // All handles are created before anything is timed. A failed create returns 0, and the
        // handles already made are freed with the vector.
        if (vorel_text_embedding_create(&options, &h) != VOREL_OK) return 0;
        handles.emplace_back(h);
    }

    std::vector<const char*> pointers;
    pointers.reserve(texts.size());
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    const auto slices = worker_slices(texts.size(), workers);

    // Three warm-up rounds run one worker after another, so each handle has run before timing
    // starts.
    for (int round = 0; round < 3; ++round)
        for (std::size_t k = 0; k < handles.size(); ++k)
            embed_and_discard(handles[k].get(), pointers.data() + slices[k].first, slices[k].second);

    const auto start = std::chrono::steady_clock::now();
    // Each timed round runs all workers in parallel; the time includes starting and joining the
    // threads.
    for (int round = 0; round < 3; ++round)
        if (!run_parallel_round(handles, pointers.data(), slices)) return 0;
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;

    const double documents = 3.0 * static_cast<double>(texts.size());
    const double ms = std::max(elapsed.count(), 1e-6);
    // Latency is wall time divided by documents, not the time of one call. Example: 64 texts over
    // 3 rounds in 960 ms give 5 ms and 200 documents per second.
    latency_out = ms / documents;
    return documents * 1000.0 / ms;
}

vorel_status_t autotune_text_impl(vorel_text_model_t model, const std::vector<std::string>& texts,
                                  vorel_autotune_mode_t mode, vorel_tuning_result_t* out,
                                  const TextConfigMeasure& measure) {
    const vorel_model_info_t* row = catalogue_row(VOREL_MODEL_KIND_TEXT, model);
    if (row == nullptr) return VOREL_ERR_MODEL_NOT_FOUND;

    const std::string path = result_path_or_empty(row->model_code);
    vorel_tuning_result_t stored{};
    // A stored file that can be read ends the call at once; the mode and texts of this call are
    // then not used.
    if (!path.empty() && read_tuning_result(path, stored)) {
        tune_log("autotune: cache hit for %s\n", row->model_code);
        if (out != nullptr) *out = stored;
        return VOREL_OK;
    }
    tune_log("autotune: cache miss for %s, running benchmark...\n", row->model_code);

    // The caller's texts are measured when given, otherwise the synthetic corpus for the mode.
    const std::vector<std::string> corpus = texts.empty() ? synthetic_text_corpus(mode) : texts;
    bool measured_any = false;
    // A failed measurement scores its throughput of 0 like any other.
    const vorel_tuning_result_t best =
        best_of(text_tune_candidates(mode, cpu_logical_cores(), false), ScoredResult{default_result(), kNoScore},
                [&](const TextTuneConfig& c) {
                    double latency = 0;
                    const double throughput = measure_safely(measure, corpus, model, c, latency);
                    // Records whether any configuration gave a positive throughput; this decides
                    // whether the result is stored.
                    measured_any = measured_any || throughput > 0;
                    tune_log("  autotune: workers=%d threads=%d batch=%d -> %.1f docs/s\n", c.workers, c.threads,
                             c.batch_size, throughput);
                    return std::optional<ScoredResult>(
                        {result_of(c, throughput, latency), text_config_score(throughput, latency, c.workers)});
                },
                higher_score)
            .best.result;
    // When every measurement failed, all scores are 0 or lower, so the first candidate wins with
    // zero throughput. It is returned but not stored.
    if (out != nullptr) *out = best;
    // A search that measured nothing (model files not in the cache) is not
    // stored: it would answer every later call without measuring again.
    if (measured_any && !path.empty()) (void)write_tuning_result(path, best);
    return VOREL_OK;
}

vorel_status_t autotune_text_custom_impl(vorel_text_model_t model, const std::vector<std::string>& texts,
                                         vorel_autotune_mode_t mode, vorel_tuning_result_t* out,
                                         const TextConfigMeasure& measure) {
    const vorel_model_info_t* row = catalogue_row(VOREL_MODEL_KIND_TEXT, model);
    if (row == nullptr) return VOREL_ERR_MODEL_NOT_FOUND;
    // Empty texts are refused, and out is zeroed so the caller reads no earlier values.
    if (texts.empty()) {
        if (out != nullptr) *out = vorel_tuning_result_t{};
        return VOREL_ERR_INVALID_ARGUMENT;
    }

    // A failed measurement is reported and never chosen.
    const auto outcome = best_of(
        text_tune_candidates(mode, cpu_logical_cores(), true), ScoredResult{vorel_tuning_result_t{}, kNoScore},
        [&](const TextTuneConfig& c) -> std::optional<ScoredResult> {
            double latency = 0;
            const double throughput = measure_safely(measure, texts, model, c, latency);
            if (!(throughput > 0)) {
                tune_log("  autotune(custom): workers=%d threads=%d batch=%d -> FAILED\n", c.workers, c.threads,
                         c.batch_size);
                return std::nullopt;
            }
            tune_log("  autotune(custom): workers=%d threads=%d batch=%d -> %.1f docs/s\n", c.workers, c.threads,
                     c.batch_size, throughput);
            return ScoredResult{result_of(c, throughput, latency), text_config_score(throughput, latency, c.workers)};
        },
        higher_score);
    // chosen stays false when every configuration failed, because each failure gives nullopt.
    if (!outcome.chosen) {
        if (out != nullptr) *out = vorel_tuning_result_t{};
        return VOREL_ERR_ONNX_RUNTIME;
    }
    if (out != nullptr) *out = outcome.best.result;
    // The custom result goes to the same file the default search reads, so a later call of
    // autotune_text_impl returns it as a stored result.
    if (row->model_code[0] != '\0') {
        const std::string path = result_path_or_empty(row->model_code);
        if (!path.empty()) (void)write_tuning_result(path, outcome.best.result);
    }
    return VOREL_OK;
}

}  // namespace vorel::detail
