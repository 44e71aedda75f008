// Reranking: libvorel's rerank call against bare ONNX Runtime runs of the same
// pre-tokenised chunks (the floor), on a realistic-shape cross-encoder (6
// layers, hidden 384, vocabulary 30522): one query against 100 documents of
// 32 to 128 words, no score cache.
//
// usage: rerank_bench [MODEL_DIR] [REPETITIONS=7] [THREADS=1,2] [BATCHES=32] [DOCUMENTS=100] [DOCS_OUT]
// Without MODEL_DIR the model is generated into <build>/bench-models/ with
// tools/fixtures/make_fixtures.py cross-encoder --preset realistic. DOCS_OUT,
// when given, receives the documents one per line for the transformers.js
// peer (bench/transformers_rerank_peer.js MODEL_DIR QUERY DOCS_OUT).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/bench_util.h"
#include "common/corpus.h"
#include "tokenizer/tokenizer.h"
#include "vorel.h"

namespace {

using namespace benchutil;

std::string ensure_model(int argc, char** argv) {
    if (argc > 1) return argv[1];
    return generated_model(std::string(VOREL_BINARY_DIR) + "/bench-models/realistic-cross-encoder", VOREL_SOURCE_DIR,
                           VOREL_LLAMA_SRC_DIR, "cross-encoder --preset realistic");
}

// The chunks the library builds: (query, document) pairs in list order,
// through the tokenizer's pair template (segment ids 0 and 1), so the floor
// scores the same inputs as the library.
std::vector<PaddedBatch> pre_tokenise(const std::string& dir, const std::string& query,
                                      const std::vector<std::string>& docs, int batch) {
    vorel::detail::TokenizerWrapper tok;
    tok.load_from_file(dir + "/tokenizer.json", 512);
    std::vector<PaddedBatch> chunks;
    for (size_t start = 0; start < docs.size(); start += static_cast<size_t>(batch)) {
        const size_t end = std::min(docs.size(), start + static_cast<size_t>(batch));
        const std::vector<std::string> seconds(docs.begin() + static_cast<std::ptrdiff_t>(start),
                                               docs.begin() + static_cast<std::ptrdiff_t>(end));
        chunks.push_back(flatten(tok.encode_pair_batch(query, seconds)));
    }
    return chunks;
}

// Bare runtime: one Run per chunk, the first logit of each row read from the
// runtime's own tensor.
class Floor {
public:
    Floor(const std::string& dir, int threads) : session_(dir + "/model.onnx", threads) {}
    double run(const std::vector<PaddedBatch>& chunks, float* checksum) {
        const auto t = Clock::now();
        for (const PaddedBatch& c : chunks) {
            session_.run(c, "logits", [&](const float* logits) {
                for (int64_t r = 0; r < c.rows; ++r) *checksum += logits[r];
            });
        }
        return seconds_since(t);
    }

private:
    BareSession session_;
};

double library_run(vorel_reranker* h, const std::string& query, std::vector<const char*>& docs, int batch,
                   float* checksum) {
    vorel_rerank_results_t out{};
    const auto t = Clock::now();
    if (vorel_reranker_rerank(h, query.c_str(), docs.data(), static_cast<int>(docs.size()), batch, &out) != VOREL_OK) {
        std::fprintf(stderr, "rerank failed: %s\n", vorel_last_error());
        std::exit(1);
    }
    const double s = seconds_since(t);
    for (int k = 0; k < out.count; ++k) *checksum += out.results[k].score;
    vorel_rerank_results_free(&out);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = ensure_model(argc, argv);
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const std::vector<int> thread_counts = int_list(argc > 3 ? argv[3] : "1,2");
    const std::vector<int> batches = int_list(argc > 4 ? argv[4] : "32");

    const std::string query = "how do rivers shape the economic history of a city";
    const size_t n_docs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 100;
    const std::vector<std::string> docs = benchcorpus::mixed_texts(n_docs, 32, 128, 7);
    if (argc > 6) {
        std::FILE* out = std::fopen(argv[6], "w");
        if (out == nullptr) {
            std::perror(argv[6]);
            return 1;
        }
        for (const auto& d : docs) std::fprintf(out, "%s\n", d.c_str());
        std::fclose(out);
        std::printf("documents written to %s; query: \"%s\"\n", argv[6], query.c_str());
    }
    std::vector<const char*> doc_ptrs;
    for (const auto& d : docs) doc_ptrs.push_back(d.c_str());

    std::printf("1 query x %zu documents of 32-128 words, model %s, median of %d runs\n\n", docs.size(), dir.c_str(),
                reps);
    std::printf("threads batch  libvorel_ms  floor_ms  ratio(libvorel/floor)  pairs/s\n");
    for (const int threads : thread_counts) {
        for (const int batch : batches) {
            vorel_reranker_options_t options = vorel_reranker_options_default();
            options.num_threads = threads;
            options.batch_size = batch;
            vorel_reranker* h = nullptr;
            if (vorel_reranker_create_from_path(dir.c_str(), &options, &h) != VOREL_OK) {
                std::fprintf(stderr, "cannot open %s: %s\n", dir.c_str(), vorel_last_error());
                return 1;
            }
            Floor floor(dir, threads);
            const std::vector<PaddedBatch> chunks = pre_tokenise(dir, query, docs, batch);
            float lib_sum = 0, floor_sum = 0;
            library_run(h, query, doc_ptrs, batch, &lib_sum);  // warm-up
            floor.run(chunks, &floor_sum);
            std::vector<double> lib_s, floor_s;
            for (int r = 0; r < reps; ++r) {  // interleaved, so load from elsewhere hits both alike
                lib_sum = floor_sum = 0;
                lib_s.push_back(library_run(h, query, doc_ptrs, batch, &lib_sum));
                floor_s.push_back(floor.run(chunks, &floor_sum));
            }
            vorel_reranker_free(h);
            const double lib = median(lib_s), base = median(floor_s);
            std::printf("%7d %5d  %11.1f  %8.1f  %21.3f  %7.1f   (score sums %.4f / %.4f)\n", threads, batch,
                        lib * 1e3, base * 1e3, lib / base, docs.size() / lib, lib_sum, floor_sum);
            std::fflush(stdout);
        }
    }
    return 0;
}
