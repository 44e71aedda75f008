// Sparse term pooling: the library's max-pooling of log(1 + relu(logits))
// over a text's positions against the plain scalar loop (a logarithm per
// positive logit, compared into the running weights), on realistic shapes:
// 128 unmasked positions x 30522 vocabulary entries. Then the share of that
// pooling in whole embed calls on a realistic-shape SPLADE model (6 layers,
// hidden 384, full vocabulary), generated on first run below the build tree.
//
// usage: sparse_pooling_bench [TEXTS_PER_CALL]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frame/model_files.h"
#include "sparse/sparse_handle.h"

namespace {

using Clock = std::chrono::steady_clock;
// Positions per text; embed_share sets the model's max_length to this too, so the pooling timed
// alone has the same shape as the pooling inside the embed calls.
constexpr size_t kSeq = 128;
constexpr size_t kVocab = 30522;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The loop as written in words: for every unmasked position and entry, a
// positive logit x gives y = ln(1 + x), and the larger y is kept.
void scalar_reference(const float* logits, const int64_t* mask, size_t len, size_t vocab, float* w) {
    // Weights start at 0, and ln(1 + x) > 0 for any x > 0, so a positive logit always beats the
    // start value and an entry with no positive logit keeps weight 0.
    for (size_t v = 0; v < vocab; ++v) w[v] = 0.0f;
    for (size_t t = 0; t < len; ++t) {
        // Masked positions add nothing; the benchmark's masks are all ones, so every position
        // counts here.
        if (mask[t] == 0) continue;
        for (size_t v = 0; v < vocab; ++v) {
            const float x = logits[t * vocab + v];
            if (x > 0.0f) {
                // For example x = 3 gives y = ln 4 ≈ 1.386; a later x = 1 gives ln 2 ≈ 0.693,
                // which does not replace it.
                const float y = std::log(1.0f + x);
                if (y > w[v]) w[v] = y;
            }
        }
    }
}

// A template, so the library function and the scalar loop are timed through the same code.
template <typename Pool>
double time_per_text(Pool pool, const std::vector<float>& logits, const std::vector<int64_t>& mask,
                     std::vector<float>& w, int reps) {
    // The untimed first call brings the logits and weights into cache, so the timed calls do not
    // include that first touch.
    pool(logits.data(), mask.data(), kSeq, kVocab, w.data());  // warm
    const auto start = Clock::now();
    for (int r = 0; r < reps; ++r) pool(logits.data(), mask.data(), kSeq, kVocab, w.data());
    return seconds_since(start) / reps;
}

// Both implementations get the same logits from a fixed seed, so runs repeat exactly, and the
// largest absolute weight difference checks that they agree.
void compare_pooling(float mean, float stddev) {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(mean, stddev);
    std::vector<float> logits(kSeq * kVocab);
    for (float& x : logits) x = dist(rng);
    const std::vector<int64_t> mask(kSeq, 1);
    std::vector<float> fast(kVocab), slow(kVocab);
    // The library gets 20 repetitions and the scalar loop 5; each total is divided by its own
    // count, so both figures are per text.
    const double t_fast = time_per_text(vorel::detail::pool_sparse_logits, logits, mask, fast, 20);
    const double t_slow = time_per_text(scalar_reference, logits, mask, slow, 5);
    float worst = 0.0f;
    for (size_t v = 0; v < kVocab; ++v) worst = std::max(worst, std::fabs(fast[v] - slow[v]));
    // The share of positive logits sets how often the scalar loop takes a logarithm: about 0.6%
    // for N(-2.5, 1) and about 50% for N(0, 1).
    const double positive = std::count_if(logits.begin(), logits.end(), [](float x) { return x > 0; }) /
                            static_cast<double>(logits.size());
    std::printf("logits N(%.1f, %.1f), %4.1f%% positive: library %.3f ms/text, scalar loop %.3f ms/text, "
                "ratio %.1fx (max weight difference %.2g)\n",
                mean, stddev, 100 * positive, 1e3 * t_fast, 1e3 * t_slow, t_slow / t_fast, worst);
}

// An existing model.onnx is reused; otherwise the generator script runs once, and an empty string
// tells the caller to skip.
std::string realistic_model() {
    const std::string dir = std::string(VOREL_BINARY_DIR) + "/bench-models/splade-realistic";
    if (vorel::detail::is_regular_file(dir + "/model.onnx")) return dir;
    std::fprintf(stderr, "generating %s (once)...\n", dir.c_str());
    const std::string command = std::string("PYTHONPATH='") + VOREL_LLAMA_SRC_DIR + "/gguf-py' /usr/bin/python3 '" +
                                VOREL_SOURCE_DIR + "/tools/fixtures/sparse_head.py' --preset realistic --vocab-gguf '" +
                                VOREL_LLAMA_SRC_DIR + "/models/ggml-vocab-bert-bge.gguf' --out '" + dir + "'";
    // Any nonzero exit status from the shell counts as failure.
    if (std::system(command.c_str()) != 0) return "";
    return dir;
}

// ~120-word texts: close to 128 tokens each after truncation.
std::vector<std::string> texts(int n) {
    // 23 words, matching the `% 23` below, so every index falls inside the array.
    static const char* const words[] = {"the", "search", "engine", "ranks", "documents", "by", "their", "terms",
                                        "and", "a", "sparse", "vector", "keeps", "weights", "for", "each",
                                        "word", "river", "market", "history", "science", "music", "city"};
    std::mt19937 rng(5);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string s;
        // A space goes before every word but the first, giving 120 words joined by single spaces.
        for (int w = 0; w < 120; ++w) s += std::string(w ? " " : "") + words[rng() % 23];
        out.push_back(s);
    }
    return out;
}

