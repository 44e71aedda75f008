/*
 * Chooses an embedding model in two ways. auto_select_model tunes each catalogue row through a
 * callback, scores the tuning with a use-case formula and copies the best row's figures out.
 * benchmark_select_model scans a directory for GGUF files and measures each one's hit rate and
 * size. It drops files outside the quality and size limits before the costlier throughput
 * measurement, then scores, orders and marks dominated candidates. It reports every candidate and
 * writes the winner. Measurements come from SelectionMeasures, so tests can replace model loading
 * and session detection.
 */
#include "bench/select.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "bench/corpus.h"
#include "frame/fixed_text.h"
#include "models/gguf.h"
#include "tune/measure.h"
#include "tune/session_detect.h"

namespace fs = std::filesystem;

namespace vorel::detail {

// Memory is estimated at 100 MB per worker. Example: q 0.8, 2 workers, 100 docs/s and 10 ms give
// 1.6 - 2 + 1000 - 5 = 994.6 for speed and 504 for balanced. Balanced also serves any unknown use
// case.
double use_case_score(const std::string& use_case, double q, const vorel_tuning_result_t& tuning) {
    const double t = tuning.throughput_docs_sec;
    const double l = tuning.latency_ms;
    const double m = 100.0 * tuning.workers;
    if (use_case == "speed") return 2 * q - 0.01 * m + 10 * t - 0.5 * l;
    if (use_case == "quality") return 0.1 * (t - l) - 0.005 * m + 100 * q;
    return 10 * q - 0.01 * m + 5 * t - 0.2 * l;  // balanced
}

vorel_status_t auto_select_model(const std::string& use_case, const TuneModel& tune,
                                 vorel_auto_select_result_t& out) {
    tune_log("Auto model selection (use_case=%s)...\n", use_case.c_str());
    struct Tuned {
        const SelectableModel* row;
        vorel_tuning_result_t tuning;
        double score;
    };
    std::vector<const SelectableModel*> rows;
    for (int i = 0; i < kSelectableModelCount; ++i) rows.push_back(&g_models[i]);
    // A strictly higher score wins, so earlier rows win ties.
    const auto outcome = best_of(
        rows, Tuned{nullptr, {}, -1e18},
        [&](const SelectableModel* row) -> std::optional<Tuned> {
            tune_log("  Testing %s...\n", row->name);
            vorel_tuning_result_t tuning{};
            // A row whose tuning fails is left out; the search goes on with the next row.
            if (tune(row->model_code, tuning) != VOREL_OK) {
                tune_log("    SKIP (autotune failed)\n");
                return std::nullopt;
            }
            const double score = use_case_score(use_case, row->quality, tuning);
            tune_log("    -> %.0f docs/s, score=%.1f\n", tuning.throughput_docs_sec, score);
            return Tuned{row, tuning, score};
        },
        [](const Tuned& candidate, const Tuned& best) { return candidate.score > best.score; });
    // Without a chosen row, out stays unwritten and the -1e18 placeholder is never reported.
    if (!outcome.chosen) return VOREL_ERR_MODEL_NOT_FOUND;
    const Tuned& winner = outcome.best;
    tune_log("  Winner: %s (score=%.1f)\n", winner.row->name, winner.score);
    out.model_code = winner.row->model_code;
    out.name = winner.row->name;
    out.dim = winner.row->dim;
    out.workers = winner.tuning.workers;
    out.threads = winner.tuning.threads;
    out.batch_size = winner.tuning.batch_size;
    out.throughput_docs_sec = winner.tuning.throughput_docs_sec;
    out.latency_ms = winner.tuning.latency_ms;
    out.memory_mb = 100.0 * winner.tuning.workers;
    out.score = winner.score;
    return VOREL_OK;
}

// The cast turns negative presets into large unsigned values, so they reach the default like
// values above 3. Each preset's weights sum to 1, and preset 2 equals the default.
vorel_selection_weights_t preset_weights(int preset) {
    switch (static_cast<unsigned>(preset)) {
        case 0: return {0.7f, 0.2f, 0.1f};
        case 1: return {0.2f, 0.7f, 0.1f};
        case 2: return {0.5f, 0.3f, 0.2f};
        case 3: return {0.4f, 0.1f, 0.5f};
        default: return {0.5f, 0.3f, 0.2f};
    }
}

// Example with weights 0.5, 0.3, 0.2: quality 0.857, 150 docs/s and 40 MB give speed 0.5 and size
// 0.5, so 0.4285 + 0.15 + 0.1 = 0.6785. A size of 0 takes the under-1-MiB branch, so there is no
// division by zero.
float selection_score(float quality, float throughput, float size_mb, const vorel_selection_weights_t& w) {
    const float speed = throughput > 300.0f ? 1.0f : throughput / 300.0f;
    const float size = size_mb < 1.0f ? 1.0f : std::min(20.0f / size_mb, 1.0f);
    return quality * w.quality + speed * w.speed + size * w.size;
}

// Example of non-transitivity: qualities 0.500, 0.508 and 0.516 are each within 0.01 of the next,
// so throughput decides those pairs. The first and last differ by more, so quality decides between
// them.
bool comes_before(const Candidate& a, const Candidate& b) {
    if (std::fabs(a.quality - b.quality) > 0.01f) return a.quality > b.quality;
    if (std::fabs(a.throughput - b.throughput) > 1.0f) return a.throughput > b.throughput;
    return a.size_mb < b.size_mb;
}

// A candidate moves left only while it strictly comes before its predecessor, so candidates that
// compare equal keep their scan order.
void order_candidates(std::vector<Candidate>& candidates) {
    for (size_t i = 1; i < candidates.size(); ++i) {
        Candidate moving = std::move(candidates[i]);
        size_t j = i;
        for (; j > 0 && comes_before(moving, candidates[j - 1]); --j) candidates[j] = std::move(candidates[j - 1]);
        candidates[j] = std::move(moving);
    }
}

// False when a is more than 1 doc/s slower or more than 0.5 MB larger. Otherwise true when a beats
// b by the margin on any one of quality, throughput or size. Example: 100 docs/s and 30 MB against
// 99.5 and 30.2 at equal quality gives false.
bool dominates(const Candidate& a, const Candidate& b) {
    if (a.throughput < b.throughput - 1.0f || a.size_mb > b.size_mb + 0.5f) return false;
    return a.quality > b.quality + 0.01f || a.throughput > b.throughput + 1.0f || a.size_mb < b.size_mb - 0.5f;
}

// Walks candidates in their current order, which choose_winner sets first. A candidate dominated
// by a present front member is marked; otherwise it evicts the members it dominates and joins the
// front. An evicted member keeps dominated false. Pointers stay valid because the vector is never
// resized here.
void compute_pareto(std::vector<Candidate>& candidates) {
    std::vector<const Candidate*> front;  // by throughput, highest first
    for (Candidate& candidate : candidates) {
        const bool dominated = std::any_of(front.begin(), front.end(),
                                           [&](const Candidate* member) { return dominates(*member, candidate); });
        if (dominated) {
            candidate.dominated = true;
            continue;
        }
        front.erase(std::remove_if(front.begin(), front.end(),
                                   [&](const Candidate* member) { return dominates(candidate, *member); }),
                    front.end());
        const auto place = std::find_if(front.begin(), front.end(), [&](const Candidate* member) {
            return member->throughput < candidate.throughput;
        });
        front.insert(place, &candidate);
    }
}

// The first candidate in order meets an empty front and stays unmarked. So a non-empty vector
// always yields a winner below size(), and the size() sentinel is never returned.
size_t choose_winner(std::vector<Candidate>& candidates) {
    if (candidates.size() == 1) return 0;
    order_candidates(candidates);
    compute_pareto(candidates);
    size_t winner = candidates.size();
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].dominated) continue;
        // Strictly greater, so among equal scores the earliest in the new order wins.
        if (winner == candidates.size() || candidates[i].score > candidates[winner].score) winner = i;
    }
    return winner;
}

