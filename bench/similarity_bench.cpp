// Similarity functions against plain single-accumulator loops built with the
// same flags. Such loops cannot be vectorised without -ffast-math (float
// addition is not associative), so they are the scalar baseline.
// Prints nanoseconds per call and the speed-up; the goal is 4x or more.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "vorel.h"

namespace {

// Makes the compiler assume the value is used and the memory may change, so
// neither a call nor its inputs can be hoisted out of the timing loop.
template <typename T>
inline void keep(const T& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

__attribute__((noinline)) float scalar_dot(const float* a, const float* b, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

__attribute__((noinline)) float scalar_euclidean(const float* a, const float* b, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        s += d * d;
    }
    return std::sqrt(s);
}

__attribute__((noinline)) float scalar_cosine(const float* a, const float* b, int n) {
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (int i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (!(na > 0.0f) || !(nb > 0.0f)) return 0.0f;
    return dot / std::sqrt(na * nb);
}

using Fn = float (*)(const float*, const float*, int);

// Best of several rounds, in nanoseconds per call.
double time_per_call(Fn fn, const float* a, const float* b, int n) {
    const long calls = std::max(2000L, 40'000'000L / n);
    double best = 1e30;
    for (int round = 0; round < 7; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; ++i) {
            keep(a);
            keep(b);
            keep(fn(a, b, n));
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(calls));
    }
    return best;
}

}  // namespace

int main() {
    struct Pair {
        const char* name;
        Fn library;
        Fn scalar;
    };
    const Pair pairs[] = {
        {"cosine", vorel_cosine_similarity, scalar_cosine},
        {"dot", vorel_dot_product, scalar_dot},
        {"euclidean", vorel_euclidean_distance, scalar_euclidean},
    };
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::printf("%-10s %6s %12s %12s %8s\n", "function", "dim", "library ns", "scalar ns", "ratio");
    double worst = 1e30;
    for (int dim : {384, 768, 1024, 4096}) {
        std::vector<float> a(dim), b(dim);
        for (auto& x : a) x = dist(rng);
        for (auto& x : b) x = dist(rng);
        for (const Pair& p : pairs) {
            const double lib = time_per_call(p.library, a.data(), b.data(), dim);
            const double ref = time_per_call(p.scalar, a.data(), b.data(), dim);
            worst = std::min(worst, ref / lib);
            std::printf("%-10s %6d %12.1f %12.1f %7.2fx\n", p.name, dim, lib, ref, ref / lib);
        }
    }
    std::printf("smallest ratio: %.2fx (goal: 4x)\n", worst);
    return 0;
}
