// Working memory of the handles' batch loop. Peak RSS and throughput of the
// text and reranker handles with default options (batches of 256 split into
// runs that fit the working-memory budget) against the same handles running
// every batch whole (the behaviour without a budget) at batch sizes 256, 16,
// 32 and 64; and the default runs against bare ONNX Runtime runs of the very
// same padded runs (the floor).
//
// Text: N_TEXTS texts of 8-256 words embedded in calls of 256. Reranker: one
// query against 256 documents of 32-380 words (up to about 500 tokens).
// Every configuration runs in a child process of its own, so its peak RSS is
// its own; keep a run under ~6 GiB by leaving the batch sizes as they are.
//
// usage: batch_memory_bench ENCODER_DIR CROSS_ENCODER_DIR [N_TEXTS=2000] [THREADS=2] [SIZES=16,32,64] [PASSES=2]
//                           [BUDGETS_MIB=]
//                           [ROUNDS=1]
// BUDGETS_MIB adds default batching under other working-memory budgets;
// ROUNDS > 1 repeats the configurations interleaved and takes medians.
// The models come from tools/fixtures/make_fixtures.py encoder|cross-encoder --preset realistic.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "common/bench_util.h"
#include "common/corpus.h"
#include "rerank/reranker_handle.h"
#include "text/text_handle.h"
#include "vorel.h"

namespace {

using namespace benchutil;
using vorel::detail::EncodedRows;
using vorel::detail::HandleCore;

constexpr size_t kPerCall = 256;
const char* const kQuery = "how do rivers shape the economic history of a city";

struct Config {
    std::string name;
    int batch;         // 0: the handle's default (256)
    bool budget;       // false: every batch runs whole
    size_t budget_mib;  // with budget: 0 keeps the handle's default
};

// Sets the handle's working memory as the configuration asks.
void apply_budget(HandleCore& core, const Config& c) {
    if (!c.budget) {
        core.working_memory = SIZE_MAX;
    } else if (c.budget_mib > 0) {
        core.working_memory = c.budget_mib << 20;
    }
}

// What a child reports: seconds of the last library pass, its peak RSS, and
// the floor's seconds (0 when not measured).
struct Figures {
    double seconds = 0;
    long peak_kib = 0;
    double floor_seconds = 0;
};

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, vorel_last_error());
    std::_Exit(1);
}

// The padded runs the core makes of rows `rows` of encoded texts.
void add_runs(const HandleCore& core, const EncodedRows& enc, const std::vector<size_t>& rows, size_t per_token,
              size_t per_row, std::vector<PaddedBatch>& runs) {
    for (size_t first = 0; first < rows.size();) {
        size_t len = 0;
        const size_t end = core.run_end(enc, rows.data(), rows.size(), first, per_token, per_row, &len);
        PaddedBatch b;
        b.rows = static_cast<int64_t>(end - first);
        b.len = static_cast<int64_t>(len);
        for (size_t r = first; r < end; ++r) {
            const size_t begin = enc.begin(rows[r]), real = std::min(len, enc.length(rows[r]));
            b.ids.insert(b.ids.end(), enc.ids.begin() + begin, enc.ids.begin() + begin + real);
            b.ids.resize(b.ids.size() + len - real, core.tokenizer.pad_id);
            b.mask.resize(b.mask.size() + real, 1);
            b.mask.resize(b.mask.size() + len - real, 0);
            b.types.insert(b.types.end(), enc.type_ids.begin() + begin, enc.type_ids.begin() + begin + real);
            b.types.resize(b.types.size() + len - real, 0);
        }
        runs.push_back(std::move(b));
        first = end;
    }
}

double floor_seconds(const std::string& model, int threads, const std::vector<PaddedBatch>& runs, const char* output,
                     int passes) {
    BareSession session(model, threads);
    std::vector<double> times;
    for (int p = 0; p < passes; ++p) {
        const auto t = Clock::now();
        for (const PaddedBatch& b : runs) session.run(b, output, [](const float*) {});
        times.push_back(seconds_since(t));
    }
    return times.back();
}