namespace {

// The name test runs first, so other files are never stat-ed. With an error code, a failing status
// check returns false instead of throwing.
bool is_gguf_file(const fs::directory_entry& entry) {
    std::error_code ec;
    return is_gguf_name(entry.path().native(), GgufName::kScannedFile) &&
           entry.is_regular_file(ec);  // follows a link to a file
}

std::string stem_of(const std::string& path) { return fs::path(path).stem().string(); }

// Example: 52,428,800 bytes give 50.0. An error gives 0, which passes any size limit and scores as
// the best size.
float file_size_mb(const std::string& path) {
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    return ec ? 0.0f : static_cast<float>(static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// The fields selection writes; the others keep their values.
void fill_selection_metrics(const Candidate& c, vorel_benchmark_metrics_t& out) {
    copy_fixed_text(out.model_name, c.name.c_str());
    copy_fixed_text(out.model_path, c.path.c_str());
    copy_fixed_text(out.backend, "llama.cpp");
    // A configuration vorel_benchmark_run takes as it is: the session count in
    // batch_size, with sessions 0 deferring to it.
    copy_fixed_text(out.config.backend, "llama.cpp");
    // One session gets four threads; several sessions get one thread each.
    out.config.threads = c.sessions == 1 ? 4 : 1;
    out.config.batch_size = c.sessions;
    out.config.sessions = 0;
    out.throughput_docs_sec = c.throughput;
    out.dim = c.dim;
    out.score = c.score;
    out.quality = c.quality;
    out.size_mb = c.size_mb;
    out.selected = 1;
}

}  // namespace

// The throwing iterator form: a missing or unreadable directory raises filesystem_error, which
// benchmark_select_model turns into VOREL_ERR_IO. Paths arrive in iteration order, which becomes
// the candidates' starting order.
std::vector<std::string> scan_gguf_files(const std::string& dir) {
    std::vector<std::string> paths;
    // Directory links are not followed (the default of the iterator).
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        if (is_gguf_file(entry)) paths.push_back(entry.path().string());
    }
    return paths;
}

// Documents are embedded before any query, and any failure returns -1 at once. Example: five
// queries with a relevant document in the top three give 5/7 ≈ 0.714.
float retrieval_hit_rate(const EmbedOne& embed) {
    std::vector<std::vector<float>> documents(kRetrievalDocumentCount);
    for (int d = 0; d < kRetrievalDocumentCount; ++d) {
        if (!embed(q_corpus[static_cast<size_t>(d)], documents[static_cast<size_t>(d)])) return -1.0f;
    }
    int hits = 0;
    std::vector<float> query;
    for (const RetrievalQuery& test : q_tests) {
        if (!embed(test.query, query)) return -1.0f;
        std::vector<std::pair<float, int>> ranked;
        for (int d = 0; d < kRetrievalDocumentCount; ++d) {
            const std::vector<float>& doc = documents[static_cast<size_t>(d)];
            float dot = 0, qq = 0, dd = 0;
            // Vectors of different lengths are compared over their common prefix only.
            for (size_t k = 0; k < std::min(query.size(), doc.size()); ++k) {
                dot += query[k] * doc[k];
                qq += query[k] * query[k];
                dd += doc[k] * doc[k];
            }
            // A zero or near-zero vector gets similarity 0 instead of a division by zero.
            float similarity = qq * dd > 1e-16f ? dot / std::sqrt(qq * dd) : 0.0f;
            if (!std::isfinite(similarity)) similarity = 0.0f;  // keeps the sort's order strict
            ranked.emplace_back(similarity, d);
        }
        // Highest similarity first; equal similarities: higher index first.
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second > b.second;
        });
        const bool hit = std::any_of(ranked.begin(), ranked.begin() + 3, [&](const auto& r) {
            return std::find(test.relevant.begin(), test.relevant.end(), r.second) != test.relevant.end();
        });
        hits += hit ? 1 : 0;
    }
    return static_cast<float>(hits) / static_cast<float>(q_tests.size());
}

