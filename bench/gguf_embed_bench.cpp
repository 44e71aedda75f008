// GGUF text embedding: libvorel against a bare loop over the llama.cpp API
// doing the same per-text encode (the floor), and a pool handle of single-thread
// contexts against one session with as many threads.
//
// usage: gguf_embed_bench MODEL.gguf [N_TEXTS=1000] [THREADS=2] [CORPUS_OUT]
// CORPUS_OUT, when given, receives the texts one per line for the peer run
// (bench/gguf_peer.sh runs llama.cpp's embedding example on it).
//        gguf_embed_bench --pair A.gguf B.gguf [N_TEXTS=2000] [THREADS=0] [ROUNDS=3]
// times two files (for example q8_0 against f32 twins) through the library in
// interleaved rounds and prints the ratio of the medians; THREADS 0 is the
// library's default.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "common/library_runs.h"
#include "llama.h"
#include "vorel.h"

namespace {

using namespace benchutil;

vorel_text_embedding* open(const char* path, int threads, int pool) {
    vorel_text_options_t options = vorel_text_options_default();
    options.num_threads = threads;
    // The pool flag is passed straight through as llama_pool; main passes 0 for a session and 1,
    // with one thread, for the pool handle of single-thread contexts.
    options.llama_pool = pool;
    vorel_text_embedding* h = nullptr;
    if (vorel_text_embedding_create_from_gguf_path(path, &options, &h) != VOREL_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", path, vorel_last_error());
        std::exit(1);
    }
    const char* warm = "warm up";
    vorel_embeddings_t out{};
    // One short text is embedded and its result freed at once, so each caller's timed pass starts
    // on a handle that has already completed a call.
    vorel_text_embedding_embed(h, &warm, 1, 0, &out);
    vorel_embeddings_free(&out);
    return h;
}

// Only the pass measured by embed_seconds is returned; opening, the warm-up in open and freeing
// the handle fall outside it.
double library_seconds(const char* path, const std::vector<const char*>& texts, int threads, int pool) {
    vorel_text_embedding* h = open(path, threads, pool);
    const double s = embed_seconds(h, texts);
    vorel_text_embedding_free(h);
    return s;
}

// main routes here only when argc > 3, so argv[2] and argv[3] exist; N, THREADS and ROUNDS are
// optional after them. Both handles stay open for all rounds, and A and B alternate within each
// round so that slow drifts in machine load reach both series alike.
int pair_mode(int argc, char** argv) {
    const char* a = argv[2];
    const char* b = argv[3];
    const size_t n = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 2000;
    const int threads = argc > 5 ? std::atoi(argv[5]) : 0;
    // ROUNDS below 1 becomes 1, so median always has at least one sample per series.
    const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;
    const auto texts = benchcorpus::mixed_texts(n, 8, 256);
    std::vector<const char*> p;
    for (const auto& t : texts) p.push_back(t.c_str());
    // A no-op callback silences llama.cpp's logging before either model is loaded.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    vorel_text_embedding* ha = open(a, threads, 0);
    vorel_text_embedding* hb = open(b, threads, 0);
    std::vector<double> sa, sb;
    for (int r = 0; r < rounds; ++r) {
        sa.push_back(embed_seconds(ha, p));
        sb.push_back(embed_seconds(hb, p));
    }
    // Both the requested count and the handle's own count are printed, because THREADS 0 asks for
    // the library's default and the real number is only known from the handle's description.
    std::printf("%zu texts, threads %d (handle reports %d), median of %d interleaved rounds\n", n, threads,
                vorel_text_embedding_desc(ha)->num_threads, rounds);
    std::printf("A %s  %8.2f s  %7.1f texts/s\n", a, median(sa), n / median(sa));
    std::printf("B %s  %8.2f s  %7.1f texts/s\n", b, median(sb), n / median(sb));
    // This is the ratio of median times, A over B: a 10 s median for A and 5 s for B print 2.00x,
    // meaning B ran twice as fast.
    std::printf("speed B / A: %.2fx\n", median(sa) / median(sb));
    vorel_text_embedding_free(ha);
    vorel_text_embedding_free(hb);
    return 0;
}

// The plain llama.cpp loop: tokenise, clear memory, encode, copy the pooled vector.
double floor_seconds(const char* path, const std::vector<const char*>& texts, int threads) {
    llama_backend_init();
    llama_model* model = llama_model_load_from_file(path, llama_model_default_params());
    llama_context_params cp = llama_context_default_params();
    // The context is sized to the model's training length rather than to the default.
    cp.n_ctx = static_cast<uint32_t>(llama_model_n_ctx_train(model));
    cp.n_threads = cp.n_threads_batch = threads;
    cp.embeddings = true;
    // The micro-batch equals the batch, so one text's tokens reach llama_encode as a single
    // micro-batch instead of being split.
    cp.n_ubatch = cp.n_batch;
    llama_context* ctx = llama_init_from_model(model, cp);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const int n_embd = llama_model_n_embd(model);
    std::vector<float> out(texts.size() * static_cast<size_t>(n_embd));
    std::vector<llama_token> tokens;
    auto embed = [&](const char* text, float* dst) {
        const int32_t len = static_cast<int32_t>(std::strlen(text));
        // With no output buffer, llama_tokenize returns the negated token count, so negating it
        // gives the size; the second call then fills tokens. Special tokens are both added and
        // parsed.
        const int32_t n = -llama_tokenize(vocab, text, len, nullptr, 0, true, true);
        tokens.resize(static_cast<size_t>(n));
        llama_tokenize(vocab, text, len, tokens.data(), n, true, true);
        // All n tokens go into sequence 0 at positions 0 to n-1, one sequence id each.
        llama_batch batch = llama_batch_init(n, 0, 1);
        for (int32_t i = 0; i < n; ++i) {
            batch.token[i] = tokens[static_cast<size_t>(i)];
            batch.pos[i] = i;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i] = 0;
        }
        batch.n_tokens = n;
        // The memory is cleared before each text, so the encode starts from an empty sequence 0
        // and no earlier text carries over.
        llama_memory_clear(llama_get_memory(ctx), false);
        if (llama_encode(ctx, batch) != 0) std::exit(1);
        // Copies n_embd floats of sequence 0's pooled vector into dst.
        std::memcpy(dst, llama_get_embeddings_seq(ctx, 0), static_cast<size_t>(n_embd) * sizeof(float));
        llama_batch_free(batch);
    };
    // The warm-up vector lands in the first slot, which the timed loop overwrites.
    embed("warm up", out.data());
    const auto t = Clock::now();
    // Text i writes at float offset i * n_embd; with n_embd 384, text 3 starts at float 1152.
    for (size_t i = 0; i < texts.size(); ++i) embed(texts[i], out.data() + i * static_cast<size_t>(n_embd));
    const double s = seconds_since(t);
    llama_free(ctx);
    llama_model_free(model);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // "--pair" followed by fewer than two paths does not match here; it falls through and is then
    // taken as a model path.
    if (argc > 3 && std::strcmp(argv[1], "--pair") == 0) return pair_mode(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL.gguf [N_TEXTS] [THREADS] [CORPUS_OUT] | --pair A.gguf B.gguf [N] [THREADS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    // The defaults differ from pair mode: 1000 texts and 2 threads here, against 2000 texts and
    // the library's default there.
    const size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
    const auto texts = benchcorpus::mixed_texts(n, 8, 256);
    std::vector<const char*> p;
    for (const auto& t : texts) p.push_back(t.c_str());
    if (argc > 4) {
        std::ofstream corpus(argv[4]);
        for (const auto& t : texts) corpus << t << '\n';
    }
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

    // The bare loop runs first, then a library session with the same threads and pool 0. A ratio
    // above 1 means the library is slower; 12 s against 10 s prints 1.200.
    const double floor = floor_seconds(path, p, threads);
    const double lib = library_seconds(path, p, threads, 0);
    std::printf("%zu texts, %d threads, %s\n", n, threads, path);
    std::printf("floor (bare llama.cpp loop)  %8.2f s  %7.1f texts/s\n", floor, n / floor);
    std::printf("libvorel session             %8.2f s  %7.1f texts/s  ratio libvorel/floor %.3f\n", lib, n / lib,
                lib / floor);
    // The pool handle is opened with one thread and pool 1. The printed factor lib / pool is above
    // 1 when the pool beats the multi-threaded session.
    const double pool = library_seconds(path, p, 1, 1);
    std::printf("libvorel pool (1 thread per context) %6.2f s  %7.1f texts/s  vs session with %d threads: %.2fx\n",
                pool, n / pool, threads, lib / pool);
    return 0;
}
