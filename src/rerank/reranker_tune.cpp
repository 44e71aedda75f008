#include "rerank/reranker_tune.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "catalogue/catalogue.h"
#include "tune/autotune_files.h"

namespace vorel::detail {

namespace {

constexpr double kUnmeasuredMs = 999999.0;

const char* const kBenchmarkWords[30] = {
    "the",       "quick",       "brown",       "fox",        "jumps",    "over",      "lazy",   "dog",
    "machine",   "learning",    "data",        "model",      "system",   "algorithm", "search", "query",
    "document",  "text",        "information", "result",     "process",  "analysis",  "method", "approach",
    "technique", "application", "performance", "evaluation", "research", "study"};

// No catalogue reranker reads more than 8192 tokens, so longer benchmark
// documents would only cost memory (a caller's token limit can be anything).
constexpr int kMaxBenchmarkWords = 8192 * 3 / 4;

struct FreeReranker {
    void operator()(vorel_reranker* r) const noexcept { vorel_reranker_free(r); }
};
using RerankerPtr = std::unique_ptr<vorel_reranker, FreeReranker>;

// Creates catalogue row `row` with a trial's settings; null when that fails.
RerankerPtr create_trial_reranker(int row, const RerankerTrial& trial) {
    vorel_reranker_options_t options = vorel_reranker_options_default();
    options.show_progress = 0;
    options.max_length = trial.max_tokens;
    options.num_threads = trial.threads;
    options.batch_size = trial.batch_size;
    options.model = row;
    vorel_reranker* handle = nullptr;
    if (vorel_reranker_create(&options, &handle) != VOREL_OK) return nullptr;
    return RerankerPtr(handle);
}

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
    const vorel_status_t status = vorel_reranker_rerank(reranker, query.c_str(), documents.data(),
                                                        static_cast<int>(documents.size()), batch_size, &results);
    vorel_rerank_results_free(&results);
    return status;
}

void print_best(const char* prefix, const vorel_reranker_tuning_result_t& best) {
    std::fprintf(stderr, "%s: best config: threads=%d batch=%d tokens=%d (P50=%.1fms, P95=%.1fms)\n", prefix,
                 best.threads, best.batch_size, best.max_tokens, best.latency_ms, best.p95_latency_ms);
}

// The candidate replaces the best only with a strictly lower score, so on
// ties the configuration visited first stays.
void consider(vorel_reranker_tuning_result_t& best, const vorel_reranker_tuning_result_t& candidate,
              vorel_objective_t objective) {
    if (reranker_objective_score(objective, candidate) < reranker_objective_score(objective, best)) best = candidate;
}

// Prints the "exception" line of an entry point for the failure in flight.
vorel_status_t report_search_failure(const char* prefix) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: exception: %s\n", prefix, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: exception: %s\n", prefix, "unknown error");
    }
    return VOREL_ERR_ONNX_RUNTIME;
}

struct ResultField {
    const char* key;
    bool integer;
    void (*store)(vorel_reranker_tuning_result_t&, double);
};

const ResultField kResultFields[] = {
    {"threads", true, [](vorel_reranker_tuning_result_t& r, double v) { r.threads = static_cast<int32_t>(v); }},
    {"batch_size", true, [](vorel_reranker_tuning_result_t& r, double v) { r.batch_size = static_cast<int32_t>(v); }},
    {"max_tokens", true, [](vorel_reranker_tuning_result_t& r, double v) { r.max_tokens = static_cast<int32_t>(v); }},
    {"throughput_docs_sec", false, [](vorel_reranker_tuning_result_t& r, double v) { r.throughput_docs_sec = v; }},
    {"latency_ms", false, [](vorel_reranker_tuning_result_t& r, double v) { r.latency_ms = v; }},
    {"p95_latency_ms", false, [](vorel_reranker_tuning_result_t& r, double v) { r.p95_latency_ms = v; }},
    {"memory_mb", false, [](vorel_reranker_tuning_result_t& r, double v) { r.memory_mb = v; }},
};

// The leading number of text (after blanks), independent of the C locale.
double leading_number(const std::string& text, const char* key) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    if (!(in >> value) || !std::isfinite(value)) {
        throw std::runtime_error(std::string("reranker tuning result: the value of \"") + key + "\" is not a number");
    }
    return value;
}

}  // namespace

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
        if (t > logical_cores) continue;
        for (const int b : batches) {
            for (const int m : tokens) grid.push_back({t, b, m});
        }
    }
    return grid;
}

