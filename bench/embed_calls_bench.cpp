// The C interface's embed call on a text file, for bench/python_package_bench.py:
// one warm-up pass, then ROUNDS passes over the texts in calls of BATCH texts.
// Prints one line per pass: "pass SECONDS CALLS".
//
// usage: embed_calls_bench MODEL_DIR TEXTS_FILE [BATCH=32] [THREADS=1] [ROUNDS=1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vorel.h"

namespace {

// Embeds the texts in consecutive slices of `batch` and counts the calls; 0 as the batch argument
// leaves the handle's own batch size. It stops at the first failed call, with *calls counting only
// the calls that succeeded.
bool embed_pass(vorel_text_embedding* model, std::vector<const char*>& texts, int batch, int* calls) {
    *calls = 0;
    for (size_t start = 0; start < texts.size(); start += static_cast<size_t>(batch)) {
        // The last slice takes the remainder; 70 texts in calls of 32 give 32, 32 and 6, so *calls
        // ends at 3.
        const int n = static_cast<int>(std::min(texts.size() - start, static_cast<size_t>(batch)));
        vorel_embeddings_t out = {};
        if (vorel_text_embedding_embed(model, texts.data() + start, n, 0, &out) != VOREL_OK) return false;
        vorel_embeddings_free(&out);
        ++*calls;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL_DIR TEXTS_FILE [BATCH=32] [THREADS=1] [ROUNDS=1]\n", argv[0]);
        return 2;
    }
    const int batch = argc > 3 ? std::atoi(argv[3]) : 32;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 1;
    // A batch of 0 would add 0 to `start` each time and never end embed_pass's loop.
    if (batch < 1 || rounds < 1) {
        std::fprintf(stderr, "BATCH and ROUNDS must be positive\n");
        return 2;
    }
    std::ifstream file(argv[2]);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    std::vector<const char*> texts;
    // The pointers point into `lines`, which is complete before this loop and not changed
    // afterwards.
    for (const std::string& line : lines) texts.push_back(line.c_str());
    if (texts.empty()) {
        std::fprintf(stderr, "no texts in %s\n", argv[2]);
        return 2;
    }

    vorel_text_options_t options = vorel_text_options_default();
    options.num_threads = threads;
    options.offline = 1;
    vorel_text_embedding* model = nullptr;
    if (vorel_text_embedding_create_from_path(argv[1], &options, &model) != VOREL_OK) {
        std::fprintf(stderr, "%s\n", vorel_last_error());
        return 1;
    }
    int calls = 0;
    // Untimed warm-up pass; the timed loop overwrites its count of calls.
    bool ok = embed_pass(model, texts, batch, &calls);
    // A pass that fails still prints its line, with only the calls it completed, and no later pass
    // runs.
    for (int r = 0; ok && r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        ok = embed_pass(model, texts, batch, &calls);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("pass %.6f %d\n", seconds, calls);
        std::fflush(stdout);
    }
    if (!ok) std::fprintf(stderr, "%s\n", vorel_last_error());
    vorel_text_embedding_free(model);
    // 0 when every pass succeeded; 1 when opening the model or an embed call failed; 2 for bad
    // arguments or an empty file.
    return ok ? 0 : 1;
}