SelectionMeasures library_selection_measures() {
    SelectionMeasures measures;
    measures.quality = [](const std::string& path, float& quality, int& dim) {
        vorel_text_options_t options = vorel_text_options_default();
        options.num_threads = 4;
        options.show_progress = 0;
        vorel_text_embedding* created = nullptr;
        if (vorel_text_embedding_create_from_gguf_path(path.c_str(), &options, &created) != VOREL_OK) return false;
        const std::unique_ptr<vorel_text_embedding, void (*)(vorel_text_embedding*)> handle(
            created, vorel_text_embedding_free);
        dim = vorel_text_embedding_dim(handle.get());
        const std::vector<std::string> warm_up_documents = session_detection_corpus();
        // Needs at least four detection documents. The warm-up's status is ignored and its vectors
        // are discarded.
        const char* warm_up[4];
        for (size_t i = 0; i < 4; ++i) warm_up[i] = warm_up_documents[i].c_str();
        vorel_embeddings_t result{};
        vorel_text_embedding_embed(handle.get(), warm_up, 4, 4, &result);
        vorel_embeddings_free(&result);
        quality = retrieval_hit_rate([&](const char* text, std::vector<float>& vector) {
            vorel_embeddings_t one{};
            if (vorel_text_embedding_embed(handle.get(), &text, 1, 1, &one) != VOREL_OK) return false;
            vector.assign(one.data, one.data + one.dim);
            vorel_embeddings_free(&one);
            return true;
        });
        // A negative hit rate means an embed failed, and the file is skipped.
        return quality >= 0.0f;
    };
    measures.sessions = [](const std::string& path, float& throughput) {
        return detect_optimal_sessions(path, 8, &throughput);
    };
    return measures;
}

