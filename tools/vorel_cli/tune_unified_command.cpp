/*
 * Parses the arguments of tune rerank, sparse or image directly from argc and argv, runs the
 * library's unified tuner for the named model, and prints its record as one JSON line.
 * run_tune_unified returns -1 when `kind` is none of the three, so the caller can treat the word
 * some other way. Argument problems give 2, and a failed or unmeasured tuning gives 1.
 */
#include "tune_unified_command.h"
#include "tune_command.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vorel.h"

namespace {

struct Task {
    const char* kind;
    vorel_task_t task;
};

const Task kTasks[] = {{"rerank", VOREL_TASK_RERANK}, {"sparse", VOREL_TASK_SPARSE}, {"image", VOREL_TASK_IMAGE}};

}  // namespace

int run_tune_unified(const char* kind, int argc, char** argv) {
    const Task* task = nullptr;
    // Every table entry is compared; the kinds are distinct, so at most one matches.
    for (const Task& t : kTasks) task = std::strcmp(kind, t.kind) == 0 ? &t : task;
    if (task == nullptr) return -1;

    std::string model;
    vorel_autotune_mode_t mode = VOREL_AUTOTUNE_BALANCED;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // --mode consumes the next argument as its value, and the index is advanced past it so the
        // value is not read as the model.
        if (arg == "--mode") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vorel: --mode needs a value\n");
                return 2;
            }
            if (!parse_tune_mode(argv[++i], &mode)) return 2;
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "vorel: unknown option '%s'\n", arg.c_str());
            return 2;
        } else if (model.empty()) {
            model = arg;
        } else {
            std::fprintf(stderr, "vorel: tune %s takes one model, not also '%s'\n", kind, arg.c_str());
            return 2;
        }
    }
    if (model.empty()) {
        std::fprintf(stderr, "vorel: tune %s needs a model code (see 'vorel models')\n", kind);
        return 2;
    }

    vorel_unified_tuning_result_t r{};
    const vorel_status_t status = vorel_autotune_unified(task->task, model.c_str(), mode, &r);
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: tuning %s failed: %s\n", model.c_str(), vorel_status_message(status));
        return 1;
    }
    std::printf(
        "{\"task\": %d, \"threads\": %d, \"batch_size\": %d, \"workers\": %d, \"max_tokens\": %d, \"top_k\": %d, "
        "\"min_weight\": %.9g, \"storage\": %d, \"throughput\": %.9g, \"latency_ms\": %.9g, \"p95_latency_ms\": %.9g, "
        "\"memory_mb\": %.9g}\n",
        r.task, r.threads, r.batch_size, r.workers, r.max_tokens, r.top_k, static_cast<double>(r.min_weight), r.storage,
        r.throughput, r.latency_ms, r.p95_latency_ms, r.memory_mb);
    // Flushing here makes a failed write of the record to standard output end with 1 before the
    // throughput check.
    if (std::fflush(stdout) != 0) return 1;
    // `!(x > 0)` also treats a NaN throughput as nothing measured.
    if (!(r.throughput > 0)) {
        std::fprintf(stderr, "vorel: nothing could be measured: the model could not be loaded or downloaded\n");
        return 1;
    }
    return 0;
}