// The per-text time comes from 3 timed calls after one untimed call; pooling is then timed alone
// on synthetic logits of the same shape, and the printed share is pooling time over the whole
// per-text time, which already includes pooling.
void embed_share(int per_call) {
    const std::string dir = realistic_model();
    if (dir.empty()) {
        std::printf("embed share: model generation failed, skipped\n");
        return;
    }
    vorel_sparse_options_t o = vorel_sparse_options_default();
    o.max_length = static_cast<int32_t>(kSeq);
    vorel_sparse_text_embedding* h = nullptr;
    if (vorel_sparse_text_embedding_create_from_path(dir.c_str(), &o, &h) != VOREL_OK) {
        std::printf("embed share: %s\n", vorel_last_error());
        return;
    }
    const auto owned = texts(per_call);
    std::vector<const char*> ptrs;
    for (const auto& t : owned) ptrs.push_back(t.c_str());
    vorel_sparse_embeddings_t out{};
    vorel_sparse_text_embedding_embed(h, ptrs.data(), per_call, 0, nullptr, &out);  // warm
    vorel_sparse_embeddings_free(&out);
    const int calls = 3;
    const auto start = Clock::now();
    size_t nnz = 0;
    for (int c = 0; c < calls; ++c) {
        vorel_sparse_text_embedding_embed(h, ptrs.data(), per_call, 0, nullptr, &out);
        // Nonzero terms are summed over every call and later divided by calls × per_call, giving
        // the mean number of terms per text.
        for (int i = 0; i < out.count; ++i) nnz += static_cast<size_t>(out.vectors[i].nnz);
        vorel_sparse_embeddings_free(&out);
    }
    // For example, with 16 texts per call the elapsed time is divided by 3 × 16 = 48.
    const double per_text = seconds_since(start) / (calls * per_call);

    std::vector<float> logits(kSeq * kVocab, -1.0f), w(kVocab);
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(-2.5f, 1.0f);
    // The SPLADE-like distribution from compare_pooling, so the share reflects few positive
    // logits.
    for (float& x : logits) x = dist(rng);
    const std::vector<int64_t> mask(kSeq, 1);
    const double pool = time_per_text(vorel::detail::pool_sparse_logits, logits, mask, w, 20);
    std::printf("embed call (batch %d, 128 tokens, 6 layers, hidden 384): %.2f ms/text, %.0f terms/text; "
                "pooling %.3f ms/text = %.1f%% of the call\n",
                per_call, 1e3 * per_text, static_cast<double>(nnz) / (calls * per_call), 1e3 * pool,
                100 * pool / per_text);
    vorel_sparse_text_embedding_free(h);
}

}  // namespace

int main(int argc, char** argv) {
    // A missing argument gives 16; atoi returns 0 on a non-number, and max raises that to 1.
    const int per_call = argc > 1 ? std::max(1, std::atoi(argv[1])) : 16;
    std::printf("sparse pooling, %zu positions x %zu entries per text\n", kSeq, kVocab);
    compare_pooling(-2.5f, 1.0f);  // SPLADE-like: few positive logits
    compare_pooling(0.0f, 1.0f);   // half positive: the scalar loop's worst case
    embed_share(per_call);
    return 0;
}