vorel_status_t benchmark_select_model(const std::string& models_dir, const vorel_selection_constraints_t* constraints,
                                      const vorel_selection_weights_t& weights, const SelectionMeasures& measures,
                                      const SelectionReport& report, vorel_benchmark_metrics_t& out) {
    std::vector<std::string> paths;
    try {
        paths = scan_gguf_files(models_dir);
    } catch (const fs::filesystem_error&) {
        return VOREL_ERR_IO;
    }
    if (paths.empty()) return VOREL_ERR_MODEL_NOT_FOUND;

    std::vector<Candidate> candidates;
    for (const std::string& path : paths) {
        Candidate c;
        c.path = path;
        c.name = stem_of(path);
        if (!measures.quality(path, c.quality, c.dim)) continue;
        c.size_mb = file_size_mb(path);
        // Quality and size before the expensive throughput measurement.
        if (constraints != nullptr && ((constraints->min_quality > 0 && c.quality < constraints->min_quality) ||
                                       (constraints->max_size_mb > 0 && c.size_mb > constraints->max_size_mb)))
            continue;
        c.sessions = measures.sessions(path, c.throughput);
        if (constraints != nullptr && constraints->min_throughput > 0 && c.throughput < constraints->min_throughput)
            continue;
        c.score = selection_score(c.quality, c.throughput, c.size_mb, weights);
        if (c.score < 0) continue;
        candidates.push_back(std::move(c));
    }
    if (candidates.empty()) return VOREL_ERR_MODEL_NOT_FOUND;

    // Reorders candidates, so winner and the report order refer to the sorted order.
    const size_t winner = choose_winner(candidates);
    if (report) {
        for (size_t i = 0; i < candidates.size(); ++i) {
            vorel_benchmark_metrics_t record{};
            fill_selection_metrics(candidates[i], record);
            record.selected = i == winner ? 1 : 0;
            report(record, candidates[i].dominated);
        }
    }
    fill_selection_metrics(candidates[winner], out);
    return VOREL_OK;
}

int list_gguf_models(const char* dir, char* buffer, int max_count) {
    // Null arguments or a count below 1 return 0 without touching buffer.
    if (dir == nullptr || buffer == nullptr || max_count < 1) return 0;
    int written = 0;
    std::error_code ec;
    // Not recursive. With an error code, a failing open or step ends the listing with the count so
    // far instead of throwing.
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end && written < max_count; it.increment(ec)) {
        if (!is_gguf_file(*it)) continue;
        const std::string path = it->path().string();  // the directory, "/" and the file name
        // buffer must hold max_count slots of VOREL_MODEL_PATH_SLOT bytes each.
        char* slot = buffer + static_cast<size_t>(written) * VOREL_MODEL_PATH_SLOT;
        // Longer paths are cut to the slot size minus one. The next line terminates them, since
        // strncpy adds no terminator when it truncates.
        std::strncpy(slot, path.c_str(), VOREL_MODEL_PATH_SLOT - 1);
        slot[VOREL_MODEL_PATH_SLOT - 1] = '\0';
        ++written;
    }
    return written;
}

}  // namespace vorel::detail
