/*
 * Implements the bench command. read_bench_args turns the parsed command line into a BenchArgs,
 * choosing the corpus and, when --backend is absent, the backend from what the library reports
 * about the model path. run_bench then takes one of two paths: with --compare it hands an ONNX
 * directory and a GGUF file to vorel_benchmark_compare, otherwise it builds a backend config with
 * config_for and calls vorel_benchmark_run for the single model. The resulting metrics are
 * gathered in one vector and printed either as one JSON object per run or as one table. The exit
 * status is 2 for a malformed command line, 1 when a benchmark fails or a comparison yields fewer
 * than two runs, and 0 otherwise.
 */
#include "bench_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli_io.h"
#include "vorel.h"

namespace {

// Maps a --corpus word to the library's corpus type; read_bench_args scans kCorpora for an exact
// match.
struct CorpusName {
    const char* name;
    vorel_corpus_type_t type;
};
constexpr CorpusName kCorpora[] = {
    {"short", VOREL_CORPUS_SHORT},         {"medium", VOREL_CORPUS_MEDIUM}, {"long", VOREL_CORPUS_LONG},
    {"very-long", VOREL_CORPUS_VERY_LONG}, {"all", VOREL_CORPUS_ALL},       {"multilingual", VOREL_CORPUS_MULTILINGUAL},
    {"edge", VOREL_CORPUS_EDGE},
};

// Holds the parsed bench options, filled by read_bench_args and read by config_for and run_bench.
struct BenchArgs {
    std::string model;
    std::string backend;  // empty: from the model path
    std::string compare_onnx;
    std::string compare_gguf;
    bool compare = false;
    vorel_corpus_type_t corpus = VOREL_CORPUS_ALL;
    std::string corpus_name;
    // Any negative value is replaced in config_for: 4 for onnx, 1 for llama.cpp.
    int threads = -1;  // -1: the backend's default
    // Any value below 1 is replaced in config_for: 64 for onnx, 4 otherwise.
    int batch_size = -1;
    // Used only for non-onnx backends; config_for forces 1 session for onnx.
    int sessions = 0;
    bool json = false;
};

// Returns false (after printing why) on a malformed command line.
bool read_bench_args(const Args& args, BenchArgs* out) {
    out->backend = args.text("--backend");
    out->corpus_name = args.text("--corpus");
    // A name that matches no entry leaves corpus at VOREL_CORPUS_ALL, while corpus_name keeps the
    // text as given and is what the output prints.
    for (const CorpusName& c : kCorpora) {
        if (out->corpus_name == c.name) out->corpus = c.type;
    }
    // Set only when given, so the -1 sentinel reaches config_for and picks the backend default.
    if (args.given("--threads")) out->threads = static_cast<int>(args.integer("--threads"));
    if (args.given("--batch-size")) out->batch_size = static_cast<int>(args.integer("--batch-size"));
    // Unlike the two options above, this one is read whether or not it was given.
    out->sessions = static_cast<int>(args.integer("--sessions"));
    out->compare = args.flag("--compare");
    out->json = args.flag("--json");
    const std::vector<std::string>& positional = args.positional();
    // Compare mode wants exactly two positionals in the order ONNX directory, then GGUF file, and
    // skips backend detection.
    if (out->compare) {
        if (positional.size() != 2) {
            usage_error("bench --compare needs an ONNX model directory and a GGUF file");
            return false;
        }
        out->compare_onnx = positional[0];
        out->compare_gguf = positional[1];
        return true;
    }
    if (positional.size() != 1) {
        usage_error("bench needs one model (a model directory or a GGUF file)");
        return false;
    }
    out->model = positional[0];
    // Only an explicit --backend skips detection; any source other than GGUF falls back to "onnx".
    if (out->backend.empty()) {
        // The library says which files it opens with llama.cpp.
        const vorel_model_source_t source = vorel_model_source(VOREL_MODEL_KIND_TEXT, out->model.c_str(), nullptr);
        out->backend = source == VOREL_MODEL_SOURCE_GGUF ? "llama.cpp" : "onnx";
    }
    return true;
}

// Prints one run as a single JSON line; the model name and backend go through append_json_string
// so that quotes or control bytes in them are escaped.
void print_json(const vorel_benchmark_metrics_t& m, const char* corpus) {
    std::string names;
    append_json_string(&names, m.model_name);
    names += ", \"backend\": ";
    append_json_string(&names, m.backend);
    std::printf("{\"model_name\": %s", names.c_str());
    std::printf(", \"corpus\": \"%s\", \"threads\": %d, \"batch_size\": %d, \"sessions\": %d, \"num_docs\": %d, "
                "\"dim\": %d, \"load_time_ms\": %.3f, \"throughput_docs_sec\": %.3f, \"latency_p50_ms\": %.3f, "
                "\"latency_p95_ms\": %.3f}\n",
                corpus, m.config.threads, m.config.batch_size, m.config.sessions, m.num_docs, m.dim,
                static_cast<double>(m.load_time_ms), static_cast<double>(m.throughput_docs_sec),
                static_cast<double>(m.latency_p50_ms), static_cast<double>(m.latency_p95_ms));
}

// The header widths match the row format column for column; run_bench calls this only with at
// least one run.
void print_table(const std::vector<vorel_benchmark_metrics_t>& runs, const char* corpus) {
    std::printf("%-28s %-10s %-12s %5s %5s %7s %6s %8s %9s %10s %8s %8s\n", "model", "backend", "corpus", "docs",
                "dim", "threads", "batch", "sessions", "load ms", "docs/s", "p50 ms", "p95 ms");
    for (const auto& m : runs) {
        std::printf("%-28s %-10s %-12s %5d %5d %7d %6d %8d %9.1f %10.1f %8.2f %8.2f\n", m.model_name, m.backend, corpus,
                    m.num_docs, m.dim, m.config.threads, m.config.batch_size, m.config.sessions,
                    static_cast<double>(m.load_time_ms), static_cast<double>(m.throughput_docs_sec),
                    static_cast<double>(m.latency_p50_ms), static_cast<double>(m.latency_p95_ms));
    }
}

// For example, backend "onnx" with no options gives threads 4, batch 64, sessions 1, while
// "llama.cpp" with --threads 2 gives threads 2, batch 4 and the --sessions value.
vorel_backend_config_t config_for(const BenchArgs& args) {
    // Defaults as in the comparison: ONNX 4 threads and batches of 64;
    // llama.cpp 4 sessions of one thread.
    const bool onnx = args.backend == "onnx";
    vorel_backend_config_t config{};
    // snprintf truncates the name to the fixed buffer and always terminates it.
    std::snprintf(config.backend, sizeof config.backend, "%s", args.backend.c_str());
    config.threads = args.threads >= 0 ? args.threads : onnx ? 4 : 1;
    config.batch_size = args.batch_size >= 1 ? args.batch_size : onnx ? 64 : 4;
    config.sessions = onnx ? 1 : args.sessions;
    return config;
}

}  // namespace

