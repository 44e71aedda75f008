// Dense text embedding: libvorel end to end against bare ONNX Runtime runs of
// the same pre-tokenised, padded batches (the floor), and length-sorted against
// in-order batching. With --rss, peak memory while embedding many texts.
//
// usage: text_embed_bench MODEL_DIR [N_TEXTS=2000] [THREADS=1,2] [BATCHES=32,256] [ROUNDS=3]
//        text_embed_bench MODEL_DIR --rss N_TEXTS [PER_CALL=256, 0: one call] [library|floor|longest]
//        text_embed_bench --write-corpus FILE N_TEXTS   (for bench/transformers_peer.js)
// MODEL_DIR: e.g. tools/fixtures/make_fixtures.py encoder --preset realistic --out DIR
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/bench_util.h"
#include "common/corpus.h"
#include "common/library_runs.h"
#include "common/text_batches.h"
#include "text/text_handle.h"
#include "tokenizer/tokenizer.h"
#include "vorel.h"

namespace {

using namespace benchutil;

using vorel::detail::TokenizerWrapper;

// Bare runtime: one Run per batch, the output left in the runtime's tensor.
class Floor {
public:
    Floor(const std::string& dir, std::vector<PaddedBatch> batches, int threads, bool memory_patterns)
        : session_(dir + "/model.onnx", threads, memory_patterns), batches_(std::move(batches)) {
        run();  // warm-up
    }
    double run() {
        const auto t = Clock::now();
        for (const PaddedBatch& b : batches_) session_.run(b, "last_hidden_state", [](const float*) {});
        return seconds_since(t);
    }

private:
    BareSession session_;
    std::vector<PaddedBatch> batches_;
};

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

constexpr int kRssThreads = 2;

// What --rss measures: the library over every call, the bare runtime over the
// same batches, or the library over the one call holding the longest text
// (the working memory of the largest batch: the bound the others are held to).
enum class RssRun { library, floor, longest };

// Start offsets of the calls of per_call texts to run.
std::vector<size_t> rss_calls(const std::string& dir, const std::vector<std::string>& texts, size_t per_call,
                              RssRun run) {
    std::vector<size_t> starts;
    if (run != RssRun::longest) {
        for (size_t start = 0; start < texts.size(); start += per_call) starts.push_back(start);
        return starts;
    }
    TokenizerWrapper tok = load_tokenizer(dir);
    const std::vector<size_t> counts = token_counts(tok, texts.data(), texts.size());
    const size_t longest = static_cast<size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    std::printf("longest text: %zu tokens\n", counts[longest]);
    starts.push_back(longest / per_call * per_call);
    return starts;
}

// Peak memory over n texts embedded in calls of per_call texts (batches of
// 256), the vectors kept by the caller.
int rss_mode(const std::string& dir, size_t n, size_t per_call, RssRun run) {
    const auto texts = benchcorpus::mixed_texts(n, 8, 256);
    if (per_call == 0) per_call = n;
    const std::vector<size_t> calls = rss_calls(dir, texts, per_call, run);
    const auto started = Clock::now();
    if (run == RssRun::floor) {
        BareSession session(dir + "/model.onnx", kRssThreads);
        TokenizerWrapper tok = load_tokenizer(dir);
        for (size_t start : calls) {
            const size_t count = std::min(per_call, n - start);
            for (const PaddedBatch& b : pre_tokenise(tok, texts.data() + start, count, 256)) {
                session.run(b, "last_hidden_state", [](const float*) {});
            }
        }
        std::printf("floor, texts %zu in calls of %zu: peak RSS %.1f MiB, %.1f s\n", n, per_call,
                    peak_rss_kib() / 1024.0, seconds_since(started));
        return 0;
    }
    vorel_text_embedding* h = open_text_model(dir, kRssThreads, 256);
    const long after_load = peak_rss_kib();
    std::vector<const char*> p;
    for (const auto& t : texts) p.push_back(t.c_str());
    std::vector<float> all;  // the caller's copy of every vector, as an application would keep them
    all.reserve(n * static_cast<size_t>(vorel_text_embedding_dim(h)));
    for (size_t start : calls) {
        const int count = static_cast<int>(std::min(per_call, n - start));
        vorel_embeddings_t out{};
        if (vorel_text_embedding_embed(h, p.data() + start, count, 256, &out) != VOREL_OK) return 1;
        all.insert(all.end(), out.data, out.data + static_cast<size_t>(out.count) * out.dim);
        vorel_embeddings_free(&out);
    }
    const long peak = peak_rss_kib();
    const double output_mib = all.size() * 4.0 / (1 << 20);
    std::printf("%stexts %zu in calls of %zu: peak RSS after load %.1f MiB, after embedding %.1f MiB; "
                "output %.1f MiB; growth beyond the output %.1f MiB; %.1f s\n",
                run == RssRun::longest ? "only the call with the longest text of " : "", n, per_call,
                after_load / 1024.0, peak / 1024.0, output_mib, (peak - after_load) / 1024.0 - output_mib,
                seconds_since(started));
    vorel_text_embedding_free(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL_DIR [N_TEXTS] [THREADS] [BATCHES] [ROUNDS] | MODEL_DIR --rss N [PER_CALL] [library|floor|longest]\n", argv[0]);
        return 2;
    }
    if (argc > 3 && std::string(argv[1]) == "--write-corpus") {
        std::FILE* f = std::fopen(argv[2], "w");
        if (f == nullptr) return 1;
        for (const auto& t : benchcorpus::mixed_texts(std::strtoul(argv[3], nullptr, 10), 8, 256)) {
            std::fprintf(f, "%s\n", t.c_str());
        }
        return std::fclose(f) == 0 ? 0 : 1;
    }
    const std::string dir = argv[1];
    if (argc > 3 && std::string(argv[2]) == "--rss") {
        const size_t per_call = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 256;
        const std::string what = argc > 5 ? argv[5] : "library";
        const RssRun run = what == "floor" ? RssRun::floor : what == "longest" ? RssRun::longest : RssRun::library;
        return rss_mode(dir, std::strtoul(argv[3], nullptr, 10), per_call, run);
    }
    const size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
    const std::vector<int> thread_counts = int_list(argc > 3 ? argv[3] : "1,2");
    const std::vector<int> batch_sizes = int_list(argc > 4 ? argv[4] : "32,256");

    const auto texts = benchcorpus::mixed_texts(n, 8, 256);
    TokenizerWrapper tok = load_tokenizer(dir);
    std::vector<const char*> p;
    for (const auto& t : texts) p.push_back(t.c_str());
    std::printf("%zu texts of 8-256 words, model %s\n\n", n, dir.c_str());
    const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    std::printf("median of %d interleaved rounds after one warm-up each\n", rounds);
    std::printf("threads batch  libvorel_s  floor_s  ratio(libvorel/floor)  texts/s  in-order_s  in-order/sorted"
                "  floor+patterns_s  ratio(libvorel/patterned)\n");
    for (int threads : thread_counts) {
        for (int batch : batch_sizes) {
            vorel_text_embedding* h = open_text_model(dir, threads, batch);
            std::vector<PaddedBatch> batches = pre_tokenise(tok, texts.data(), n, batch);
            Floor floor(dir, batches, threads, false);
            Floor patterned(dir, std::move(batches), threads, true);
            embed_seconds(h, p, batch);  // warm-up, sorted
            h->batch_mode = VOREL_BATCH_IN_ORDER;
            embed_seconds(h, p, batch);  // warm-up, in order
            std::vector<double> lib, base, base_patterned, in_order;
            for (int r = 0; r < rounds; ++r) {
                h->batch_mode = VOREL_BATCH_BY_LENGTH;
                lib.push_back(embed_seconds(h, p, batch));
                base.push_back(floor.run());
                base_patterned.push_back(patterned.run());
                h->batch_mode = VOREL_BATCH_IN_ORDER;
                in_order.push_back(embed_seconds(h, p, batch));
            }
            vorel_text_embedding_free(h);
            const double l = median(lib), f = median(base), fp = median(base_patterned), o = median(in_order);
            std::printf("%7d %5d  %10.2f  %7.2f  %20.3f  %7.1f  %10.2f  %15.2f  %17.2f  %24.3f\n", threads, batch, l, f,
                        l / f, n / l, o, o / l, fp, l / fp);
            std::fflush(stdout);
        }
    }
    return 0;
}
