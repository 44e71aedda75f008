// Reranker tuning: times catalogue rerankers over a grid of thread counts,
// batch sizes and token limits, chooses by an objective or a latency budget,
// and keeps the winner of the full search in a small result file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorel.h"

namespace vorel::detail {

struct RerankerTrial {
    int threads;
    int batch_size;
    int max_tokens;
};

// Configurations in visiting order (threads, then batch size, then token
// limit): mode 0 the quick grid, any other mode the full one, thread counts
// above logical_cores dropped. min_tokens > 0 keeps the token limits of at
// least min_tokens, or min_tokens alone when none is.
std::vector<RerankerTrial> reranker_grid(vorel_autotune_mode_t mode, int logical_cores, int min_tokens = 0);

inline constexpr const char* kRerankerBenchmarkQuery = "What is deep learning?";
inline constexpr int kRerankerBenchmarkDocuments = 20;

// The 20 benchmark documents of a token limit: words of a fixed 30-word list,
// 3/4 of the limit per document, each document starting one word later.
std::vector<std::string> reranker_benchmark_documents(int max_tokens);

// First catalogue row whose model_name or model_code equals model; -1 if none.
int find_reranker_row(const char* model);

// Times of one configuration's timed calls in milliseconds after `warmups`
// untimed calls; nullopt when its reranker cannot be created.
using RerankerTimer = std::function<std::optional<std::vector<double>>(const RerankerTrial&, int warmups, int calls)>;

// Catalogue row `row` on the benchmark documents of each token limit; every
// call is timed, failing ones too, up to the release of its results.
RerankerTimer benchmark_reranker_timer(int row);
// Catalogue row `row` (negative: nothing can be created) on the caller's
// query and documents; only successful calls are timed, without the release.
RerankerTimer custom_reranker_timer(int row, std::string query, std::vector<std::string> documents);

// What the searches depend on besides their arguments.
struct RerankerTuneEnv {
    int logical_cores;
    RerankerTimer timer;
};

// The configuration a search starts from: nothing measured (P50 999 999).
vorel_reranker_tuning_result_t unmeasured_reranker_result(const RerankerTrial& trial);

// P50 at index n / 2 and P95 at index n x 0.95 of the sorted times;
// throughput = documents x 1000 / P50.
vorel_reranker_tuning_result_t summarise_reranker_times(const RerankerTrial& trial,
                                                        std::optional<std::vector<double>> times, int documents);

// Score of a measured configuration under an objective; lower is better.
double reranker_objective_score(vorel_objective_t objective, const vorel_reranker_tuning_result_t& r);

// The result file: nine lines of JSON-like text.
std::string format_reranker_result(const vorel_reranker_tuning_result_t& r);
// Fills the fields found in text (a key without the exact '"key": ' gives -1;
// missing keys leave their field alone). Throws when a value is no number.
void parse_reranker_result(const std::string& text, vorel_reranker_tuning_result_t& r);
void write_reranker_cache(const char* model, const vorel_reranker_tuning_result_t& r);
bool read_reranker_cache(const char* model, vorel_reranker_tuning_result_t* r);

// The searches behind the exported functions, with their progress lines.
vorel_status_t reranker_autotune_search(const RerankerTuneEnv& env, const char* model, vorel_autotune_mode_t mode,
                                        vorel_objective_t objective, vorel_reranker_tuning_result_t* out);
vorel_status_t reranker_constrained_search(const RerankerTuneEnv& env, const char* model, vorel_autotune_mode_t mode,
                                           vorel_objective_t objective, int min_tokens,
                                           vorel_reranker_tuning_result_t* out, double max_latency_ms);
vorel_status_t reranker_auto_config_search(const RerankerTuneEnv& env, const char* model, vorel_objective_t objective,
                                           vorel_reranker_tuning_result_t* out, double max_latency_ms);
vorel_status_t reranker_custom_search(const RerankerTuneEnv& env, int documents, vorel_autotune_mode_t mode,
                                      vorel_objective_t objective, vorel_reranker_tuning_result_t* out);

// The caller's texts of the custom search: the last one is the query and the
// others the documents; a single text is both.
struct CustomRerankTexts {
    std::string query;
    std::vector<std::string> documents;
};
CustomRerankTexts split_custom_texts(const char* const* texts, int count);

// The budget of an auto-config profile: 100 ms (0), 1000 ms (2), else 300 ms.
double reranker_profile_budget_ms(int profile);

// The measuring environment of a catalogue model text (unknown: row 0).
RerankerTuneEnv catalogue_reranker_env(const char* model);

vorel_status_t vorel_reranker_autotune_impl(const char* model, vorel_autotune_mode_t mode, vorel_objective_t objective,
                                            vorel_reranker_tuning_result_t* out);
vorel_status_t vorel_reranker_autotune_custom_run(const char* model, const char* const* texts, int count,
                                                  vorel_autotune_mode_t mode, vorel_objective_t objective,
                                                  vorel_reranker_tuning_result_t* out);

}  // namespace vorel::detail
