// Text autotune on a realistic-shape encoder (6 layers, hidden 384, 12 heads,
// vocabulary 30522) placed in a scratch model cache as text catalogue row 0:
// wall time of a fast-mode search and of a full (balanced) search, then the
// full search's winner against the handle's default options (one handle,
// runtime-default threads, batch 256) on the same 64-document corpus, measured
// the way the search measures, in interleaved rounds (medians).
//
// usage: text_autotune_bench [MODEL_DIR] [ROUNDS=3]
// Without MODEL_DIR the model is generated into <build>/bench-models/ with
// tools/fixtures/make_fixtures.py encoder --preset realistic.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_util.h"
#include "tune/text_autotune.h"
#include "vorel.h"

namespace {

namespace fs = std::filesystem;
using namespace benchutil;

constexpr const char* kCode = "Ostrum/all-MiniLM-L6-v2-onnx";  // text row 0

std::string ensure_model(int argc, char** argv) {
    if (argc > 1) return argv[1];
    return generated_model(std::string(VOREL_BINARY_DIR) + "/bench-models/minilm-realistic", VOREL_SOURCE_DIR,
                           VOREL_LLAMA_SRC_DIR, "encoder --preset realistic");
}

// A scratch HOME and model cache holding links to the model's files.
std::string place_as_catalogue_model(const std::string& model_dir) {
    std::string scratch = (fs::temp_directory_path() / "vorel-autotune-bench-XXXXXX").string();
    if (mkdtemp(scratch.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const fs::path cache = fs::path(scratch) / "models" / "models--Ostrum-all-MiniLM-L6-v2-onnx";
    fs::create_directories(cache);
    for (const char* file : {"model.onnx", "tokenizer.json", "config.json"})
        fs::create_symlink(fs::absolute(fs::path(model_dir) / file), cache / file);
    setenv("HOME", scratch.c_str(), 1);
    setenv("LIBVOREL_CACHE_DIR", (scratch + "/models").c_str(), 1);
    unsetenv("MORVANE_CACHE_DIR");
    return scratch;
}

double timed_search(vorel_autotune_mode_t mode, vorel_tuning_result_t* out) {
    vorel_autotune_clear_cache(kCode);
    const auto start = Clock::now();
    if (vorel_autotune(kCode, mode, out) != VOREL_OK || !(out->throughput_docs_sec > 0)) {
        std::fprintf(stderr, "the %s search measured nothing\n", vorel_mode_to_string(mode));
        std::exit(1);
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string model_dir = ensure_model(argc, argv);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string scratch = place_as_catalogue_model(model_dir);

    vorel_tuning_result_t fast{}, full{};
    const double fast_s = timed_search(VOREL_AUTOTUNE_FAST, &fast);
    const double full_s = timed_search(VOREL_AUTOTUNE_BALANCED, &full);

    const vorel_text_options_t defaults = vorel_text_options_default();
    const auto corpus = vorel::detail::synthetic_text_corpus(VOREL_AUTOTUNE_BALANCED);
    std::vector<double> tuned_tp, default_tp;
    for (int r = 0; r < rounds; ++r) {
        double latency = 0;
        tuned_tp.push_back(vorel::detail::benchmark_text_config(corpus, 0, full.workers, full.threads,
                                                                 full.batch_size, latency));
        default_tp.push_back(vorel::detail::benchmark_text_config(corpus, 0, 1, defaults.num_threads,
                                                                   defaults.batch_size, latency));
    }
    const double tuned = median(tuned_tp), base = median(default_tp);

    std::printf("model %s, %d logical processors\n", model_dir.c_str(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    std::printf("fast search:     %7.1f s  -> workers=%d threads=%d batch=%d, %.1f docs/s\n", fast_s, fast.workers,
                fast.threads, fast.batch_size, fast.throughput_docs_sec);
    std::printf("full search:     %7.1f s  -> workers=%d threads=%d batch=%d, %.1f docs/s\n", full_s, full.workers,
                full.threads, full.batch_size, full.throughput_docs_sec);
    std::printf("full/fast time:  %7.2f x\n", full_s / fast_s);
    std::printf("winner:   %8.1f docs/s (median of %d)\n", tuned, rounds);
    std::printf("defaults: %8.1f docs/s (1 handle, threads %d, batch %d)\n", base, defaults.num_threads,
                defaults.batch_size);
    std::printf("winner/defaults: %.2f\n", tuned / base);

    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
