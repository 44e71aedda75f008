/*
 * Tunes a catalogue reranker's thread count, batch size and token limit by timing rerank calls
 * over a grid of candidate settings and keeping the one with the best objective score. Each entry
 * point builds a RerankerTuneEnv, which holds the logical core count and a timer. A search then
 * takes its grid from reranker_grid, times every trial through that timer (each trial creates and
 * frees its own reranker), turns the times into P50, P95 and throughput with
 * summarise_reranker_times, and compares candidates by score. The plain autotune search reads a
 * stored result for the model before it measures anything and writes its winner afterwards, using
 * the text form set by kResultLayout. The constrained and auto-config searches fall back to the
 * plain autotune search when no trial meets their latency budget.
 */
#include "rerank/reranker_tune.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <utility>

#include "catalogue/catalogue.h"
#include "tune/autotune_files.h"
#include "tune/measure.h"
#include "tune/result_store.h"

namespace vorel::detail {

namespace {

// Latency given to a trial that was never measured. Searches test best.latency_ms < kUnmeasuredMs
// to tell whether any trial was measured at all, and the throughput objective gives this value
// when throughput is zero.
constexpr double kUnmeasuredMs = 999999.0;

// The index in reranker_benchmark_documents is taken modulo 30, so this count must stay equal to
// the array's size.
const char* const kBenchmarkWords[30] = {
    "the",       "quick",       "brown",       "fox",        "jumps",    "over",      "lazy",   "dog",
    "machine",   "learning",    "data",        "model",      "system",   "algorithm", "search", "query",
    "document",  "text",        "information", "result",     "process",  "analysis",  "method", "approach",
    "technique", "application", "performance", "evaluation", "research", "study"};

// No catalogue reranker reads more than 8192 tokens, so longer benchmark
// documents would only cost memory (a caller's token limit can be anything).
constexpr int kMaxBenchmarkWords = 8192 * 3 / 4;

// Frees a handle from vorel_reranker_create through the public free function when the owning
// pointer leaves scope, including when a timed call throws.
struct FreeReranker {
    void operator()(vorel_reranker* r) const noexcept { vorel_reranker_free(r); }
};
using RerankerPtr = std::unique_ptr<vorel_reranker, FreeReranker>;

// Creates catalogue row `row` with a trial's settings; null when that fails.
RerankerPtr create_trial_reranker(int row, const RerankerTrial& trial) {
    // Starts from the library defaults, so any option not set here keeps its default value.
    // Progress output is off so that creating trial handles prints nothing.
    vorel_reranker_options_t options = vorel_reranker_options_default();
    options.show_progress = 0;
    options.max_length = trial.max_tokens;
    options.num_threads = trial.threads;
    options.batch_size = trial.batch_size;
    options.model = row;
    vorel_reranker* handle = nullptr;
    // Any status other than VOREL_OK becomes a null pointer, which both timers report as nullopt,
    // meaning an unmeasured trial.
    if (vorel_reranker_create(&options, &handle) != VOREL_OK) return nullptr;
    return RerankerPtr(handle);
}

// The pointers borrow the strings' buffers. They stay valid only while `texts` lives and is not
// modified.
std::vector<const char*> pointers_of(const std::vector<std::string>& texts) {
    std::vector<const char*> pointers;
    pointers.reserve(texts.size());
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    return pointers;
}

// Runs one rerank call and releases its results; returns its status.
vorel_status_t rerank_once(vorel_reranker* reranker, const std::string& query, std::vector<const char*>& documents,
                           int batch_size) {
    vorel_rerank_results_t results{};
    // The results are freed whatever the status. Because this happens inside the timed lambda, the
    // release counts in the benchmark timings.
    const vorel_status_t status = vorel_reranker_rerank(reranker, query.c_str(), documents.data(),
                                                        static_cast<int>(documents.size()), batch_size, &results);
    vorel_rerank_results_free(&results);
    return status;
}

void print_best(const char* prefix, const vorel_reranker_tuning_result_t& best) {
    tune_log("%s: best config: threads=%d batch=%d tokens=%d (P50=%.1fms, P95=%.1fms)\n", prefix,
                 best.threads, best.batch_size, best.max_tokens, best.latency_ms, best.p95_latency_ms);
}

// A candidate beats the best only with a strictly lower score.
auto lower_score(vorel_objective_t objective) {
    // A tie does not replace the current best, so of two trials with equal scores the one already
    // held stays.
    return [objective](const vorel_reranker_tuning_result_t& candidate, const vorel_reranker_tuning_result_t& best) {
        return reranker_objective_score(objective, candidate) < reranker_objective_score(objective, best);
    };
}

// Measures one configuration of the benchmark documents.
auto measured_by(const RerankerTimer& timer, int warmups, int calls, int documents) {
    // The timer is captured by reference, so the returned callable must not outlive the env whose
    // timer it uses. Each search uses it only within its own call.
    return [&timer, warmups, calls, documents](const RerankerTrial& trial) {
        // Never returns an empty optional. A failed timing becomes the unmeasured result through
        // summarise_reranker_times, so it still takes part in comparisons, with a latency of
        // 999999 ms.
        return std::optional<vorel_reranker_tuning_result_t>(
            summarise_reranker_times(trial, timer(trial, warmups, calls), documents));
    };
}

// Prints the "exception" line of an entry point for the failure in flight.
vorel_status_t report_search_failure(const char* prefix) noexcept {
    try {
        // Rethrows the exception in flight to learn its type, so this must only be called from
        // inside a catch handler, as every caller does. The returned status is
        // VOREL_ERR_ONNX_RUNTIME whatever was thrown.
        throw;
    } catch (const std::exception& e) {
        tune_log("%s: exception: %s\n", prefix, e.what());
    } catch (...) {
        tune_log("%s: exception: %s\n", prefix, "unknown error");
    }
    return VOREL_ERR_ONNX_RUNTIME;
}

// Maps each stored name to its field offset. The third value is true for the three settings and
// false for the four measurements.
constexpr ResultField kResultFields[] = {
    {"threads", offsetof(vorel_reranker_tuning_result_t, threads), true},
    {"batch_size", offsetof(vorel_reranker_tuning_result_t, batch_size), true},
    {"max_tokens", offsetof(vorel_reranker_tuning_result_t, max_tokens), true},
    {"throughput_docs_sec", offsetof(vorel_reranker_tuning_result_t, throughput_docs_sec), false},
    {"latency_ms", offsetof(vorel_reranker_tuning_result_t, latency_ms), false},
    {"p95_latency_ms", offsetof(vorel_reranker_tuning_result_t, p95_latency_ms), false},
    {"memory_mb", offsetof(vorel_reranker_tuning_result_t, memory_mb), false},
};
constexpr ResultLayout<vorel_reranker_tuning_result_t> kResultLayout{kResultFields, std::size(kResultFields)};

}  // namespace

// Threads above logical_cores are dropped, and so are token limits below min_tokens; when no token
// limit remains, min_tokens alone is used. Example: the full mode with 8 cores and min_tokens 100
// keeps threads {1,2,4,8}, batches {4,8,16} and tokens {128,256}, which gives 24 trials. The fast
// mode with 2 cores and min_tokens 300 gives threads {1}, batches {4,16} and tokens {300}, which
// gives 2 trials.
std::vector<RerankerTrial> reranker_grid(vorel_autotune_mode_t mode, int logical_cores, int min_tokens) {
    const bool quick = mode == VOREL_AUTOTUNE_FAST;
    const std::vector<int> threads = quick ? std::vector<int>{1, 4, 8} : std::vector<int>{1, 2, 4, 8};
    const std::vector<int> batches = quick ? std::vector<int>{4, 16} : std::vector<int>{4, 8, 16};
    const std::vector<int> all_tokens = quick ? std::vector<int>{64, 256} : std::vector<int>{32, 64, 128, 256};
    std::vector<int> tokens;
    for (const int m : all_tokens) {
        if (m >= min_tokens) tokens.push_back(m);
    }
    if (tokens.empty()) tokens.push_back(min_tokens);

    std::vector<RerankerTrial> grid;
    for (const int t : threads) {
        // A core count below 1 drops every thread count, which leaves the grid empty.
        if (t > logical_cores) continue;
        for (const int b : batches) {
            for (const int m : tokens) grid.push_back({t, b, m});
        }
    }
    return grid;
}

std::vector<std::string> reranker_benchmark_documents(int max_tokens) {
    // Three quarters of the token limit, at least 1 and at most 6144 words. Example: a limit of
    // 256 gives 192 words, and a limit of 1 gives 0.75, which floors to 0 and is raised to 1.
    const int words = std::min(kMaxBenchmarkWords, std::max(1, static_cast<int>(max_tokens * 0.75)));
    std::vector<std::string> documents;
    documents.reserve(kRerankerBenchmarkDocuments);
    for (int k = 0; k < kRerankerBenchmarkDocuments; ++k) {
        std::string document;
        for (int j = 0; j < words; ++j) {
            // 64-bit and floored: token limits near INT_MAX or below 0 are the caller's.
            const int64_t position = static_cast<int64_t>(max_tokens) + k + j;
            // The start word shifts with the token limit and the document number, so documents
            // differ from one another. Adding 30 before the second modulo keeps a negative
            // position in range: a position of -5 gives -5 % 30 = -5, then 25 % 30 = 25.
            const int64_t index = ((position % 30) + 30) % 30;
            if (j > 0) document += ' ';
            document += kBenchmarkWords[index];
        }
        documents.push_back(std::move(document));
    }
    return documents;
}

int find_reranker_row(const char* model) {
    return find_model_by_name_or_code(VOREL_MODEL_KIND_RERANKER, model);
}

RerankerTimer benchmark_reranker_timer(int row) {
    // Model creation happens outside time_calls, so loading is not timed, but every trial pays for
    // it once.
    return [row](const RerankerTrial& trial, int warmups, int calls) -> std::optional<std::vector<double>> {
        RerankerPtr reranker = create_trial_reranker(row, trial);
        if (!reranker) return std::nullopt;
        const std::vector<std::string> texts = reranker_benchmark_documents(trial.max_tokens);
        std::vector<const char*> documents = pointers_of(texts);
        const std::string query = kRerankerBenchmarkQuery;
        // Timed up to the release of the results, whatever the call's status.
        return time_calls(warmups, calls, FailedCalls::kTimed, [&] {
            return rerank_once(reranker.get(), query, documents, trial.batch_size) == VOREL_OK;
        });
    };
}

RerankerTimer custom_reranker_timer(int row, std::string query, std::vector<std::string> documents) {
    return [row, query = std::move(query), texts = std::move(documents)](
               const RerankerTrial& trial, int warmups, int calls) -> std::optional<std::vector<double>> {
        // A model name missing from the catalogue leaves every trial unmeasured, so the custom
        // search ends with VOREL_ERR_ONNX_RUNTIME.
        if (row < 0) return std::nullopt;
        RerankerPtr reranker = create_trial_reranker(row, trial);
        if (!reranker) return std::nullopt;
        std::vector<const char*> documents = pointers_of(texts);
        // Timed without the release of the results; failed calls are left out.
        vorel_rerank_results_t results{};
        return time_calls(
            warmups, calls, FailedCalls::kLeftOut,
            [&] {
                return vorel_reranker_rerank(reranker.get(), query.c_str(), documents.data(),
                                             static_cast<int>(documents.size()), trial.batch_size,
                                             &results) == VOREL_OK;
            },
            [&] { vorel_rerank_results_free(&results); });
    };
}

vorel_reranker_tuning_result_t unmeasured_reranker_result(const RerankerTrial& trial) {
    vorel_reranker_tuning_result_t r{};
    r.threads = trial.threads;
    r.batch_size = trial.batch_size;
    r.max_tokens = trial.max_tokens;
    r.latency_ms = kUnmeasuredMs;
    return r;
}

vorel_reranker_tuning_result_t summarise_reranker_times(const RerankerTrial& trial,
                                                        std::optional<std::vector<double>> times, int documents) {
    vorel_reranker_tuning_result_t r = unmeasured_reranker_result(trial);
    // A failed trial (nullopt) or an empty list of times keeps the unmeasured result.
    if (!times || times->empty()) return r;
    sort_samples(*times);
    const std::size_t n = times->size();
    // Example: 10 samples give index 9 (9.5 floored), 20 give 19 and 3 give 2 (2.85 floored).
    const auto p95_index = std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.95), n - 1);
    // The median is the upper middle sample for an even count: 10 samples give index 5.
    r.latency_ms = (*times)[n / 2];
    r.p95_latency_ms = (*times)[p95_index];
    // Documents per call divided by the P50 in seconds: 20 documents at 50 ms give 400 documents
    // per second.
    r.throughput_docs_sec = r.latency_ms > 0 ? documents * 1000.0 / r.latency_ms : 0.0;
    return r;
}

