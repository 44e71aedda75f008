// The measuring engine: timing policy, threads and their failures, the
// best-of-grid rule and the progress log.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tune/measure.h"

namespace {

using namespace vorel::detail;

// time_calls runs the warm-ups, then the timed calls: 2 + 5 = 7 calls here. With kTimed, both
// failing calls keep their times, so there are 5 entries. With kLeftOut, the two failures are
// dropped, giving 5 − 2 = 3. Every recorded time is non-negative.
TEST(TimeCalls, WarmUpsAreUntimedAndFailedCallsFollowThePolicy) {
    const struct {
        FailedCalls policy;
        size_t times;
    } cases[] = {{FailedCalls::kTimed, 5}, {FailedCalls::kLeftOut, 3}};
    for (const auto& c : cases) {
        int calls = 0;
        // released counts calls of the last argument. The test expects it once after every call,
        // warm-ups included, so 7 in total.
        int released = 0;
        // Calls 3 and 5 of the timed ones (the 5th and 7th overall) fail.
        const std::vector<double> times = time_calls(
            2, 5, c.policy, [&] { return ++calls != 5 && calls != 7; }, [&] { ++released; });
        EXPECT_EQ(calls, 7);
        EXPECT_EQ(released, 7);  // after the warm-ups too
        EXPECT_EQ(times.size(), c.times);
        for (double t : times) EXPECT_GE(t, 0.0);
    }
    // Zero timed calls give an empty vector even though one warm-up still runs. The release
    // function may also be omitted.
    EXPECT_TRUE(time_calls(1, 0, FailedCalls::kTimed, [] { return true; }).empty());
}

TEST(RunOnThreads, EveryWorkRunsAndTheFirstFailureIsRaisedAfterTheJoin) {
    // One atomic counter per worker index 0..5. Each index must be passed exactly once, so every
    // counter ends at 1.
    std::vector<std::atomic<int>> ran(6);
    run_on_threads(6, [&](int k) { ran[static_cast<size_t>(k)]++; });
    for (const auto& r : ran) EXPECT_EQ(r.load(), 1);

    std::atomic<int> finished{0};
    // Worker 2 throws, yet the exception leaves run_on_threads only after the join. That is why
    // workers 0, 1 and 3 all reach finished++ and the count is 3.
    EXPECT_THROW(run_on_threads(4,
                                [&](int k) {
                                    if (k == 2) throw std::runtime_error("worker 2");
                                    finished++;
                                }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 3);  // the others ran to their end before the raise
    // With zero threads the work function must never run. If it did, the FAIL inside would mark
    // the test failed.
    run_on_threads(0, [](int) { FAIL() << "no thread expected"; });
}

TEST(RunSharedQueue, EachItemOnceAndAFailureStopsTheOthers) {
    std::mutex mutex;
    std::multiset<size_t> seen;
    // Three threads draw indices 0..49 from one shared queue. The mutex guards the multiset, and
    // counting each index catches one handed out twice or never.
    run_shared_queue(3, 50, [&](size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(i);
    });
    ASSERT_EQ(seen.size(), 50u);
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(seen.count(i), 1u) << i;

    std::atomic<size_t> taken{0};
    // Item 10 throws out of 100000. taken staying below 100000 shows the threads stop drawing
    // items after the failure instead of draining the queue.
    EXPECT_THROW(run_shared_queue(2, 100000,
                                  [&](size_t i) {
                                      taken++;
                                      if (i == 10) throw std::runtime_error("item 10");
                                  }),
                 std::runtime_error);
    EXPECT_LT(taken.load(), 100000u);
}

TEST(BestOf, StrictlyBetterCandidatesWinAndLeftOutOnesNeverDo) {
    // In grid order: 3 beats the initial 0, the first 7 beats 3, and the second 7 is not strictly
    // higher so it loses. 2 loses, and both 9s measure nullopt and are skipped. So best is 7.
    const std::vector<int> grid = {3, 7, 7, 2, 9, 9};
    // Measures a configuration as itself; 9 is left out.
    const auto measure = [](int trial) -> std::optional<int> {
        if (trial == 9) return std::nullopt;
        return trial;
    };
    const auto higher = [](int candidate, int best) { return candidate > best; };
    const SearchOutcome<int> found = best_of(grid, 0, measure, higher);
    EXPECT_TRUE(found.chosen);
    EXPECT_EQ(found.best, 7);

    // Ties keep the earlier configuration.
    struct Tagged {
        int value, position;
    };
    int position = 0;
    // position counts measuring calls, so the first 7 carries position 1 and the tying later 7
    // (position 2) must not replace it. Here 9 measures as value 0 instead of nullopt, so it takes
    // part and loses.
    const auto tagged = best_of(
        grid, Tagged{-1, -1}, [&](int trial) { return std::optional<Tagged>({trial == 9 ? 0 : trial, position++}); },
        [](const Tagged& c, const Tagged& b) { return c.value > b.value; });
    EXPECT_EQ(tagged.best.value, 7);
    EXPECT_EQ(tagged.best.position, 1);

    // Every candidate is left out, so chosen stays false and best keeps the initial value 5.
    const SearchOutcome<int> none = best_of(std::vector<int>{9, 9}, 5, measure, higher);
    EXPECT_FALSE(none.chosen);
    EXPECT_EQ(none.best, 5);
}

TEST(TuneLog, LinesGoToTheTargetUntilItIsRestored) {
    std::string captured;
    // set_tune_log returns the target it replaces. The installed callback appends each formatted
    // line to the string passed as user.
    const TuneLogTarget previous =
        set_tune_log({[](const char* line, void* user) { *static_cast<std::string*>(user) += line; }, &captured});
    tune_log("first %d\n", 1);
    tune_log("%s: %.1f\n", "second", 2.25);
    // Restoring hands back the capturing target, whose user pointer is the string.
    EXPECT_EQ(set_tune_log(previous).user, &captured);
    EXPECT_EQ(captured, "first 1\nsecond: 2.2\n");
    // With the earlier target restored, lines reach stderr again.
    testing::internal::CaptureStderr();
    tune_log("to stderr\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}

}  // namespace
