// Scripted measurements for every tuning search and the scenarios that run
// the searches on them. tests/tune/fixtures/v1.9 holds what the searches of
// version 1.9 made of them (choices, progress lines, result files), and
// recorded_results_test replays them on the current code.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_run.h"
#include "bench/select.h"
#include "image/image_tune.h"
#include "rerank/reranker_tune.h"
#include "sparse/sparse_tune.h"
#include "tune/session_detect.h"
#include "tune/text_autotune.h"
#include "vorel.h"

namespace vorel_fixture {

using namespace vorel::detail;

// n times around a base that depends on the configuration; i % 3 spreads them.
inline std::vector<double> spread(double base, int n, double step = 0.1) {
    // (i * 7) % 3 cycles 0, 1, 2 just as i % 3 does. With base 10, step 0.1 and n 3 the times are
    // 10, 11 and 12.
    std::vector<double> times;
    for (int i = 0; i < n; ++i) times.push_back(base * (1.0 + step * ((i * 7) % 3)));
    return times;
}

// Threads 2 with batch 8 fails, as a configuration that cannot be created. Otherwise fewer
// threads, larger batches and more tokens are slower, and the spread widens with the square of the
// thread count. Threads 4, batch 16 and max_tokens 256 give a base of 10 + 8 + 5.12 = 23.12, with
// factors 1, 1.64 and 2.28.
inline RerankerTimer reranker_timer() {
    return [](const RerankerTrial& t, int, int calls) -> std::optional<std::vector<double>> {
        if (t.threads == 2 && t.batch_size == 8) return std::nullopt;  // cannot be created
        return spread(40.0 / t.threads + 0.5 * t.batch_size + 0.02 * t.max_tokens, calls, 0.04 * t.threads * t.threads);
    };
}

// Top_k 64 with storage 1 fails. The base rises with top_k and storage and falls with min_weight:
// top_k 32, min_weight 0.1 and storage 0 give 20 + 1.6 − 3 = 18.6.
inline SparseTimer sparse_timer() {
    return [](const SparseTrial& t, int calls) -> std::optional<std::vector<double>> {
        if (t.top_k == 64 && t.storage == 1) return std::nullopt;
        return spread(20.0 + 0.05 * t.top_k - 30.0 * t.min_weight + 3.0 * t.storage, calls);
    };
}

// Gives a single time per trial rather than a list. Every trial with top_k 32 fails.
inline SparseCallTimer sparse_call_timer() {
    return [](const SparseTrial& t) -> std::optional<double> {
        if (t.top_k == 32) return std::nullopt;
        return 10.0 + 0.02 * t.top_k - 20.0 * t.min_weight;
    };
}

// Eight threads always fails. Otherwise time falls with threads and rises with batch size: 4
// threads and batch 8 give 25 + 16 = 41.
inline ImageTimer image_timer() {
    return [](const ImageTrial& t, int calls) -> std::optional<std::vector<double>> {
        if (t.threads == 8) return std::nullopt;
        return spread(100.0 / t.threads + 2.0 * t.batch_size, calls);
    };
}

// Batch 256 reports zero throughput and leaves latency unset. For 2 workers, 4 threads, batch 32
// and 64 texts, throughput is 100 + 80 + 3.2 + 1 = 184.2, and latency is 1000 / 184.2 × 2, about
// 10.86.
inline TextConfigMeasure text_measure() {
    return [](const std::vector<std::string>& texts, vorel_text_model_t, int w, int t, int b, double& latency) {
        if (b == 256) return 0.0;  // handles cannot be created
        const double throughput = 50.0 * w + 20.0 * t + 0.1 * b + static_cast<double>(texts.size()) / 64.0;
        latency = 1000.0 / throughput * w;
        return throughput;
    };
}

// Throughput depends only on the session count, through a fixed table that repeats every six. It
// peaks at 2 sessions (180), dips through 5, and jumps to 300 at 6; 7 sessions wrap back to 100.
inline PoolMeasure pool_measure() {
    return [](const std::string&, int sessions, int, const std::vector<std::string>&) -> float {
        const float table[] = {100, 180, 175, 150, 140, 300};
        return table[(sessions - 1) % 6];
    };
}

// Each run starts from zeroed metrics carrying its configuration. Threads 3 with batch 64 fails.
// llama.cpp throughput is a downward parabola in batch size: batch 3 gives 166 and batch 4 gives
// 164. ONNX throughput uses 10 per thread plus batch / 32 in integer division, so 4 threads at
// batch 64 give 42.
inline BenchmarkRun benchmark_run_script() {
    return [](const char* backend, const vorel_backend_config_t& config, vorel_benchmark_metrics_t& out) {
        out = vorel_benchmark_metrics_t{};
        out.config = config;
        if (config.threads == 3 && config.batch_size == 64) return VOREL_ERR_ONNX_RUNTIME;
        out.throughput_docs_sec = std::string(backend) == "llama.cpp"
                                      ? static_cast<float>(100 + 40 * config.batch_size - 6 * config.batch_size * config.batch_size)
                                      : static_cast<float>(10 * config.threads + config.batch_size / 32);
        out.latency_p50_ms = 1.0f;
        return VOREL_OK;
    };
}

// "Pellor/bge-base-en-v1.5" fails with a runtime error. Every other result depends only on the
// code's length: a 10-character code gives 2 workers, throughput 20 and latency 3.
inline TuneModel select_tune() {
    return [](const char* code, vorel_tuning_result_t& out) {
        const std::string c = code;
        if (c == "Pellor/bge-base-en-v1.5") return VOREL_ERR_ONNX_RUNTIME;
        out = vorel_tuning_result_t{};
        out.workers = static_cast<int>(c.size() % 3) + 1;
        out.threads = 2;
        out.batch_size = 32;
        out.throughput_docs_sec = 10.0 + static_cast<double>(c.size());
        out.latency_ms = static_cast<double>(c.size() % 7);
        return VOREL_OK;
    };
}

inline const char* const kRerankerModel = "fixture-reranker";
inline const char* const kTextCode = "Ostrum/all-MiniLM-L6-v2-onnx";

}  // namespace vorel_fixture