Figures text_child(const std::string& dir, const std::vector<std::string>& texts, int threads, const Config& c,
                   int passes, bool with_floor) {
    vorel_text_options_t options = vorel_text_options_default();
    options.num_threads = threads;
    options.batch_size = c.batch;
    vorel_text_embedding* h = nullptr;
    if (vorel_text_embedding_create_from_path(dir.c_str(), &options, &h) != VOREL_OK) fail("text handle");
    apply_budget(*h, c);
    std::vector<const char*> p;
    for (const auto& t : texts) p.push_back(t.c_str());

    Figures f;
    for (int pass = 0; pass < passes; ++pass) {
        const auto t = Clock::now();
        for (size_t start = 0; start < texts.size(); start += kPerCall) {
            const int count = static_cast<int>(std::min(kPerCall, texts.size() - start));
            vorel_embeddings_t out{};
            if (vorel_text_embedding_embed(h, p.data() + start, count, 0, &out) != VOREL_OK) fail("embed");
            vorel_embeddings_free(&out);
        }
        f.seconds = seconds_since(t);
    }
    f.peak_kib = peak_rss_kib();

    if (with_floor) {
        // The library's runs: each call sorted longest first, one batch per
        // call, split by the handle's own budget.
        std::vector<PaddedBatch> runs;
        for (size_t start = 0; start < texts.size(); start += kPerCall) {
            const size_t count = std::min(kPerCall, texts.size() - start);
            EncodedRows enc;
            for (size_t i = 0; i < count; ++i) h->tokenizer.append_encoded(texts[start + i], enc);
            std::vector<size_t> order(count);
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return enc.length(a) > enc.length(b); });
            add_runs(*h, enc, order, static_cast<size_t>(h->dim), 0, runs);
        }
        vorel_text_embedding_free(h);
        h = nullptr;
        f.floor_seconds = floor_seconds(dir + "/model.onnx", threads, runs, "last_hidden_state", passes);
    }
    vorel_text_embedding_free(h);
    return f;
}

Figures rerank_child(const std::string& dir, const std::vector<std::string>& docs, int threads, const Config& c,
                     int passes, bool with_floor) {
    vorel_reranker_options_t options = vorel_reranker_options_default();
    options.num_threads = threads;
    options.batch_size = c.batch;
    vorel_reranker* h = nullptr;
    if (vorel_reranker_create_from_path(dir.c_str(), &options, &h) != VOREL_OK) fail("reranker");
    apply_budget(*h, c);
    std::vector<const char*> p;
    for (const auto& d : docs) p.push_back(d.c_str());

    Figures f;
    for (int pass = 0; pass < passes; ++pass) {
        vorel_rerank_results_t out{};
        const auto t = Clock::now();
        if (vorel_reranker_rerank(h, kQuery, p.data(), static_cast<int>(p.size()), 0, &out) != VOREL_OK) {
            fail("rerank");
        }
        f.seconds = seconds_since(t);
        vorel_rerank_results_free(&out);
    }
    f.peak_kib = peak_rss_kib();

    if (with_floor) {
        std::vector<PaddedBatch> runs;
        const size_t batch = static_cast<size_t>(h->batch_size);
        for (size_t start = 0; start < docs.size(); start += batch) {
            const size_t count = std::min(batch, docs.size() - start);
            EncodedRows enc;
            h->tokenizer.append_encoded_pairs(kQuery, docs.data() + start, count, enc);
            std::vector<size_t> order(count);
            std::iota(order.begin(), order.end(), 0);
            add_runs(*h, enc, order, 0, 1, runs);
        }
        vorel_reranker_free(h);
        h = nullptr;
        f.floor_seconds = floor_seconds(dir + "/model.onnx", threads, runs, "logits", passes);
    }
    vorel_reranker_free(h);
    return f;
}

// Runs body in a child process and returns what it reports.
template <typename Body>
Figures in_child(Body&& body) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Figures f = body();
        const ssize_t written = write(fds[1], &f, sizeof f);
        std::_Exit(written == static_cast<ssize_t>(sizeof f) ? 0 : 1);
    }
    close(fds[1]);
    Figures f;
    const ssize_t got = read(fds[0], &f, sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a child failed (status %d)\n", status);
        std::exit(1);
    }
    return f;
}

