// Term weighting and pruning of sparse vectors on hand-made logits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "sparse/sparse_handle.h"

namespace {

using vorel::detail::collect_positive;
using vorel::detail::pool_sparse_logits;
using vorel::detail::prune_sparse;
using vorel::detail::SparseResult;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each vocabulary entry gets the largest log(1 + x) over the positive logits of unmasked
// positions. Entry 0 sees 0.5 and 1.5, giving log(2.5). Entry 3 sees 2.0 and 1.0, giving log(3.0).
// The padded row of 9.0 never counts.
TEST(SparsePooling, MaxOfLogOnePlusReluOverUnmaskedPositions) {
    // Three positions x four entries; the last position is padding and holds
    // the largest values, which must not count.
    const std::vector<float> logits = {
        0.5f, -1.0f, 0.0f, 2.0f,   //
        1.5f, -3.0f, 0.0f, 1.0f,   //
        9.0f, 9.0f, 9.0f, 9.0f,    // masked
    };
    // One int64 per position, as many as the row count passed below; 0 marks the third row as
    // padding.
    const std::vector<int64_t> mask = {1, 1, 0};
    // Filled with 123 first, so the checks show that every entry is overwritten, including entries
    // whose weight ends up zero, instead of being merged with what was there.
    std::vector<float> w(4, 123.0f);  // stale values from an earlier text
    // Arguments are the logits, the mask, the number of positions, the vocabulary width, and an
    // output buffer as wide as the vocabulary.
    pool_sparse_logits(logits.data(), mask.data(), 3, 4, w.data());
    EXPECT_FLOAT_EQ(w[0], std::log(1.0f + 1.5f));
    EXPECT_EQ(w[1], 0.0f);  // negative everywhere
    EXPECT_EQ(w[2], 0.0f);  // zero logits give no weight
    EXPECT_FLOAT_EQ(w[3], std::log(1.0f + 2.0f));
}

// With every position masked, the output is all zeros even though the masked rows hold a NaN and
// values that would otherwise win.
TEST(SparsePooling, MaskedOutTextGivesNoWeight) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> logits = {nan, 1.0f, 4.0f, 4.0f};
    const std::vector<int64_t> none = {0, 0};
    std::vector<float> w(2, 1.0f);
    // A non-finite value in a masked row is not reported, so the call still returns true.
    EXPECT_TRUE(pool_sparse_logits(logits.data(), none.data(), 2, 2, w.data()));
    EXPECT_THAT(w, ElementsAre(0.0f, 0.0f));
}

// A NaN or infinity in an unmasked row is reported (a max would drop some NaN
// and keep others); huge finite logits, whose sums overflow, are not.
TEST(SparsePooling, NonFiniteLogitsAreReported) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each case supplies the second row; finite is the value pool_sparse_logits is expected to
    // return for all five rows unmasked.
    const struct {
        const char* name;
        std::vector<float> row2;  // the second of five unmasked rows
        bool finite;
    } cases[] = {
        {"ordinary", {0.5f, -1.0f, 2.0f}, true},
        {"NaN first", {nan, 1.0f, 2.0f}, false},
        {"NaN last", {0.5f, 1.0f, nan}, false},
        {"+inf", {inf, 1.0f, 2.0f}, false},
        {"-inf", {0.5f, -inf, 2.0f}, false},
        {"near the float maximum", {3e38f, 3e38f, -3e38f}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> logits(5 * 3, 3e38f);  // the rows around sum past the maximum too
        // Offset 3 is row 1 times width 3, so the case's row replaces the second row and the other
        // four keep 3e38.
        std::copy(c.row2.begin(), c.row2.end(), logits.begin() + 3);
        const std::vector<int64_t> mask(5, 1);
        std::vector<float> w(3);
        EXPECT_EQ(pool_sparse_logits(logits.data(), mask.data(), 5, 3, w.data()), c.finite);
        // The same row masked out never counts.
        std::vector<int64_t> masked = mask;
        // Masking row 1 hides the only non-finite values, so every case, including the NaN and
        // infinity ones, must then report success.
        masked[1] = 0;
        EXPECT_TRUE(pool_sparse_logits(logits.data(), masked.data(), 5, 3, w.data()));
    }
}