int run_bench(const Args& options) {
    BenchArgs args;
    if (!read_bench_args(options, &args)) return 2;
    std::vector<vorel_benchmark_metrics_t> runs;
    int status_code = 0;
    if (args.compare) {
        // Room for the two comparison runs; count says how many of them were filled, and only
        // those are copied into runs.
        vorel_benchmark_metrics_t results[2];
        const int count = vorel_benchmark_compare(args.compare_onnx.c_str(), args.compare_gguf.c_str(), args.corpus,
                                                  results);
        runs.assign(results, results + count);
        bool onnx_done = false, gguf_done = false;
        // Any backend name other than "onnx" counts as the GGUF run, so each missing side gets its
        // own message.
        for (const auto& m : runs) (std::strcmp(m.backend, "onnx") == 0 ? onnx_done : gguf_done) = true;
        if (!onnx_done) std::fprintf(stderr, "vorel: cannot benchmark the ONNX model %s\n", args.compare_onnx.c_str());
        if (!gguf_done) std::fprintf(stderr, "vorel: cannot benchmark the GGUF model %s\n", args.compare_gguf.c_str());
        // A partial comparison still prints the run it has, but the command exits with 1.
        if (count < 2) status_code = 1;
    } else {
        const vorel_backend_config_t config = config_for(args);
        vorel_benchmark_metrics_t metrics;
        const vorel_status_t status =
            vorel_benchmark_run(args.model.c_str(), args.backend.c_str(), args.corpus, &config, &metrics);
        // The ": detail" part is added only when vorel_last_error is non-empty, e.g. "vorel:
        // cannot benchmark m: <status message>" when there is no detail.
        if (status != VOREL_OK) {
            std::fprintf(stderr, "vorel: cannot benchmark %s: %s%s%s\n", args.model.c_str(), vorel_status_message(status),
                         *vorel_last_error() ? ": " : "", vorel_last_error());
            return 1;
        }
        runs.push_back(metrics);
    }
    // With no runs at all, neither form prints anything.
    if (args.json) {
        for (const auto& m : runs) print_json(m, args.corpus_name.c_str());
    } else if (!runs.empty()) {
        print_table(runs, args.corpus_name.c_str());
    }
    return status_code;
}