template <typename Child>
void compare(const char* title, size_t items, const std::vector<Config>& configs, int rounds, Child&& child) {
    std::printf("\n%s\n", title);
    // Rounds interleave the configurations so that a change of the machine's
    // load falls on all of them; whole batches of 256 run in the first round
    // only (they are there for their memory and are slow).
    std::vector<std::vector<double>> seconds(configs.size());
    std::vector<Figures> figures(configs.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < configs.size(); ++i) {
            if (round > 0 && i == 1) continue;
            const Figures f = in_child([&] { return child(configs[i], round == 0 && i == 0); });
            seconds[i].push_back(f.seconds);
            std::fprintf(stderr, "round %d, %s: %.2f s, %.1f MiB\n", round + 1, configs[i].name.c_str(), f.seconds,
                         f.peak_kib / 1024.0);
            figures[i].peak_kib = std::max(figures[i].peak_kib, f.peak_kib);
            if (f.floor_seconds > 0) figures[i].floor_seconds = f.floor_seconds;
        }
    }
    for (size_t i = 0; i < configs.size(); ++i) figures[i].seconds = median(seconds[i]);
    std::printf("%-26s %9s %10s %12s %16s %22s\n", "configuration", "seconds", "items/s", "peak_RSS_MiB",
                "default/this_s", "ratio(library/floor)");
    for (size_t i = 0; i < configs.size(); ++i) {
        const Figures& f = figures[i];
        std::printf("%-26s %9.2f %10.1f %12.1f %16.3f", configs[i].name.c_str(), f.seconds, items / f.seconds,
                    f.peak_kib / 1024.0, figures.front().seconds / f.seconds);
        if (f.floor_seconds > 0) std::printf(" %22.3f", seconds[i].front() / f.floor_seconds);
        std::printf("\n");
    }
    const Figures& def = figures.front();
    double best_fixed = 1e300;
    for (size_t i = 1; i < figures.size(); ++i) {
        if (!configs[i].budget) best_fixed = std::min(best_fixed, figures[i].seconds);
    }
    std::printf("default: peak RSS %.2f GiB; throughput %.3f x whole batches of 256, %.3f x the best fixed batch size\n",
                def.peak_kib / 1048576.0, figures[1].seconds / def.seconds, best_fixed / def.seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ENCODER_DIR CROSS_ENCODER_DIR [N_TEXTS] [THREADS] [SIZES] [PASSES] [BUDGETS_MIB] [ROUNDS]\n",
                     argv[0]);
        return 2;
    }
    const std::string encoder = argv[1];
    const std::string cross = argv[2];
    const size_t n = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 2;
    const std::vector<int> sizes = int_list(argc > 5 ? argv[5] : "16,32,64");
    const int passes = argc > 6 ? std::max(1, std::atoi(argv[6])) : 2;

    const std::vector<int> budgets = int_list(argc > 7 ? argv[7] : "");
    const int rounds = argc > 8 ? std::max(1, std::atoi(argv[8])) : 1;

    std::vector<Config> configs = {{"default (256, budget)", 0, true, 0}, {"256 whole (no budget)", 256, false, 0}};
    for (int s : sizes) configs.push_back({std::to_string(s) + " whole (no budget)", s, false, 0});
    for (int b : budgets) configs.push_back({"256, budget " + std::to_string(b) + " MiB", 0, true, static_cast<size_t>(b)});

    std::printf("%d threads; each configuration's figure is the median over %d rounds of the last of %d passes; peak "
                "RSS of each configuration's own process; the floor ratio is of the first round\n",
                threads, rounds, passes);
    const auto texts = benchcorpus::mixed_texts(n, 8, 256);
    compare(("text: " + std::to_string(n) + " texts of 8-256 words in calls of 256, " + encoder).c_str(), n, configs,
            rounds,
            [&](const Config& c, bool floor) { return text_child(encoder, texts, threads, c, passes, floor); });
    const auto docs = benchcorpus::mixed_texts(256, 32, 380, 7);
    compare(("reranker: 1 query x 256 documents of 32-380 words, " + cross).c_str(), docs.size(), configs, rounds,
            [&](const Config& c, bool floor) { return rerank_child(cross, docs, threads, c, passes, floor); });
    return 0;
}
