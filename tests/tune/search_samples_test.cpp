// What the reranker, sparse and image searches share: medians and the mode's
// number of timed calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tune/autotune_files.h"

namespace {

using namespace vorel::detail;

TEST(MedianSample, ElementAtHalfTheCountOfTheSortedSamples) {
    struct Case {
        std::vector<double> samples;
        double median;
    };
    const std::vector<Case> cases = {
        {{5, 1, 4, 2, 3}, 3},                                      // third smallest of five
        {{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 8},  // eighth smallest of fifteen
        {{6, 1, 5, 2, 4, 3}, 4},                                   // even count: index 3
        {{7}, 7},
        {{}, -1},  // none: the caller's value
    };
    for (const Case& c : cases) {
        std::vector<double> samples = c.samples;
        EXPECT_EQ(median_sample(samples, -1), c.median);
        EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
    }
    std::vector<double> with_nan = {NAN, 2, 1};
    EXPECT_EQ(median_sample(with_nan, -1), 2);  // NaN sorts last
}

TEST(SearchModes, TimedCallsAndWords) {
    struct Case {
        vorel_autotune_mode_t mode;
        int calls;
        const char* word;
    };
    for (const Case& c : std::vector<Case>{{0, 5, "QUICK"}, {1, 15, "FULL"}, {2, 15, "FULL"}, {-3, 15, "FULL"}}) {
        EXPECT_EQ(timed_calls_for_mode(c.mode), c.calls) << c.mode;
        EXPECT_STREQ(search_mode_word(c.mode), c.word) << c.mode;
    }
}

}  // namespace
