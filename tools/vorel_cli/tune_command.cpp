/*
 * Runs the library's autotuner for one catalogue model and prints the chosen settings as one JSON
 * line. run_tune checks the positional words (a known kind, then exactly one model code). It sends
 * text models to tune_text, which tunes on the lines of a --texts file when given, and the other
 * kinds to the unified tuner. Both paths print the record before checking whether anything was
 * measured, and exit with 1 when the measured throughput is not positive.
 */
#include "tune_command.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vorel.h"

namespace {

vorel_autotune_mode_t mode_of(const Args& args) {
    const std::string name = args.text("--mode");
    // --mode is matched against each mode's own name from vorel_mode_to_string, so the accepted
    // spellings are whatever the library returns.
    for (vorel_autotune_mode_t mode : {VOREL_AUTOTUNE_FAST, VOREL_AUTOTUNE_BALANCED, VOREL_AUTOTUNE_QUALITY}) {
        if (name == vorel_mode_to_string(mode)) return mode;
    }
    return VOREL_AUTOTUNE_BALANCED;  // the option table admits only the three names
}

// Non-empty lines of the file; false when it cannot be read or has none.
bool read_texts(const std::string& path, std::vector<std::string>* texts) {
    std::ifstream file(path);
    if (!file) {
        std::fprintf(stderr, "vorel: cannot read %s\n", path.c_str());
        return false;
    }
    // Empty lines are skipped, so a file of only blank lines counts as holding no texts.
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) texts->push_back(line);
    if (texts->empty()) {
        std::fprintf(stderr, "vorel: %s holds no texts\n", path.c_str());
        return false;
    }
    return true;
}

int tune_text(const Args& args, const std::string& model_code) {
    std::vector<std::string> texts;
    // An unreadable or empty --texts file is a usage error (2); without --texts the vector stays
    // empty and the plain vorel_autotune call is used instead.
    if (args.given("--texts") && !read_texts(args.text("--texts"), &texts)) return 2;
    vorel_tuning_result_t result{};
    vorel_status_t status;
    if (texts.empty()) {
        status = vorel_autotune(model_code.c_str(), mode_of(args), &result);
    } else {
        // The pointers refer into `texts`, which lives until the function returns, so they stay
        // valid across the library call.
        std::vector<const char*> pointers;
        for (const std::string& t : texts) pointers.push_back(t.c_str());
        // The library receives the text count as an int; it is taken from the number of non-empty
        // lines read.
        status = vorel_autotune_custom(model_code.c_str(), pointers.data(), static_cast<int>(pointers.size()),
                                       mode_of(args), &result);
    }
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: tuning %s failed: %s\n", model_code.c_str(), vorel_status_message(status));
        return 1;
    }
    // The record is printed even when nothing was measured; the check below only adds the message
    // and the exit code.
    std::printf(
        "{\"workers\": %d, \"threads\": %d, \"batch_size\": %d, \"throughput_docs_sec\": %.9g, "
        "\"latency_ms\": %.9g, \"memory_mb\": %.9g}\n",
        result.workers, result.threads, result.batch_size, result.throughput_docs_sec, result.latency_ms,
        result.memory_mb);
    // Written as `!(x > 0)` rather than `x <= 0` so that a NaN throughput also counts as nothing
    // measured.
    if (!(result.throughput_docs_sec > 0)) {
        std::fprintf(stderr,
                     "vorel: nothing could be measured; tuning never downloads, so the model's files must be in "
                     "the model cache first\n");
        return 1;
    }
    return 0;
}

struct TuneKind {
    const char* name;
    vorel_task_t task;
};

// Maps each kind word accepted on the command line to the library's task; only "text" takes the
// separate tune_text path.
const TuneKind kKinds[] = {
    {"text", VOREL_TASK_TEXT}, {"rerank", VOREL_TASK_RERANK}, {"sparse", VOREL_TASK_SPARSE}, {"image", VOREL_TASK_IMAGE}};

}  // namespace

int run_tune(const Args& args) {
    const std::vector<std::string>& words = args.positional();
    if (words.empty()) return usage_error("tune needs a kind: text, rerank, sparse or image");
    const TuneKind* kind = nullptr;
    // Every entry is scanned without stopping; the names are distinct, so at most one matches.
    for (const TuneKind& k : kKinds) kind = words[0] == k.name ? &k : kind;
    if (kind == nullptr) {
        return usage_error("unknown tuning kind '%s' (one of: text, rerank, sparse, image)", words[0].c_str());
    }
    if (words.size() < 2) {
        // The hint points at the models listing, where the rerank kind is called "reranker"; other
        // kinds keep their own word.
        return usage_error("tune %s needs a model code (see 'vorel models %s')", kind->name,
                           std::strcmp(kind->name, "rerank") == 0 ? "reranker" : kind->name);
    }
    if (words.size() > 2) return usage_error("tune %s takes one model, not also '%s'", kind->name, words[2].c_str());
    const bool text = std::strcmp(kind->name, "text") == 0;
    // --texts is refused for non-text kinds before any tuning starts.
    if (!text && args.given("--texts")) return usage_error("--texts is for tune text only");
    if (text) return tune_text(args, words[1]);

    // Zero-initialised so that any field the library leaves unset prints as 0.
    vorel_unified_tuning_result_t r{};
    const vorel_status_t status = vorel_autotune_unified(kind->task, words[1].c_str(), mode_of(args), &r);
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: tuning %s failed: %s\n", words[1].c_str(), vorel_status_message(status));
        return 1;
    }
    std::printf(
        "{\"task\": %d, \"threads\": %d, \"batch_size\": %d, \"workers\": %d, \"max_tokens\": %d, \"top_k\": %d, "
        "\"min_weight\": %.9g, \"storage\": %d, \"throughput\": %.9g, \"latency_ms\": %.9g, \"p95_latency_ms\": %.9g, "
        "\"memory_mb\": %.9g}\n",
        r.task, r.threads, r.batch_size, r.workers, r.max_tokens, r.top_k, static_cast<double>(r.min_weight), r.storage,
        r.throughput, r.latency_ms, r.p95_latency_ms, r.memory_mb);
    // As for text tuning, a NaN or zero throughput means nothing was measured; unlike text tuning,
    // this message points at loading or downloading the model.
    if (!(r.throughput > 0)) {
        std::fprintf(stderr, "vorel: nothing could be measured: the model could not be loaded or downloaded\n");
        return 1;
    }
    return 0;
}
