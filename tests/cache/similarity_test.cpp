/*
 * Checks the three similarity functions, which take two float arrays and one length: fixed cases
 * with known answers, a zero result for null pointers or non-positive lengths, agreement with a
 * double-precision reference at every length from 1 to 80 and at common embedding sizes, and equal
 * cosine and dot product for unit vectors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "frame/error.h"
#include "vorel.h"

namespace {

using Vec = std::vector<float>;
using Fn = float (*)(const float*, const float*, int);

// Uses a's size as the length for both arrays, so callers must pass vectors of equal size.
float call(Fn fn, const Vec& a, const Vec& b) { return fn(a.data(), b.data(), static_cast<int>(a.size())); }

// Cosine is expected to be 0, not NaN, when either vector is zero or holds a NaN.
TEST(Similarity, KnownValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Fn fn;
        Vec a, b;
        float expected;
    };
    const std::vector<Case> cases = {
        {"dot of (1,2,3) and (4,5,6)", vorel_dot_product, {1, 2, 3}, {4, 5, 6}, 32},
        {"distance of (0,0) and (3,4)", vorel_euclidean_distance, {0, 0}, {3, 4}, 5},
        {"distance of equal vectors", vorel_euclidean_distance, {1, -2, 3}, {1, -2, 3}, 0},
        {"cosine with itself", vorel_cosine_similarity, {0.3f, -1.5f, 2}, {0.3f, -1.5f, 2}, 1},
        {"cosine with the negation", vorel_cosine_similarity, {0.3f, -1.5f, 2}, {-0.3f, 1.5f, -2}, -1},
        {"cosine of orthogonal vectors", vorel_cosine_similarity, {1, 0}, {0, 7}, 0},
        {"cosine with a zero vector", vorel_cosine_similarity, {0, 0, 0}, {1, 2, 3}, 0},
        {"cosine of two zero vectors", vorel_cosine_similarity, {0, 0}, {0, 0}, 0},
        {"cosine with a NaN vector", vorel_cosine_similarity, {nan, 1}, {1, 1}, 0},
        {"cosine of one element", vorel_cosine_similarity, {-2}, {3}, -1},
        // Squared lengths of 1e-30 and 1e+36 exist in float, their products not.
        {"cosine of tiny vectors", vorel_cosine_similarity, {1e-15f, 0}, {2e-15f, 0}, 1},
        {"cosine of huge vectors", vorel_cosine_similarity, {1e18f, 1e18f}, {1e18f, 1e18f}, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // One absolute tolerance of 1e-6 for every case, even the dot product of 32.
        EXPECT_NEAR(call(tc.fn, tc.a, tc.b), tc.expected, 1e-6f);
    }
}

// Each function must return exactly 0 for these inputs and leave the error text as it was.
TEST(Similarity, NullVectorsAndEmptyDimensionsGiveZero) {
    vorel::detail::set_last_error("untouched");
    const float a[2] = {1, 2}, b[2] = {3, 4};
    for (Fn fn : {vorel_cosine_similarity, vorel_dot_product, vorel_euclidean_distance}) {
        EXPECT_EQ(fn(nullptr, b, 2), 0.0f);
        EXPECT_EQ(fn(a, nullptr, 2), 0.0f);
        EXPECT_EQ(fn(a, b, 0), 0.0f);
        EXPECT_EQ(fn(a, b, -1), 0.0f);
        EXPECT_EQ(fn(nullptr, nullptr, -5), 0.0f);
    }
    EXPECT_STREQ(vorel_last_error(), "untouched");
}

// Every length from 1 to 80 runs the lane blocks and all tail sizes; longer
// ones check that rounding stays small at embedding sizes. Offsets make the
// inputs unaligned.
TEST(Similarity, AgreesWithDoublePrecisionAtEveryLength) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<int> dims;
    for (int d = 1; d <= 80; ++d) dims.push_back(d);
    for (int d : {383, 384, 768, 1023, 1024, 4096}) dims.push_back(d);
    for (int d : dims) {
        SCOPED_TRACE(d);
        // One extra float so pa and pb start one element in, off the vectors' alignment.
        Vec a(d + 1), b(d + 1);
        for (auto& x : a) x = dist(rng);
        for (auto& x : b) x = dist(rng);
        const float* pa = a.data() + 1;
        const float* pb = b.data() + 1;
        double dot = 0, na = 0, nb = 0, sq = 0;
        for (int i = 0; i < d; ++i) {
            dot += double(pa[i]) * pb[i];
            na += double(pa[i]) * pa[i];
            nb += double(pb[i]) * pb[i];
            sq += (double(pa[i]) - pb[i]) * (double(pa[i]) - pb[i]);
        }
        // The tolerance grows with the square root of the length: 1e-5 times about 19.6, near
        // 1.96e-4, at length 384.
        const double tol = 1e-5 * std::sqrt(double(d));
        // The allowed dot error scales with the product of the norms, the largest size the sum can
        // reach.
        EXPECT_NEAR(vorel_dot_product(pa, pb, d), dot, tol * std::sqrt(na * nb));
        // The 1e-6 term keeps a floor under the bound when the distance is very small.
        EXPECT_NEAR(vorel_euclidean_distance(pa, pb, d), std::sqrt(sq), tol * std::sqrt(sq) + 1e-6);
        EXPECT_NEAR(vorel_cosine_similarity(pa, pb, d), dot / std::sqrt(na * nb), tol);
        EXPECT_NEAR(vorel_cosine_similarity(pa, pa, d), 1.0, 1e-6);
    }
}

// Both vectors are normalised in double and rounded to float, so their length is 1 within float
// rounding and cosine must match dot to 1e-6.
TEST(Similarity, UnitVectorsGiveTheSameCosineAndDot) {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist;
    Vec a(384), b(384);
    for (auto& x : a) x = dist(rng);
    for (auto& x : b) x = dist(rng);
    for (Vec* v : {&a, &b}) {
        double n = 0;
        for (float x : *v) n += double(x) * x;
        for (float& x : *v) x = static_cast<float>(x / std::sqrt(n));
    }
    EXPECT_NEAR(call(vorel_cosine_similarity, a, b), call(vorel_dot_product, a, b), 1e-6f);
}

}  // namespace