TEST(SparsePooling, AnyCountOfUnmaskedRowsMatchesTheRowByRowLoop) {
    // Rows are folded in groups; every remainder and masked rows in between
    // must give the plain per-row result.
    std::mt19937 rng(17);
    // A mean of -0.5 gives a mix of negative and positive logits, so both the zero case and the
    // log case occur.
    std::normal_distribution<float> dist(-0.5f, 1.0f);
    const size_t vocab = 37;
    for (size_t len = 1; len <= 11; ++len) {
        std::vector<float> logits(len * vocab);
        for (float& x : logits) x = dist(rng);
        std::vector<int64_t> mask(len);
        // Every third position (t = 2, 5, 8) is masked, so masked rows fall both between and after
        // unmasked ones.
        for (size_t t = 0; t < len; ++t) mask[t] = (t % 3 == 2) ? 0 : 1;
        std::vector<float> expected(vocab, 0.0f);
        for (size_t t = 0; t < len; ++t) {
            // The loop condition skips a masked row entirely, so it adds nothing to the reference.
            for (size_t v = 0; v < vocab && mask[t]; ++v) {
                const float x = logits[t * vocab + v];
                // The reference starts each entry at 0 and counts only strictly positive logits,
                // so an entry that is never positive stays 0.
                if (x > 0) expected[v] = std::max(expected[v], std::log(1.0f + x));
            }
        }
        std::vector<float> w(vocab);
        pool_sparse_logits(logits.data(), mask.data(), len, vocab, w.data());
        // ElementsAreArray compares floats with ==, so pooling must reproduce exactly the per-row
        // log values, not just close ones.
        EXPECT_THAT(w, ElementsAreArray(expected)) << "len " << len;
    }
}

// Only weights above zero are kept, with indices ascending: 0.3 at 1, 1.2 at 4 and 0.7 at 5.
TEST(SparsePooling, CollectKeepsPositiveEntriesInIndexOrder) {
    const std::vector<float> w = {0.0f, 0.3f, 0.0f, 0.0f, 1.2f, 0.7f};
    SparseResult r;
    collect_positive(w.data(), w.size(), r);
    EXPECT_THAT(r.indices, ElementsAre(1, 4, 5));
    EXPECT_THAT(r.values, ElementsAre(0.3f, 1.2f, 0.7f));
}

// Ten entries at indices 0, 10, ..., 90 with these weights.
SparseResult ten_entries() {
    SparseResult r;
    // Index order and weight order differ here. Some weights sit just under or exactly on the
    // thresholds used below: 0.49 under 0.5, 0.5 on it, and 1.0 on 1.0.
    const float weights[] = {0.2f, 1.5f, 0.5f, 0.9f, 2.5f, 0.1f, 1.0f, 0.49f, 3.0f, 1.2f};
    for (int i = 0; i < 10; ++i) {
        r.indices.push_back(i * 10);
        r.values.push_back(weights[i]);
    }
    return r;
}

// One pruning scenario: the two pruning arguments and the exact indices and values expected
// afterwards; name becomes the test's name.
struct PruneCase {
    const char* name;
    int32_t top_k;
    float min_weight;
    std::vector<int32_t> indices;
    std::vector<float> values;
};

class SparsePrune : public ::testing::TestWithParam<PruneCase> {};

// Every instance starts from the same ten entries, so the cases differ only in top_k and
// min_weight.
TEST_P(SparsePrune, KeepsTheDocumentedEntriesInTheDocumentedOrder) {
    const PruneCase& c = GetParam();
    SparseResult r = ten_entries();
    prune_sparse(r, c.top_k, c.min_weight);
    EXPECT_THAT(r.indices, ElementsAreArray(c.indices));
    EXPECT_THAT(r.values, ElementsAreArray(c.values));
}

