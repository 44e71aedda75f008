// Opening text handles and timing one embed call through the public
// interface, as the benchmarks compare the library with its peers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "vorel.h"

namespace benchutil {

// A text handle on a model directory (threads and batch 0: the defaults);
// exits when it cannot be created.
inline vorel_text_embedding* open_text_model(const std::string& dir, int threads, int batch) {
    vorel_text_options_t options = vorel_text_options_default();
    options.num_threads = threads;
    options.batch_size = batch;
    vorel_text_embedding* h = nullptr;
    if (vorel_text_embedding_create_from_path(dir.c_str(), &options, &h) != VOREL_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", dir.c_str(), vorel_last_error());
        std::exit(1);
    }
    return h;
}

// Seconds of one embed call over every text; exits when it fails.
inline double embed_seconds(vorel_text_embedding* h, const std::vector<const char*>& texts, int batch = 0) {
    vorel_embeddings_t out{};
    const auto t = Clock::now();
    if (vorel_text_embedding_embed(h, const_cast<const char**>(texts.data()), static_cast<int>(texts.size()), batch,
                                   &out) != VOREL_OK) {
        std::fprintf(stderr, "embed failed: %s\n", vorel_last_error());
        std::exit(1);
    }
    const double s = seconds_since(t);
    vorel_embeddings_free(&out);
    return s;
}

}  // namespace benchutil