std::vector<std::string> reranker_benchmark_documents(int max_tokens) {
    const int words = std::min(kMaxBenchmarkWords, std::max(1, static_cast<int>(max_tokens * 0.75)));
    std::vector<std::string> documents;
    documents.reserve(kRerankerBenchmarkDocuments);
    for (int k = 0; k < kRerankerBenchmarkDocuments; ++k) {
        std::string document;
        for (int j = 0; j < words; ++j) {
            // 64-bit and floored: token limits near INT_MAX or below 0 are the caller's.
            const int64_t position = static_cast<int64_t>(max_tokens) + k + j;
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
    return [row](const RerankerTrial& trial, int warmups, int calls) -> std::optional<std::vector<double>> {
        RerankerPtr reranker = create_trial_reranker(row, trial);
        if (!reranker) return std::nullopt;
        const std::vector<std::string> texts = reranker_benchmark_documents(trial.max_tokens);
        std::vector<const char*> documents = pointers_of(texts);
        const std::string query = kRerankerBenchmarkQuery;
        for (int i = 0; i < warmups; ++i) rerank_once(reranker.get(), query, documents, trial.batch_size);
        std::vector<double> times;
        for (int i = 0; i < calls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            rerank_once(reranker.get(), query, documents, trial.batch_size);  // timed whatever its status
            times.push_back(milliseconds_since(start));
        }
        return times;
    };
}

RerankerTimer custom_reranker_timer(int row, std::string query, std::vector<std::string> documents) {
    return [row, query = std::move(query), texts = std::move(documents)](
               const RerankerTrial& trial, int warmups, int calls) -> std::optional<std::vector<double>> {
        if (row < 0) return std::nullopt;
        RerankerPtr reranker = create_trial_reranker(row, trial);
        if (!reranker) return std::nullopt;
        std::vector<const char*> documents = pointers_of(texts);
        for (int i = 0; i < warmups; ++i) rerank_once(reranker.get(), query, documents, trial.batch_size);
        std::vector<double> times;
        for (int i = 0; i < calls; ++i) {
            vorel_rerank_results_t results{};
            const auto start = std::chrono::steady_clock::now();
            const vorel_status_t status =
                vorel_reranker_rerank(reranker.get(), query.c_str(), documents.data(),
                                      static_cast<int>(documents.size()), trial.batch_size, &results);
            const double elapsed = milliseconds_since(start);
            vorel_rerank_results_free(&results);
            if (status == VOREL_OK) times.push_back(elapsed);
        }
        return times;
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
    if (!times || times->empty()) return r;
    sort_samples(*times);
    const std::size_t n = times->size();
    const auto p95_index = std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.95), n - 1);
    r.latency_ms = (*times)[n / 2];
    r.p95_latency_ms = (*times)[p95_index];
    r.throughput_docs_sec = r.latency_ms > 0 ? documents * 1000.0 / r.latency_ms : 0.0;
    return r;
}

double reranker_objective_score(vorel_objective_t objective, const vorel_reranker_tuning_result_t& r) {
    switch (objective) {
        case VOREL_OBJECTIVE_LATENCY:
            return r.latency_ms + 0.5 * (r.p95_latency_ms - r.latency_ms);
        case VOREL_OBJECTIVE_THROUGHPUT:
            return r.throughput_docs_sec > 0 ? 1000000.0 / r.throughput_docs_sec : kUnmeasuredMs;
        case VOREL_OBJECTIVE_BALANCED:
            return 1000.0 / (1.0 + r.throughput_docs_sec) + 0.5 * r.latency_ms;
        default:
            return r.latency_ms;  // memory is not measured: P50 orders
    }
}

std::string format_reranker_result(const vorel_reranker_tuning_result_t& r) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "{\n"
        << "  \"threads\": " << r.threads << ",\n"
        << "  \"batch_size\": " << r.batch_size << ",\n"
        << "  \"max_tokens\": " << r.max_tokens << ",\n"
        << "  \"throughput_docs_sec\": " << r.throughput_docs_sec << ",\n"
        << "  \"latency_ms\": " << r.latency_ms << ",\n"
        << "  \"p95_latency_ms\": " << r.p95_latency_ms << ",\n"
        << "  \"memory_mb\": " << r.memory_mb << "\n"
        << "}\n";
    return out.str();
}

void parse_reranker_result(const std::string& text, vorel_reranker_tuning_result_t& r) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        for (const ResultField& field : kResultFields) {
            const std::string quoted = std::string("\"") + field.key + "\"";
            if (line.find(quoted) == std::string::npos) continue;
            const std::size_t at = line.find(quoted + ": ");
            if (at == std::string::npos) {
                field.store(r, -1);
                continue;
            }
            const double value = leading_number(line.substr(at + quoted.size() + 2), field.key);
            // Truncating a value outside int's range is undefined: refuse it.
            if (field.integer &&
                (value <= static_cast<double>(INT_MIN) - 1 || value >= static_cast<double>(INT_MAX) + 1)) {
                throw std::runtime_error(std::string("reranker tuning result: the value of \"") + field.key +
                                         "\" is out of range");
            }
            field.store(r, value);
        }
    }
}