// A top_k of 0 or below means no limit. A top_k at or above the count left keeps index order,
// while a smaller one keeps the heaviest entries by descending weight. min_weight keeps equal
// weights and runs before top_k. For example, min_weight 1.0 leaves 1.5, 2.5, 1.0, 3.0 and 1.2;
// top_k 5 then keeps index order, and top_k 2 keeps 3.0 then 2.5.
INSTANTIATE_TEST_SUITE_P(
    Rules, SparsePrune,
    ::testing::Values(
        PruneCase{"NoPruning", 0, 0.0f, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90},
                  {0.2f, 1.5f, 0.5f, 0.9f, 2.5f, 0.1f, 1.0f, 0.49f, 3.0f, 1.2f}},
        PruneCase{"TopKCutsToDescendingWeight", 3, 0.0f, {80, 40, 10}, {3.0f, 2.5f, 1.5f}},
        PruneCase{"TopKAboveCountKeepsIndexOrder", 20, 0.0f, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90},
                  {0.2f, 1.5f, 0.5f, 0.9f, 2.5f, 0.1f, 1.0f, 0.49f, 3.0f, 1.2f}},
        PruneCase{"TopKEqualToCountKeepsIndexOrder", 10, 0.0f, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90},
                  {0.2f, 1.5f, 0.5f, 0.9f, 2.5f, 0.1f, 1.0f, 0.49f, 3.0f, 1.2f}},
        PruneCase{"NegativeTopKIsNoLimit", -1, 0.0f, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90},
                  {0.2f, 1.5f, 0.5f, 0.9f, 2.5f, 0.1f, 1.0f, 0.49f, 3.0f, 1.2f}},
        PruneCase{"MinWeightKeepsEqualWeights", 0, 0.5f, {10, 20, 30, 40, 60, 80, 90},
                  {1.5f, 0.5f, 0.9f, 2.5f, 1.0f, 3.0f, 1.2f}},
        PruneCase{"NegativeMinWeightFiltersNothing", 0, -1.0f, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90},
                  {0.2f, 1.5f, 0.5f, 0.9f, 2.5f, 0.1f, 1.0f, 0.49f, 3.0f, 1.2f}},
        PruneCase{"MinWeightBeforeTopKLeavesFewerInIndexOrder", 5, 1.0f, {10, 40, 60, 80, 90},
                  {1.5f, 2.5f, 1.0f, 3.0f, 1.2f}},
        PruneCase{"MinWeightThenTopKCut", 2, 1.0f, {80, 40}, {3.0f, 2.5f}},
        PruneCase{"MinWeightAboveAllEmpties", 3, 5.0f, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// min_weight 1.0 drops 0.2 and 0.9 and keeps 1.0. The four entries left are fewer than top_k 5, so
// they stay in index order.
TEST(SparsePruneEdges, MinWeightOneLeavingFourWithTopKFiveKeepsIndexOrder) {
    SparseResult r;
    r.indices = {3, 7, 9, 12, 20, 31};
    r.values = {1.0f, 0.2f, 4.0f, 2.0f, 0.9f, 1.1f};
    prune_sparse(r, 5, 1.0f);
    EXPECT_THAT(r.indices, ElementsAre(3, 9, 12, 31));
    EXPECT_THAT(r.values, ElementsAre(1.0f, 4.0f, 2.0f, 1.1f));
}

// 5000 entries with distinct weights: a cut to 100 must give exactly the 100 largest values, in
// descending order.
TEST(SparsePruneEdges, TopKOnLargeInputMatchesAFullSort) {
    SparseResult r;
    for (int i = 0; i < 5000; ++i) {
        r.indices.push_back(i);
        r.values.push_back(static_cast<float>((i * 7919) % 5003) + 1.0f);  // distinct weights
    }
    std::vector<float> sorted = r.values;
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    prune_sparse(r, 100, 0.0f);
    ASSERT_EQ(r.values.size(), 100u);
    EXPECT_THAT(r.values, ElementsAreArray(sorted.begin(), sorted.begin() + 100));
    for (size_t i = 0; i < r.values.size(); ++i) {
        // Recomputing each value from its index shows that indices and values moved together as
        // pairs during selection.
        EXPECT_EQ(r.values[i], static_cast<float>((r.indices[i] * 7919) % 5003) + 1.0f);  // pairs stay together
    }
}

}  // namespace
