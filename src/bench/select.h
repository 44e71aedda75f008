// Choosing an embedding model: automatic selection among built-in text models
// by tuned speed and a fixed quality score, and benchmark selection among the
// GGUF files of a directory by retrieval hit rate, throughput and size.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "vorel.h"

namespace vorel::detail {

// Tunes one model code in fast mode (vorel_autotune in the library).
using TuneModel = std::function<vorel_status_t(const char* model_code, vorel_tuning_result_t& out)>;

// Automatic selection after the argument checks; use_case is "speed",
// "balanced" or "quality". Progress lines go through tune_log.
vorel_status_t auto_select_model(const std::string& use_case, const TuneModel& tune,
                                 vorel_auto_select_result_t& out);
// The use-case score of a tuned row.
double use_case_score(const std::string& use_case, double quality, const vorel_tuning_result_t& tuning);

// Weights of a preset; any value outside 0..3 gives (0.5, 0.3, 0.2).
vorel_selection_weights_t preset_weights(int preset);

// One measured GGUF file.
struct Candidate {
    std::string path;
    std::string name;  // file name without its extension
    float quality = 0;     // retrieval hit rate
    float throughput = 0;  // documents per second
    float size_mb = 0;
    float score = 0;
    int32_t sessions = 1;  // best session count
    int32_t dim = 0;
    bool dominated = false;
};

// quality * w_q + speed * w_s + size * w_m, with speed min(throughput / 300, 1)
// and size 1 below 1 MiB, else min(20 / size_mb, 1).
float selection_score(float quality, float throughput, float size_mb, const vorel_selection_weights_t& weights);

// Higher quality (by more than 0.01), else higher throughput (by more than 1),
// else smaller size. Not transitive.
bool comes_before(const Candidate& a, const Candidate& b);
// Insertion sort by comes_before: well defined for a comparison that is not a
// strict weak order.
void order_candidates(std::vector<Candidate>& candidates);

bool dominates(const Candidate& a, const Candidate& b);
// Marks the ordered candidates that a member of the running front dominates.
void compute_pareto(std::vector<Candidate>& candidates);
// Orders, marks dominated candidates and returns the index (in the new order)
// of the unmarked candidate with the highest score, earlier ones winning ties.
size_t choose_winner(std::vector<Candidate>& candidates);

// Files below dir (recursively, without following directory links) that are
// regular files, directly or through a link, named "*.gguf" exactly. Raises
// std::filesystem::filesystem_error when the directory cannot be scanned.
std::vector<std::string> scan_gguf_files(const std::string& dir);

// Retrieval hit rate of an embedding function on the built-in retrieval set:
// embed(text, vector) fills the text's vector and returns false on failure.
using EmbedOne = std::function<bool(const char* text, std::vector<float>& vector)>;
// Hits / 7, or a negative value when an embedding fails.
float retrieval_hit_rate(const EmbedOne& embed);

// The measurements of benchmark selection, replaceable in tests.
struct SelectionMeasures {
    // Loads the file and measures its hit rate and dimension; false when the
    // file cannot be loaded or embedded.
    std::function<bool(const std::string& path, float& quality, int& dim)> quality;
    // Best session count (1..8) and its throughput.
    std::function<int(const std::string& path, float& throughput)> sessions;
};
SelectionMeasures library_selection_measures();

// Receives each candidate after the dominance test (the winner with selected 1).
using SelectionReport = std::function<void(const vorel_benchmark_metrics_t& candidate, bool dominated)>;

// Benchmark selection after the argument checks.
vorel_status_t benchmark_select_model(const std::string& models_dir, const vorel_selection_constraints_t* constraints,
                                      const vorel_selection_weights_t& weights, const SelectionMeasures& measures,
                                      const SelectionReport& report, vorel_benchmark_metrics_t& out);

// Paths of the "*.gguf" regular files directly in dir, at most max_count, into
// 512-byte slots of buffer; returns how many were written.
int list_gguf_models(const char* dir, char* buffer, int max_count);

}  // namespace vorel::detail