void write_reranker_cache(const char* model, const vorel_reranker_tuning_result_t& r) {
    std::string path;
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
        if (read_reranker_cache(model, &stored)) {
            std::fprintf(stderr, "reranker_autotune: using cached result for %s\n", model);
            *out = stored;
            return VOREL_OK;
        }
        const std::vector<RerankerTrial> grid = reranker_grid(mode, env.logical_cores);
        std::fprintf(stderr, "reranker_autotune: testing %d configurations (mode=%s, objective=%d)...\n",
                     static_cast<int>(grid.size()), search_mode_word(mode), objective);
        const int calls = timed_calls_for_mode(mode);
        vorel_reranker_tuning_result_t best = unmeasured_reranker_result({0, 0, 0});
        for (const RerankerTrial& trial : grid) {
            consider(best, summarise_reranker_times(trial, env.timer(trial, 1, calls), kRerankerBenchmarkDocuments),
                     objective);
        }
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
        std::fprintf(stderr,
                     "reranker_autotune: testing %d configurations (mode=%s, objective=%d, min_tokens=%d, "
                     "max_latency=%.0fms)...\n",
                     static_cast<int>(grid.size()), search_mode_word(mode), objective, min_tokens, max_latency_ms);
        const int calls = timed_calls_for_mode(mode);
        vorel_reranker_tuning_result_t best = unmeasured_reranker_result({0, 0, 0});
        for (const RerankerTrial& trial : grid) {
            const vorel_reranker_tuning_result_t candidate =
                summarise_reranker_times(trial, env.timer(trial, 1, calls), kRerankerBenchmarkDocuments);
            if (candidate.p95_latency_ms > max_latency_ms) continue;
            consider(best, candidate, objective);
        }
        if (best.latency_ms < kUnmeasuredMs) {
            print_best("reranker_autotune", best);
            *out = best;
            return VOREL_OK;
        }
    } catch (...) {
        return report_search_failure("reranker_autotune");
    }
    std::fprintf(stderr, "reranker_autotune: no config satisfies constraints, falling back...\n");
    return reranker_autotune_search(env, model, mode, objective, out);
}

vorel_status_t reranker_auto_config_search(const RerankerTuneEnv& env, const char* model, vorel_objective_t objective,
                                           vorel_reranker_tuning_result_t* out, double max_latency_ms) {
    if (model == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    try {
        vorel_reranker_tuning_result_t best = unmeasured_reranker_result({0, 0, 0});
        bool kept = false;
        for (const RerankerTrial& trial : reranker_grid(VOREL_AUTOTUNE_FAST, env.logical_cores)) {
            const vorel_reranker_tuning_result_t candidate =
                summarise_reranker_times(trial, env.timer(trial, 2, 10), kRerankerBenchmarkDocuments);
            if (candidate.p95_latency_ms <= max_latency_ms &&
                candidate.throughput_docs_sec > best.throughput_docs_sec) {
                best = candidate;
                kept = true;
            }
        }
        if (kept) {
            *out = best;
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
        const int calls = timed_calls_for_mode(mode);
        vorel_reranker_tuning_result_t best = unmeasured_reranker_result({0, 0, 0});
        for (const RerankerTrial& trial : reranker_grid(mode, env.logical_cores)) {
            consider(best, summarise_reranker_times(trial, env.timer(trial, 1, calls), documents), objective);
        }
        print_best("reranker_autotune(custom)", best);
        if (best.latency_ms < kUnmeasuredMs) {
            *out = best;
            return VOREL_OK;
        }
    } catch (...) {
        return report_search_failure("reranker_autotune_custom");
    }
    return VOREL_ERR_ONNX_RUNTIME;
}

CustomRerankTexts split_custom_texts(const char* const* texts, int count) {
    CustomRerankTexts split;
    split.documents.assign(texts, texts + count);
    split.query = split.documents.back();
    if (split.documents.size() > 1) split.documents.pop_back();
    return split;
}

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
    return {cpu_logical_cores(), benchmark_reranker_timer(row < 0 ? 0 : row)};
}

vorel_status_t vorel_reranker_autotune_impl(const char* model, vorel_autotune_mode_t mode, vorel_objective_t objective,
                                            vorel_reranker_tuning_result_t* out) {
    return reranker_autotune_search(catalogue_reranker_env(model), model, mode, objective, out);
}

vorel_status_t vorel_reranker_autotune_custom_run(const char* model, const char* const* texts, int count,
                                                  vorel_autotune_mode_t mode, vorel_objective_t objective,
                                                  vorel_reranker_tuning_result_t* out) {
    if (model == nullptr || texts == nullptr || count <= 0 || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    for (int i = 0; i < count; ++i) {
        if (texts[i] == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    }
    RerankerTuneEnv env;
    int documents = 0;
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