double reranker_objective_score(vorel_objective_t objective, const vorel_reranker_tuning_result_t& r) {
    switch (objective) {
        case VOREL_OBJECTIVE_LATENCY:
            // P50 plus half the gap to P95. Example: a P50 of 40 and a P95 of 60 give 50.
            return r.latency_ms + 0.5 * (r.p95_latency_ms - r.latency_ms);
        case VOREL_OBJECTIVE_THROUGHPUT:
            // Microseconds per document: 400 documents per second give 2500.
            return r.throughput_docs_sec > 0 ? 1000000.0 / r.throughput_docs_sec : kUnmeasuredMs;
        case VOREL_OBJECTIVE_BALANCED:
            // Example: 400 documents per second with a P50 of 40 ms give 1000/401 + 20, about
            // 22.5.
            return 1000.0 / (1.0 + r.throughput_docs_sec) + 0.5 * r.latency_ms;
        default:
            return r.latency_ms;  // memory is not measured: P50 orders
    }
}

std::string format_reranker_result(const vorel_reranker_tuning_result_t& r) {
    return format_result(r, kResultLayout);
}

void parse_reranker_result(const std::string& text, vorel_reranker_tuning_result_t& r) {
    read_quoted_results(text, r, kResultLayout);
}

void write_reranker_cache(const char* model, const vorel_reranker_tuning_result_t& r) {
    std::string path;
    // Only filesystem_error is caught here. Any other exception reaches the caller's catch.
    try {
        path = get_reranker_cache_path(model);
    } catch (const std::filesystem::filesystem_error&) {
        return;  // no result directory: the result is only returned
    }
    replace_file_atomically(path, format_reranker_result(r));
}

