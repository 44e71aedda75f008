// Session detection: the strike rule with a stand-in measuring step, and real
// pools of the generated GGUF encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "tune/session_detect.h"
#include "vorel.h"

namespace {

using namespace vorel::detail;

TEST(SessionDetection, StrikeRuleOnMeasuredThroughputs) {
    struct Case {
        const char* name;
        std::vector<float> throughputs;  // for s = 1, 2, ...
        int max_sessions;
        int want_sessions;
        float want_throughput;
        int want_measured;
    };
    // Counts are tried from 1 upward. A throughput more than 5% below the best is a strike, a new
    // best clears the strikes, and the second strike stops. First case: 175 is within 5% of 180
    // (floor 171), 150 is strike one, 140 strike two, so 5 counts are measured. Third case: 120
    // clears the strike from 90, then 110 falls below 114 and 100 is the second strike. The
    // trailing 500s are never reached.
    const std::vector<Case> cases = {
        {"within 5% is no strike, the second strike stops", {100, 180, 175, 150, 140, 500}, 8, 2, 180, 5},
        {"strikes need not be consecutive", {100, 90, 99, 80, 500}, 8, 1, 100, 4},
        {"a new best clears the strike", {100, 90, 120, 110, 100, 500}, 8, 3, 120, 5},
        {"stops at max_sessions", {10, 20, 30, 40}, 3, 3, 30, 3},
        {"nothing loads: count 1, throughput 0, every count tried", {0, 0, 0, 0}, 4, 1, 0, 4},
        {"a first failure does not end the search", {0, 50, 40}, 3, 2, 50, 3},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<int> sessions_measured;
        // The measuring function checks the fixed arguments: the path, one thread and the
        // 64-document corpus. It records the order of session counts. at() throws if the search
        // asks for a count beyond the listed throughputs.
        const PoolMeasure measure = [&](const std::string& path, int sessions, int threads,
                                        const std::vector<std::string>& docs) {
            EXPECT_EQ(path, "/models/m.gguf");
            EXPECT_EQ(threads, 1);
            EXPECT_EQ(docs.size(), 64u);
            sessions_measured.push_back(sessions);
            return tc.throughputs.at(static_cast<size_t>(sessions - 1));
        };
        // Starting at -1 shows the detected throughput was written back.
        float throughput = -1;
        EXPECT_EQ(detect_optimal_sessions("/models/m.gguf", tc.max_sessions, &throughput, measure), tc.want_sessions);
        EXPECT_EQ(throughput, tc.want_throughput);
        std::vector<int> want_order;
        for (int s = 1; s <= tc.want_measured; ++s) want_order.push_back(s);
        EXPECT_EQ(sessions_measured, want_order);
    }
}

TEST(SessionDetection, AThrowingMeasurementCountsAsZero) {
    const PoolMeasure measure = [](const std::string&, int sessions, int, const std::vector<std::string>&) -> float {
        // The throw at 2 sessions counts as zero throughput, so 10, 0, 30 picks 3. The throughput
        // pointer may be null.
        if (sessions == 2) throw std::runtime_error("pool failed");
        return 10.0f * sessions;
    };
    EXPECT_EQ(detect_optimal_sessions("m.gguf", 3, nullptr, measure), 3);
}

TEST(SessionDetection, Corpus) {
    // The checked entries fit "Document i about topic i % 8": 12 maps to 4 and 63 to 7.
    const auto docs = session_detection_corpus();
    ASSERT_EQ(docs.size(), 64u);
    EXPECT_EQ(docs[0], "Document 0 about topic 0");
    EXPECT_EQ(docs[12], "Document 12 about topic 4");
    EXPECT_EQ(docs[63], "Document 63 about topic 7");
}

TEST(SessionDetection, RealPoolsOfTheGeneratedEncoder) {
    const std::string gguf = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");
    int sessions = 0;
    float throughput = 0;
    // With at most 2 sessions the detected count must land in 1..2 and the real throughput must be
    // positive.
    ASSERT_EQ(vorel_benchmark_detect_sessions(gguf.c_str(), 2, &sessions, &throughput), VOREL_OK);
    EXPECT_GE(sessions, 1);
    EXPECT_LE(sessions, 2);
    EXPECT_GT(throughput, 0);

    // The cached pool answers a second measurement; short corpora work too.
    EXPECT_GT(measure_pool_throughput(gguf, 1, 1, {"one document"}), 0);
    // An empty corpus measures zero throughput.
    EXPECT_EQ(measure_pool_throughput(gguf, 1, 1, {}), 0);

    // A file that does not load is no failure of the call.
    sessions = 0;
    throughput = -1;
    // A file that fails to load still returns VOREL_OK, with count 1 and throughput 0, as in the
    // all-zero strike case. The same holds with a null throughput pointer.
    ASSERT_EQ(vorel_benchmark_detect_sessions("/nonexistent/model.gguf", 3, &sessions, &throughput), VOREL_OK);
    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(throughput, 0);
    ASSERT_EQ(vorel_benchmark_detect_sessions("/nonexistent/model.gguf", 1, &sessions, nullptr), VOREL_OK);
}

TEST(SessionDetection, RefusesBadArguments) {
    int sessions = 0;
    float throughput = 0;
    // A session limit of zero or below, a null path or a null sessions pointer is refused. A null
    // throughput pointer is accepted, as the calls above show.
    EXPECT_EQ(vorel_benchmark_detect_sessions("m.gguf", 0, &sessions, &throughput), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_detect_sessions("m.gguf", -2, &sessions, &throughput), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_detect_sessions(nullptr, 2, &sessions, &throughput), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_detect_sessions("m.gguf", 2, nullptr, &throughput), VOREL_ERR_INVALID_ARGUMENT);
}

}  // namespace
