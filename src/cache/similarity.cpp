// Single-precision sums with independent lanes. Floating-point addition is not
// associative, so without -ffast-math the compiler may not split a running sum
// into lanes itself. The lanes are spelled out as vectors of four floats (the
// SSE2 and NEON width) with several accumulators per sum, so additions do not
// wait on each other; then blocks of four, then single elements. (Plain arrays
// of lane sums vectorise for one sum, but g++ turns the three sums of the
// cosine into shuffles no faster than a scalar loop.)
#include "cache/similarity.h"

#include <cmath>
#include <cstring>

namespace vorel::detail {

namespace {

typedef float Lanes __attribute__((vector_size(16)));
constexpr int kWidth = 4;

inline Lanes load(const float* p) noexcept {
    Lanes v;
    std::memcpy(&v, p, sizeof v);  // unaligned load
    return v;
}

inline float fold(Lanes v) noexcept { return (v[0] + v[2]) + (v[1] + v[3]); }

}  // namespace

float dot_product(const float* a, const float* b, int n) noexcept {
    Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
    int i = 0;
    for (; i + 4 * kWidth <= n; i += 4 * kWidth) {
        s0 += load(a + i) * load(b + i);
        s1 += load(a + i + kWidth) * load(b + i + kWidth);
        s2 += load(a + i + 2 * kWidth) * load(b + i + 2 * kWidth);
        s3 += load(a + i + 3 * kWidth) * load(b + i + 3 * kWidth);
    }
    for (; i + kWidth <= n; i += kWidth) s0 += load(a + i) * load(b + i);
    float tail = 0.0f;
    for (; i < n; ++i) tail += a[i] * b[i];
    return fold((s0 + s1) + (s2 + s3)) + tail;
}

float euclidean_distance(const float* a, const float* b, int n) noexcept {
    Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
    int i = 0;
    for (; i + 4 * kWidth <= n; i += 4 * kWidth) {
        const Lanes d0 = load(a + i) - load(b + i);
        const Lanes d1 = load(a + i + kWidth) - load(b + i + kWidth);
        const Lanes d2 = load(a + i + 2 * kWidth) - load(b + i + 2 * kWidth);
        const Lanes d3 = load(a + i + 3 * kWidth) - load(b + i + 3 * kWidth);
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    for (; i + kWidth <= n; i += kWidth) {
        const Lanes d = load(a + i) - load(b + i);
        s0 += d * d;
    }
    float tail = 0.0f;
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        tail += d * d;
    }
    return std::sqrt(fold((s0 + s1) + (s2 + s3)) + tail);
}

float cosine_similarity(const float* a, const float* b, int n) noexcept {
    // Two accumulators per sum: six in all stay in registers with the inputs.
    Lanes d0 = {}, d1 = {}, x0 = {}, x1 = {}, y0 = {}, y1 = {};
    int i = 0;
    for (; i + 2 * kWidth <= n; i += 2 * kWidth) {
        const Lanes xa = load(a + i), xb = load(a + i + kWidth);
        const Lanes ya = load(b + i), yb = load(b + i + kWidth);
        d0 += xa * ya;
        d1 += xb * yb;
        x0 += xa * xa;
        x1 += xb * xb;
        y0 += ya * ya;
        y1 += yb * yb;
    }
    for (; i + kWidth <= n; i += kWidth) {
        const Lanes x = load(a + i), y = load(b + i);
        d0 += x * y;
        x0 += x * x;
        y0 += y * y;
    }
    float dot = fold(d0 + d1), na = fold(x0 + x1), nb = fold(y0 + y1);
    for (; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (!(na > 0.0f) || !(nb > 0.0f)) return 0.0f;  // zero or NaN length
    const float product = na * nb;
    if (std::isnormal(product)) return dot * (1.0f / std::sqrt(product));
    // The product of two representable squared lengths can underflow to 0 or
    // overflow to infinity in float, which would give inf or 0; take the
    // lengths apart in double instead.
    return static_cast<float>(dot / (std::sqrt(static_cast<double>(na)) * std::sqrt(static_cast<double>(nb))));
}

}  // namespace vorel::detail
