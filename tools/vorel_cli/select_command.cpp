#include "select_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorel.h"

namespace {

struct SelectArgs {
    std::string dir;
    std::string use_case;
    int preset = 0;
    vorel_selection_constraints_t constraints{0, 0, 0};
    bool constrained = false;
};

bool parse_float(const char* option, const char* text, float* out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= -1e30 && v <= 1e30)) {
        std::fprintf(stderr, "vorel: %s takes a number, not '%s'\n", option, text);
        return false;
    }
    *out = static_cast<float>(v);
    return true;
}

// Returns false (after printing why) on a malformed command line.
bool parse_select_args(int argc, char** argv, SelectArgs* args) {
    int positional = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takes_value = arg == "--preset" || arg == "--min-quality" || arg == "--min-throughput" ||
                                 arg == "--max-size-mb" || arg == "--use-case";
        if (takes_value && i + 1 >= argc) {
            std::fprintf(stderr, "vorel: %s needs a value\n", arg.c_str());
            return false;
        }
        if (arg == "--use-case") {
            args->use_case = argv[++i];
            if (args->use_case != "speed" && args->use_case != "balanced" && args->use_case != "quality") {
                std::fprintf(stderr, "vorel: --use-case is speed, balanced or quality, not '%s'\n",
                             args->use_case.c_str());
                return false;
            }
        } else if (arg == "--preset") {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || v < 0 || v > 3) {
                std::fprintf(stderr, "vorel: --preset takes 0, 1, 2 or 3, not '%s'\n", argv[i]);
                return false;
            }
            args->preset = static_cast<int>(v);
        } else if (takes_value) {
            float* target = arg == "--min-quality"      ? &args->constraints.min_quality
                            : arg == "--min-throughput" ? &args->constraints.min_throughput
                                                        : &args->constraints.max_size_mb;
            if (!parse_float(arg.c_str(), argv[++i], target)) return false;
            args->constrained = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            std::fprintf(stderr, "vorel: unknown option '%s'\n", arg.c_str());
            return false;
        } else {
            args->dir = arg;
            ++positional;
        }
    }
    if (args->use_case.empty() ? positional != 1 : positional != 0) {
        std::fprintf(stderr, "vorel: select needs one model directory, or --use-case alone\n");
        return false;
    }
    return true;
}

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

int run_select(int argc, char** argv) {
    SelectArgs args;
    if (!parse_select_args(argc, argv, &args)) return 2;
    if (!args.use_case.empty()) return select_by_use_case(args);
    std::printf("%-32s %7s %10s %9s %8s %7s %-9s\n", "model", "quality", "docs/s", "size MiB", "sessions", "score",
                "dominated");
    vorel_benchmark_metrics_t winner;
    std::memset(&winner, 0, sizeof winner);
    const vorel_status_t status = vorel_benchmark_select_model_with_report(
        args.dir.c_str(), args.preset, args.constrained ? &args.constraints : nullptr, nullptr, print_candidate,
        nullptr, &winner);
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: no model chosen in %s: %s\n", args.dir.c_str(), vorel_status_message(status));
        return 1;
    }
    std::printf("winner: %s (%s), %d session%s\n", winner.model_name, winner.model_path, winner.config.batch_size,
                winner.config.batch_size == 1 ? "" : "s");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
