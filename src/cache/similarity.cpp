// Single-precision sums with independent lanes: floating-point addition is not
// associative, so without -ffast-math the compiler may only vectorise a loop
// whose partial sums are already spelled out. Each loop below keeps kLanes
// accumulators, adds a fixed-size block per step without branches, and folds
// the lanes at the end.
#include "cache/similarity.h"

#include <cmath>

namespace vorel::detail {

namespace {

constexpr int kLanes = 16;

struct Sums {
    float lane[kLanes] = {};

    float total() const noexcept {
        // Pairwise fold keeps the rounding error of long vectors small.
        float t[kLanes];
        for (int l = 0; l < kLanes; ++l) t[l] = lane[l];
        for (int width = kLanes / 2; width > 0; width /= 2)
            for (int l = 0; l < width; ++l) t[l] += t[l + width];
        return t[0];
    }
};

}  // namespace

float dot_product(const float* a, const float* b, int n) noexcept {
    Sums dot;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int l = 0; l < kLanes; ++l) dot.lane[l] += a[i + l] * b[i + l];
    for (int l = 0; i + l < n; ++l) dot.lane[l] += a[i + l] * b[i + l];
    return dot.total();
}

float euclidean_distance(const float* a, const float* b, int n) noexcept {
    Sums sq;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int l = 0; l < kLanes; ++l) {
            const float d = a[i + l] - b[i + l];
            sq.lane[l] += d * d;
        }
    for (int l = 0; i + l < n; ++l) {
        const float d = a[i + l] - b[i + l];
        sq.lane[l] += d * d;
    }
    return std::sqrt(sq.total());
}

float cosine_similarity(const float* a, const float* b, int n) noexcept {
    Sums dot, na, nb;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int l = 0; l < kLanes; ++l) {
            const float x = a[i + l], y = b[i + l];
            dot.lane[l] += x * y;
            na.lane[l] += x * x;
            nb.lane[l] += y * y;
        }
    for (int l = 0; i + l < n; ++l) {
        const float x = a[i + l], y = b[i + l];
        dot.lane[l] += x * y;
        na.lane[l] += x * x;
        nb.lane[l] += y * y;
    }
    const float sa = na.total(), sb = nb.total();
    if (!(sa > 0.0f) || !(sb > 0.0f)) return 0.0f;  // zero or NaN length
    const float product = sa * sb;
    if (std::isnormal(product)) return dot.total() * (1.0f / std::sqrt(product));
    // The product of two representable squared lengths can underflow to 0 or
    // overflow to infinity in float, which would give inf or 0; take the
    // norms apart in double instead.
    return static_cast<float>(dot.total() / (std::sqrt(static_cast<double>(sa)) * std::sqrt(static_cast<double>(sb))));
}

}  // namespace vorel::detail