bool read_reranker_cache(const char* model, vorel_reranker_tuning_result_t* r) {
    std::string path;
    try {
        path = get_reranker_cache_path(model);
    } catch (const std::filesystem::filesystem_error&) {
        return false;  // a result directory that cannot be created holds no result
    }
    std::string text;
    if (!read_result_file(path, text)) return false;
    parse_reranker_result(text, *r);
    return true;
}

vorel_status_t reranker_autotune_search(const RerankerTuneEnv& env, const char* model, vorel_autotune_mode_t mode,
                                        vorel_objective_t objective, vorel_reranker_tuning_result_t* out) {
    if (model == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    try {
        vorel_reranker_tuning_result_t stored{};
        // The stored result is looked up by model alone, so it is returned whatever mode and
        // objective this call asks for.
        if (read_reranker_cache(model, &stored)) {
            tune_log("reranker_autotune: using cached result for %s\n", model);
            *out = stored;
            return VOREL_OK;
        }
        const std::vector<RerankerTrial> grid = reranker_grid(mode, env.logical_cores);
        tune_log("reranker_autotune: testing %d configurations (mode=%s, objective=%d)...\n",
                 static_cast<int>(grid.size()), search_mode_word(mode), objective);
        const vorel_reranker_tuning_result_t best =
            best_of(grid, unmeasured_reranker_result({0, 0, 0}),
                    measured_by(env.timer, 1, timed_calls_for_mode(mode), kRerankerBenchmarkDocuments),
                    lower_score(objective))
                .best;
        print_best("reranker_autotune", best);
        write_reranker_cache(model, best);
        *out = best;
        return VOREL_OK;
    } catch (...) {
        return report_search_failure("reranker_autotune");
    }
}

vorel_status_t reranker_constrained_search(const RerankerTuneEnv& env, const char* model, vorel_autotune_mode_t mode,
                                           vorel_objective_t objective, int min_tokens,
                                           vorel_reranker_tuning_result_t* out, double max_latency_ms) {
    if (model == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    try {
        const std::vector<RerankerTrial> grid = reranker_grid(mode, env.logical_cores, min_tokens);
        tune_log("reranker_autotune: testing %d configurations (mode=%s, objective=%d, min_tokens=%d, "
                 "max_latency=%.0fms)...\n",
                 static_cast<int>(grid.size()), search_mode_word(mode), objective, min_tokens, max_latency_ms);
        const auto measure = measured_by(env.timer, 1, timed_calls_for_mode(mode), kRerankerBenchmarkDocuments);
        const vorel_reranker_tuning_result_t best =
            best_of(grid, unmeasured_reranker_result({0, 0, 0}),
                    [&](const RerankerTrial& trial) {
                        auto candidate = measure(trial);
                        // measure always returns a value, so candidate can be read before this
                        // check. A trial whose P95 is over the budget is reset to empty, so it
                        // cannot win.
                        if (candidate->p95_latency_ms > max_latency_ms) candidate.reset();
                        return candidate;
                    },
                    lower_score(objective))
                .best;
        // Only a measured winner is returned here, and this search never writes the stored result.
        // When no trial fits, control falls through to the plain autotune search below.
        if (best.latency_ms < kUnmeasuredMs) {
            print_best("reranker_autotune", best);
            *out = best;
            return VOREL_OK;
        }
    } catch (...) {
        return report_search_failure("reranker_autotune");
    }
    // Reached only when no trial fitted the budget. Exceptions return earlier. The fallback may
    // return a stored result or a winner whose P95 is over the budget.
    tune_log("reranker_autotune: no config satisfies constraints, falling back...\n");
    return reranker_autotune_search(env, model, mode, objective, out);
}

vorel_status_t reranker_auto_config_search(const RerankerTuneEnv& env, const char* model, vorel_objective_t objective,
                                           vorel_reranker_tuning_result_t* out, double max_latency_ms) {
    if (model == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // Uses the fast grid with 2 warm-up and 10 timed calls, and a comparison that ignores
    // `objective`, which only matters in the fallback.
    try {
        // Highest throughput within the budget; the first one wins ties.
        const auto outcome = best_of(
            reranker_grid(VOREL_AUTOTUNE_FAST, env.logical_cores), unmeasured_reranker_result({0, 0, 0}),
            measured_by(env.timer, 2, 10, kRerankerBenchmarkDocuments),
            [max_latency_ms](const vorel_reranker_tuning_result_t& candidate,
                             const vorel_reranker_tuning_result_t& best) {
                // The starting record has a throughput of 0, so the first trial within the budget
                // that has positive throughput takes the lead. Later trials must strictly beat it.
                return candidate.p95_latency_ms <= max_latency_ms &&
                       candidate.throughput_docs_sec > best.throughput_docs_sec;
            });
        if (outcome.chosen) {
            *out = outcome.best;
            return VOREL_OK;
        }
    } catch (...) {
        return report_search_failure("reranker_autotune");
    }
    return reranker_autotune_search(env, model, VOREL_AUTOTUNE_FAST, objective, out);
}

vorel_status_t reranker_custom_search(const RerankerTuneEnv& env, int documents, vorel_autotune_mode_t mode,
                                      vorel_objective_t objective, vorel_reranker_tuning_result_t* out) {
    if (out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    try {
        const vorel_reranker_tuning_result_t best =
            best_of(reranker_grid(mode, env.logical_cores), unmeasured_reranker_result({0, 0, 0}),
                    measured_by(env.timer, 1, timed_calls_for_mode(mode), documents), lower_score(objective))
                .best;
        print_best("reranker_autotune(custom)", best);
        // The winner is printed even when it is unmeasured. Only a measured winner gives VOREL_OK;
        // otherwise VOREL_ERR_ONNX_RUNTIME is returned, with no fallback and nothing stored.
        if (best.latency_ms < kUnmeasuredMs) {
            *out = best;
            return VOREL_OK;
        }
    } catch (...) {
        return report_search_failure("reranker_autotune_custom");
    }
    return VOREL_ERR_ONNX_RUNTIME;
}

// The last text is the query and the rest are the documents: ["d1","d2","q"] gives query "q" and
// documents d1 and d2. With a count of 1 the single text is both the query and the only document.
// The caller guarantees count > 0, which back() needs.
CustomRerankTexts split_custom_texts(const char* const* texts, int count) {
    CustomRerankTexts split;
    split.documents.assign(texts, texts + count);
    split.query = split.documents.back();
    if (split.documents.size() > 1) split.documents.pop_back();
    return split;
}

// Profile 0 gives 100 ms, profile 2 gives 1000 ms, and every other value gives 300 ms.
double reranker_profile_budget_ms(int profile) {
    switch (profile) {
        case 0:
            return 100.0;
        case 2:
            return 1000.0;
        default:
            return 300.0;
    }
}

RerankerTuneEnv catalogue_reranker_env(const char* model) {
    const int row = find_reranker_row(model);
    // An unknown model is benchmarked with catalogue row 0, whereas the custom timer gives up on
    // an unknown model.
    return {cpu_logical_cores(), benchmark_reranker_timer(row < 0 ? 0 : row)};
}

vorel_status_t vorel_reranker_autotune_impl(const char* model, vorel_autotune_mode_t mode, vorel_objective_t objective,
                                            vorel_reranker_tuning_result_t* out) {
    return reranker_autotune_search(catalogue_reranker_env(model), model, mode, objective, out);
}

vorel_status_t vorel_reranker_autotune_custom_run(const char* model, const char* const* texts, int count,
                                                  vorel_autotune_mode_t mode, vorel_objective_t objective,
                                                  vorel_reranker_tuning_result_t* out) {
    // Every pointer is checked before any work starts, so a null text anywhere returns before
    // anything is copied.
    if (model == nullptr || texts == nullptr || count <= 0 || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    for (int i = 0; i < count; ++i) {
        if (texts[i] == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    }
    RerankerTuneEnv env;
    int documents = 0;
    // The copy of the texts can throw, so the env is built inside the try block. The document
    // count is kept so that throughput is computed per custom document.
    try {
        CustomRerankTexts split = split_custom_texts(texts, count);
        documents = static_cast<int>(split.documents.size());
        env = {cpu_logical_cores(),
               custom_reranker_timer(find_reranker_row(model), std::move(split.query), std::move(split.documents))};
    } catch (...) {
        return report_search_failure("reranker_autotune_custom");
    }
    return reranker_custom_search(env, documents, mode, objective, out);
}

}  // namespace vorel::detail
