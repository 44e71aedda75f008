/*
 * Parses the select command line into SelectArgs and runs one of two library searches. With
 * --use-case, vorel_auto_select_model tunes the built-in text models and the winner is printed.
 * Otherwise, vorel_benchmark_select_model_with_report benchmarks the models below a directory, and
 * print_candidate prints one table row per candidate through the report callback, under the header
 * that run_select prints first; the winner follows.
 */
#include "select_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "vorel.h"

namespace {

// constraints are handed to the library only when constrained is set; fields not given stay 0.
struct SelectArgs {
    std::string dir;
    std::string use_case;
    int preset = 0;
    vorel_selection_constraints_t constraints{0, 0, 0};
    bool constrained = false;
};

// Returns false (after printing why) on a malformed command line.
bool read_select_args(const Args& args, SelectArgs* out) {
    out->use_case = args.text("--use-case");
    out->preset = static_cast<int>(args.integer("--preset"));
    const std::pair<const char*, float*> constraints[] = {
        {"--min-quality", &out->constraints.min_quality},
        {"--min-throughput", &out->constraints.min_throughput},
        {"--max-size-mb", &out->constraints.max_size_mb},
    };
    // Giving only --max-size-mb 500, for example, sets constrained, and the library gets
    // min_quality and min_throughput of 0.
    for (const auto& c : constraints) {
        if (!args.given(c.first)) continue;
        *c.second = static_cast<float>(args.number(c.first));
        out->constrained = true;
    }
    const size_t positional = args.positional().size();
    // Directory mode needs exactly one positional argument; use-case mode takes none.
    if (out->use_case.empty() ? positional != 1 : positional != 0) {
        usage_error("select needs one model directory, or --use-case alone");
        return false;
    }
    if (positional == 1) out->dir = args.positional()[0];
    return true;
}

// Column widths match the header printed in run_select, and the sessions column shows
// config.batch_size.
void print_candidate(const vorel_benchmark_metrics_t* m, int dominated, void*) {
    std::printf("%-32s %7.3f %10.1f %9.2f %8d %7.3f %-9s\n", m->model_name, static_cast<double>(m->quality),
                static_cast<double>(m->throughput_docs_sec), static_cast<double>(m->size_mb), m->config.batch_size,
                static_cast<double>(m->score), dominated ? "yes" : "no");
}

int select_by_use_case(const SelectArgs& args) {
    vorel_auto_select_result_t result{};
    const vorel_status_t status = vorel_auto_select_model(args.use_case.c_str(), &result);
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: no model could be tuned: %s\n", vorel_status_message(status));
        return 1;
    }
    std::printf("winner: %s (%s): %d workers, %d threads, batch size %d, %.1f docs/s, %.2f ms/doc, score %.1f\n",
                result.name, result.model_code, result.workers, result.threads, result.batch_size,
                result.throughput_docs_sec, result.latency_ms, result.score);
    return 0;
}

}  // namespace

// Returns 2 for a malformed command line and 1 when the library cannot choose.
int run_select(const Args& options) {
    SelectArgs args;
    if (!read_select_args(options, &args)) return 2;
    if (!args.use_case.empty()) return select_by_use_case(args);
    std::printf("%-32s %7s %10s %9s %8s %7s %-9s\n", "model", "quality", "docs/s", "size MiB", "sessions", "score",
                "dominated");
    vorel_benchmark_metrics_t winner;
    // Zeroed so that the winner record is fully defined before the library fills it.
    std::memset(&winner, 0, sizeof winner);
    const vorel_status_t status = vorel_benchmark_select_model_with_report(
        args.dir.c_str(), args.preset, args.constrained ? &args.constraints : nullptr, nullptr, print_candidate,
        nullptr, &winner);
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: no model chosen in %s: %s\n", args.dir.c_str(), vorel_status_message(status));
        return 1;
    }
    // For example, a batch size of 1 prints "1 session", and 4 prints "4 sessions".
    std::printf("winner: %s (%s), %d session%s\n", winner.model_name, winner.model_path, winner.config.batch_size,
                winner.config.batch_size == 1 ? "" : "s");
    return 0;
}
