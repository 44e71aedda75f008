// Pooling token vectors into one vector per input, and unit length.
#include <gtest/gtest.h>

#include <vector>

#include "vectors/pooling.h"

namespace {

using vorel::detail::l2_normalize_rows;
using vorel::detail::pool_token_vectors;

TEST(L2Normalize, TinyRowsBecomeZeros) {
    float rows[4][2] = {{3, 4}, {0, 0}, {1e-13f, 0}, {3e30f, 4e30f}};
    l2_normalize_rows(&rows[0][0], 4, 2);
    EXPECT_FLOAT_EQ(rows[0][0], 0.6f);
    EXPECT_FLOAT_EQ(rows[0][1], 0.8f);
    EXPECT_EQ(rows[1][0], 0.0f);
    EXPECT_EQ(rows[2][0], 0.0f);  // squared length 1e-26 is at most 1e-24
    EXPECT_FLOAT_EQ(rows[3][1], 0.8f);  // squares past float's range
}

// Two rows of three token vectors two wide; the mask rows are four apart
// (a run's mask may be wider than the output's sequence), and the second
// row has padding at its end.
TEST(Pooling, EveryModeReadsOnlyTheMaskedTokens) {
    const float tokens[2][3][2] = {{{1, 2}, {3, -4}, {5, 0}}, {{-1, 7}, {2, 1}, {9, 9}}};
    const int64_t mask[2][4] = {{1, 1, 1, 0}, {1, 1, 0, 0}};
    const struct {
        vorel_pooling_t pooling;
        std::vector<float> expected;
    } cases[] = {
        {VOREL_POOLING_CLS, {1, 2, -1, 7}},
        {VOREL_POOLING_MEAN, {3, -2.0f / 3, 0.5f, 4}},
        {VOREL_POOLING_MAX, {5, 2, 2, 7}},
        {VOREL_POOLING_LAST, {5, 0, 2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<float> out(4, 99.0f);
        pool_token_vectors(c.pooling, &tokens[0][0][0], 2, 3, 2, &mask[0][0], 4, out.data());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.pooling << " " << i;
    }
}

TEST(Pooling, RowsWithoutTokensPoolToZeros) {
    const float tokens[2][2] = {{4, 5}, {6, 7}};
    const int64_t mask[2] = {0, 0};
    for (const vorel_pooling_t pooling : {VOREL_POOLING_CLS, VOREL_POOLING_MEAN, VOREL_POOLING_MAX, VOREL_POOLING_LAST}) {
        std::vector<float> out(2, 99.0f);
        pool_token_vectors(pooling, &tokens[0][0], 1, 2, 2, mask, 2, out.data());
        EXPECT_EQ(out, (std::vector<float>{0, 0})) << pooling;
    }
}

}  // namespace