namespace vorel_fixture {

// What a call printed on the standard error stream (the descriptor itself, so
// that every way of printing is caught).
template <typename F>
std::string capture_stderr(F&& call) {
    // Flushing first keeps output buffered before the call out of the capture. fd 2 is duplicated
    // so it can be restored after the call, and the second flush pushes the call's own buffered
    // output into the temporary file before the swap back.
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(sink), 2);
    call();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // Rewinds to the start, because writing left the file position at the end.
    std::rewind(sink);
    for (int c = std::fgetc(sink); c != EOF; c = std::fgetc(sink)) text += static_cast<char>(c);
    std::fclose(sink);
    return text;
}

inline std::string number(double v) {
    char buffer[64];
    // Seventeen significant digits are enough to reproduce any double exactly, so recorded text
    // can be compared character for character.
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Each describe overload writes one line with fields in a fixed order. A change to any field or
// its formatting therefore shows up in the scenario text.
inline std::string describe(const vorel_reranker_tuning_result_t& r) {
    return "threads=" + std::to_string(r.threads) + " batch_size=" + std::to_string(r.batch_size) +
           " max_tokens=" + std::to_string(r.max_tokens) + " throughput=" + number(r.throughput_docs_sec) +
           " latency=" + number(r.latency_ms) + " p95=" + number(r.p95_latency_ms) + " memory=" + number(r.memory_mb);
}

inline std::string describe(const vorel_sparse_tuning_result_t& r) {
    return "top_k=" + std::to_string(r.top_k) + " min_weight=" + number(r.min_weight) +
           " storage=" + std::to_string(r.storage) + " threads=" + std::to_string(r.threads) +
           " batch_size=" + std::to_string(r.batch_size) + " throughput=" + number(r.throughput) +
           " latency=" + number(r.latency_ms) + " memory=" + number(r.memory_mb);
}

inline std::string describe(const vorel_image_tuning_result_t& r) {
    return "threads=" + std::to_string(r.threads) + " batch_size=" + std::to_string(r.batch_size) +
           " throughput=" + number(r.throughput) + " latency=" + number(r.latency_ms) + " memory=" + number(r.memory_mb);
}

inline std::string describe(const vorel_tuning_result_t& r) {
    return "workers=" + std::to_string(r.workers) + " threads=" + std::to_string(r.threads) +
           " batch_size=" + std::to_string(r.batch_size) + " throughput=" + number(r.throughput_docs_sec) +
           " latency=" + number(r.latency_ms) + " memory=" + number(r.memory_mb);
}

inline std::string describe(const vorel_benchmark_metrics_t& m) {
    return "backend=" + std::string(m.config.backend) + " threads=" + std::to_string(m.config.threads) +
           " batch_size=" + std::to_string(m.config.batch_size) + " sessions=" + std::to_string(m.config.sessions) +
           " throughput=" + number(m.throughput_docs_sec);
}

inline std::string describe(const vorel_auto_select_result_t& r) {
    // Null name and code pointers are printed as "-", so a failed selection still describes
    // without dereferencing null.
    return std::string("code=") + (r.model_code ? r.model_code : "-") + " name=" + (r.name ? r.name : "-") +
           " dim=" + std::to_string(r.dim) + " workers=" + std::to_string(r.workers) +
           " throughput=" + number(r.throughput_docs_sec) + " memory=" + number(r.memory_mb) +
           " score=" + number(r.score);
}

// One scenario: its name, status, result and progress lines.
template <typename Call>
std::string scenario(const std::string& name, Call&& call) {
    // The block is "== name", then the status, the result, and one "log " line for each line
    // printed on stderr. A last line without a newline is still recorded, and a call that printed
    // nothing adds no log lines.
    std::string result;
    vorel_status_t status = VOREL_OK;
    const std::string log = capture_stderr([&] { status = call(result); });
    std::string block = "== " + name + "\nstatus " + std::to_string(status) + "\nresult " + result + "\n";
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        block += "log " + log.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return block;
}

// Every scenario in order. Reranker searches read and write their result file
// below $HOME, which the caller points at a fresh directory; each scenario
// that could read one starts without it.
inline std::string run_all_scenarios(const std::function<void()>& forget_reranker_result) {
    // One environment and one scripted timer are shared by every reranker scenario except the
    // "nothing measured" case.
    const RerankerTuneEnv env{4, reranker_timer()};
    std::string text;
    // Two modes times five objectives gives ten searches. Each is preceded by
    // forget_reranker_result, so none of them can read an earlier search's stored result.
    for (vorel_autotune_mode_t mode : {VOREL_AUTOTUNE_FAST, VOREL_AUTOTUNE_BALANCED}) {
        for (int objective = 0; objective <= 4; ++objective) {
            forget_reranker_result();
            text += scenario("reranker_autotune mode=" + std::to_string(mode) + " objective=" + std::to_string(objective),
                             [&](std::string& result) {
                                 vorel_reranker_tuning_result_t out{};
                                 const vorel_status_t s = reranker_autotune_search(
                                     env, kRerankerModel, mode, static_cast<vorel_objective_t>(objective), &out);
                                 result = describe(out);
                                 return s;
                             });
        }
    }
    // Unlike the searches before it, this one is not preceded by forget_reranker_result, so it
    // runs with whatever result file the previous search left behind.
    text += scenario("reranker_autotune stored", [&](std::string& result) {
        vorel_reranker_tuning_result_t out{};
        const vorel_status_t s = reranker_autotune_search(env, kRerankerModel, VOREL_AUTOTUNE_FAST, VOREL_OBJECTIVE_LATENCY, &out);
        result = describe(out);
        return s;
    });
    // Two budgets times three minimum token counts, plus one auto-config search per budget, gives
    // eight scenarios, each started without a stored result.
    for (double budget : {60.0, 1.0}) {
        for (int min_tokens : {0, 100, 300}) {
            forget_reranker_result();
            text += scenario("reranker_constrained budget=" + number(budget) + " min_tokens=" + std::to_string(min_tokens),
                             [&](std::string& result) {
                                 vorel_reranker_tuning_result_t out{};
                                 const vorel_status_t s = reranker_constrained_search(
                                     env, kRerankerModel, VOREL_AUTOTUNE_BALANCED, VOREL_OBJECTIVE_THROUGHPUT,
                                     min_tokens, &out, budget);
                                 result = describe(out);
                                 return s;
                             });
        }
        forget_reranker_result();
        text += scenario("reranker_auto_config budget=" + number(budget), [&](std::string& result) {
            vorel_reranker_tuning_result_t out{};
            const vorel_status_t s =
                reranker_auto_config_search(env, kRerankerModel, VOREL_OBJECTIVE_BALANCED, &out, budget);
            result = describe(out);
            return s;
        });
    }
    // These four custom searches run without calling forget_reranker_result first.
    for (int objective = 0; objective <= 3; ++objective) {
        text += scenario("reranker_custom objective=" + std::to_string(objective), [&](std::string& result) {
            vorel_reranker_tuning_result_t out{};
            const vorel_status_t s = reranker_custom_search(env, 3, VOREL_AUTOTUNE_FAST,
                                                            static_cast<vorel_objective_t>(objective), &out);
            result = describe(out);
            return s;
        });
    }
    text += scenario("reranker_custom nothing measured", [&](std::string& result) {
        vorel_reranker_tuning_result_t out{};
        // A timer that fails every trial, recording what status and result a custom search reports
        // when no configuration could be measured.
        const RerankerTuneEnv none{4, [](const RerankerTrial&, int, int) -> std::optional<std::vector<double>> {
                                       return std::nullopt;
                                   }};
        const vorel_status_t s = reranker_custom_search(none, 3, VOREL_AUTOTUNE_FAST, VOREL_OBJECTIVE_LATENCY, &out);
        result = describe(out);
        return s;
    });
    for (vorel_autotune_mode_t mode : {VOREL_AUTOTUNE_FAST, VOREL_AUTOTUNE_QUALITY}) {
        text += scenario("sparse_autotune mode=" + std::to_string(mode), [&](std::string& result) {
            result = describe(sparse_autotune_search(sparse_timer(), mode));
            return VOREL_OK;
        });
        text += scenario("image_autotune mode=" + std::to_string(mode), [&](std::string& result) {
            result = describe(image_autotune_search(image_timer(), mode));
            return VOREL_OK;
        });
    }
    text += scenario("sparse_best_config", [&](std::string& result) {
        vorel_sparse_tuning_result_t out{};
        const vorel_status_t s = sparse_best_config_search(sparse_call_timer(), 8, 4, &out);
        out.latency_ms = 0;  // total wall time of the search: not scripted
        result = describe(out);
        return s;
    });
    for (int max_sessions : {1, 3, 6}) {
        text += scenario("detect_sessions max=" + std::to_string(max_sessions), [&](std::string& result) {
            // Starts at −1, so the recorded text shows whether detect_optimal_sessions wrote the
            // throughput.
            float throughput = -1;
            const int best = detect_optimal_sessions("scripted.gguf", max_sessions, &throughput, pool_measure());
            result = "sessions=" + std::to_string(best) + " throughput=" + number(throughput);
            return VOREL_OK;
        });
    }
    // The two backend names select the two throughput formulas of benchmark_run_script.
    for (const char* backend : {"onnx", "llama.cpp"}) {
        text += scenario(std::string("benchmark_autotune ") + backend, [&](std::string& result) {
            vorel_benchmark_metrics_t out{};
            const vorel_status_t s = benchmark_autotune(backend, benchmark_run_script(), out);
            result = describe(out);
            return s;
        });
    }
    // Each use case runs auto_select_model against the scripted select_tune, including its failing
    // model code.
    for (const char* use_case : {"speed", "balanced", "quality"}) {
        text += scenario(std::string("auto_select ") + use_case, [&](std::string& result) {
            vorel_auto_select_result_t out{};
            const vorel_status_t s = auto_select_model(use_case, select_tune(), out);
            result = describe(out);
            return s;
        });
    }
    // The blocks are concatenated in the fixed order above, so the whole text can be compared
    // against a recorded copy in one piece.
    return text;
}

}  // namespace vorel_fixture
