// Reranker tuning: grids, benchmark documents, scores and choices on given
// times, the result file, and one real quick search on a generated model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "models/hub_fixture.h"
#include "support/tuning_timers.h"
#include "rerank/rerank_support.h"
#include "rerank/reranker_tune.h"
#include "tune/autotune_files.h"
#include "tune/tune_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vorel::detail;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Orders trials by threads, then batch size, then token limit, so that a RerankerTrial can key the
// std::map in ScriptedTimer.
struct TrialLess {
    bool operator()(const RerankerTrial& a, const RerankerTrial& b) const {
        return std::tie(a.threads, a.batch_size, a.max_tokens) < std::tie(b.threads, b.batch_size, b.max_tokens);
    }
};

// Flattens a grid into tuples so that ElementsAre can check both the members and their order.
std::vector<std::tuple<int, int, int>> as_tuples(const std::vector<RerankerTrial>& grid) {
    std::vector<std::tuple<int, int, int>> out;
    for (const auto& t : grid) out.emplace_back(t.threads, t.batch_size, t.max_tokens);
    return out;
}

// Each case gives a mode, a logical core count and a minimum token limit. The grid size is threads
// × batch sizes × token limits. For example, BALANCED on 2 cores gives 2 × 3 × 4 = 24, and FAST on
// 2 cores gives 1 × 2 × 2 = 4. A minimum above every limit (300) leaves only that minimum. A
// minimum of 100 keeps 128 and 256. A negative minimum acts like 0.
TEST(RerankerGrid, DropsThreadCountsAboveTheProcessorsAndFiltersTokenLimits) {
    struct Case {
        vorel_autotune_mode_t mode;
        int cores, min_tokens;
        size_t size;
        std::set<int> threads, tokens;
    };
    const std::vector<Case> cases = {
        {VOREL_AUTOTUNE_BALANCED, 2, 0, 24, {1, 2}, {32, 64, 128, 256}},
        {VOREL_AUTOTUNE_FAST, 2, 0, 4, {1}, {64, 256}},
        {VOREL_AUTOTUNE_QUALITY, 16, 0, 48, {1, 2, 4, 8}, {32, 64, 128, 256}},
        {VOREL_AUTOTUNE_FAST, 8, 0, 12, {1, 4, 8}, {64, 256}},
        {7, 4, 0, 36, {1, 2, 4}, {32, 64, 128, 256}},  // any mode but 0 is the full grid
        {VOREL_AUTOTUNE_BALANCED, 8, 300, 12, {1, 2, 4, 8}, {300}},
        {VOREL_AUTOTUNE_BALANCED, 8, 100, 24, {1, 2, 4, 8}, {128, 256}},
        {VOREL_AUTOTUNE_FAST, 1, 256, 2, {1}, {256}},
        {VOREL_AUTOTUNE_FAST, 1, -5, 4, {1}, {64, 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " cores " << c.cores << " min " << c.min_tokens);
        // This call passes three arguments, while the ordering check below omits the minimum and
        // relies on its default.
        const auto grid = reranker_grid(c.mode, c.cores, c.min_tokens);
        EXPECT_EQ(grid.size(), c.size);
        std::set<int> threads, tokens;
        for (const auto& t : grid) {
            threads.insert(t.threads);
            tokens.insert(t.max_tokens);
        }
        EXPECT_EQ(threads, c.threads);
        EXPECT_EQ(tokens, c.tokens);
    }
    // Threads outermost, then batch size, then token limit.
    EXPECT_THAT(as_tuples(reranker_grid(VOREL_AUTOTUNE_FAST, 4)),
                ElementsAre(std::make_tuple(1, 4, 64), std::make_tuple(1, 4, 256), std::make_tuple(1, 16, 64),
                            std::make_tuple(1, 16, 256), std::make_tuple(4, 4, 64), std::make_tuple(4, 4, 256),
                            std::make_tuple(4, 16, 64), std::make_tuple(4, 16, 256)));
}

// Each of the 20 documents has max_tokens × 3/4 words, truncated, with a floor of one word.
// Document i starts at word position (max_tokens + i) mod 30 in the word list. For example, 64
// gives 48 words, and document 0 starts at position 4.
TEST(RerankerBenchmarkDocuments, WordsFollowTheTokenLimit) {
    struct Case {
        int max_tokens;
        size_t words;
        const char* first_doc_starts;   // document 0
        const char* second_doc_starts;  // document 1
    };
    const std::vector<Case> cases = {
        {64, 48, "jumps over lazy", "over lazy dog"},     // 64 mod 30 = 4
        {32, 24, "brown fox", "fox jumps"},               // 32 mod 30 = 2
        {256, 192, "document text", "text information"},  // 256 mod 30 = 16
        {1, 1, "quick", "brown"},                         // 0.75 truncates to 0: at least one word
        {0, 1, "the", "quick"},
        {-5, 1, "application", "performance"},  // positions wrap below zero too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_tokens);
        const auto docs = reranker_benchmark_documents(c.max_tokens);
        ASSERT_EQ(docs.size(), 20u);
        // The test counts spaces plus one, so every document must be single-spaced with no leading
        // or trailing blank.
        for (const auto& d : docs) EXPECT_EQ(std::count(d.begin(), d.end(), ' ') + 1, static_cast<long>(c.words));
        EXPECT_THAT(docs[0], StartsWith(c.first_doc_starts));
        EXPECT_THAT(docs[1], StartsWith(c.second_doc_starts));
    }
    // 64: document 19 starts at (64 + 19) mod 30 = 23 and wraps around the list.
    EXPECT_THAT(reranker_benchmark_documents(64)[19], StartsWith("approach technique application performance "
                                                                 "evaluation research study the quick"));
    // A huge limit neither overflows the positions nor builds gigabytes of text.
    const auto huge = reranker_benchmark_documents(INT_MAX);
    // INT_MAX would give a vast word count, but document 0 holds 6144 words, so the count is
    // capped.
    EXPECT_EQ(std::count(huge[0].begin(), huge[0].end(), ' ') + 1, 6144);
}

// A text matches a row by either its name or its code, and the first matching row in table order
// wins. That is why the code shared by rows 2 and 4 returns 2. Unknown text and null both return
// -1.
TEST(RerankerRows, NameOrCodeInTableOrder) {
    EXPECT_EQ(find_reranker_row("BAAI/bge-reranker-base"), 0);
    EXPECT_EQ(find_reranker_row("vintu/bge-reranker-v2-m3"), 1);          // code
    EXPECT_EQ(find_reranker_row("BAAI/bge-reranker-v2-m3"), 1);           // name
    EXPECT_EQ(find_reranker_row("jinaai/jina-reranker-v1-turbo-en"), 2);  // code of rows 2 and 4
    EXPECT_EQ(find_reranker_row("jinaai/jina-reranker-v1-turbo-en-quantized"), 4);
    EXPECT_EQ(find_reranker_row("nope"), -1);
    EXPECT_EQ(find_reranker_row(nullptr), -1);
}

// Sets only P50, P95 and throughput; every other field stays zero.
vorel_reranker_tuning_result_t measured(double p50, double p95, double throughput) {
    vorel_reranker_tuning_result_t r{};
    r.latency_ms = p50;
    r.p95_latency_ms = p95;
    r.throughput_docs_sec = throughput;
    return r;
}

// Memory and any unrecognised objective, such as 42 or -1, score the P50 alone (10 here). Zero
// throughput under the throughput objective gives the 999999 sentinel instead of a division by
// zero.
TEST(RerankerObjective, ScoresOfTheFourObjectivesAndOthers) {
    struct Case {
        vorel_objective_t objective;
        vorel_reranker_tuning_result_t r;
        double score;
    };
    const std::vector<Case> cases = {
        {VOREL_OBJECTIVE_LATENCY, measured(10, 30, 2000), 20},
        {VOREL_OBJECTIVE_THROUGHPUT, measured(10, 30, 2000), 500},
        {VOREL_OBJECTIVE_THROUGHPUT, measured(10, 30, 0), 999999},
        {VOREL_OBJECTIVE_BALANCED, measured(10, 30, 999), 1 + 5},
        {VOREL_OBJECTIVE_MEMORY, measured(10, 30, 2000), 10},
        {42, measured(10, 30, 2000), 10},
        {-1, measured(10, 30, 2000), 10},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(reranker_objective_score(c.objective, c.r), c.score) << c.objective;
}

// P50 is the sorted sample at index n/2; for example, {5,1,4,2,3} sorts to 1..5 and gives 3. For
// every size here, P95 lands on the largest sample. Throughput is documents × 1000 / P50, so 20
// documents at P50 = 3 give 20000/3. An empty or missing list gives P50 999999, P95 0 and
// throughput 0.
TEST(RerankerTimes, PercentilesAndThroughput) {
    struct Case {
        std::optional<std::vector<double>> times;
        int documents;
        double p50, p95, throughput;
    };
    const std::vector<Case> cases = {
        {std::vector<double>{5, 1, 4, 2, 3}, 20, 3, 5, 20000.0 / 3},
        {std::vector<double>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 20, 6, 10, 20000.0 / 6},
        {std::vector<double>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 20, 8, 15, 2500},
        {std::vector<double>{4, 2, 8}, 2, 4, 8, 500},  // custom: fewer successful calls
        {std::vector<double>{7}, 1, 7, 7, 1000.0 / 7},
        {std::vector<double>{0, 0, 0, 0, 0}, 20, 0, 0, 0},  // no positive P50: no throughput
        {std::vector<double>{}, 20, 999999, 0, 0},
        {std::nullopt, 20, 999999, 0, 0},
    };
    for (const Case& c : cases) {
        // The trial's threads, batch size and token limit are copied into the result unchanged,
        // and memory_mb is always left at 0.
        const auto r = summarise_reranker_times({2, 8, 64}, c.times, c.documents);
        EXPECT_EQ(std::make_tuple(r.threads, r.batch_size, r.max_tokens), std::make_tuple(2, 8, 64));
        EXPECT_DOUBLE_EQ(r.latency_ms, c.p50);
        EXPECT_DOUBLE_EQ(r.p95_latency_ms, c.p95);
        EXPECT_DOUBLE_EQ(r.throughput_docs_sec, c.throughput);
        EXPECT_EQ(r.memory_mb, 0);
    }
}

TEST(RerankerResultFile, NineLinesInTheDefaultStreamFormat) {
    // The aggregate follows the struct's field order: threads, batch, tokens, throughput, P50,
    // memory, P95. This differs from the line order in the file. Default stream formatting keeps
    // six significant digits, so 1234567 becomes 1.23457e+06 and 123.4567 becomes 123.457.
    vorel_reranker_tuning_result_t r{4, 16, 256, 1234567.0, 123.4567, 0, 0.5};
    EXPECT_EQ(format_reranker_result(r),
              "{\n"
              "  \"threads\": 4,\n"
              "  \"batch_size\": 16,\n"
              "  \"max_tokens\": 256,\n"
              "  \"throughput_docs_sec\": 1.23457e+06,\n"
              "  \"latency_ms\": 123.457,\n"
              "  \"p95_latency_ms\": 0.5,\n"
              "  \"memory_mb\": 0\n"
              "}\n");
}

// Keys are matched line by line, and keys that are absent leave the zeroed field as it was.
// Integer fields truncate toward zero, so 3.9 becomes 3 and -2.5 becomes -2. Text that is not a
// number, a value that is not finite, or an integer outside int range throws std::runtime_error.
TEST(RerankerResultFile, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool throws;
        int threads, batch, tokens;
        double throughput, p50, p95, memory;
    };
    // In struct order this is memory 0 and P95 12, which is why the first case expects P95 12 and
    // memory 0.
    const std::string full = format_reranker_result({4, 16, 256, 2000, 10, 0, 12});
    const std::vector<Case> cases = {
        {"written file", full, false, 4, 16, 256, 2000, 10, 12, 0},
        {"no blank after the colon", "  \"threads\":4,\n  \"batch_size\": 8,\n", false, -1, 8, 0, 0, 0, 0, 0},
        {"no memory line", "{\n  \"latency_ms\": 7.5,\n}\n", false, 0, 0, 0, 0, 7.5, 0, 0},
        {"fractions of integer fields truncate", "\"threads\": 3.9\n\"max_tokens\": -2.5\n", false, 3, 0, -2, 0, 0, 0,
         0},
        {"p95 does not count as latency", "\"p95_latency_ms\": 9\n", false, 0, 0, 0, 0, 0, 9, 0},
        {"spaces before the number", "\"memory_mb\":   3\n", false, 0, 0, 0, 0, 0, 0, 3},
        {"empty file", "", false, 0, 0, 0, 0, 0, 0, 0},
        {"value is not a number", "\"threads\": abc\n", true, 0, 0, 0, 0, 0, 0, 0},
        {"value is not finite", "\"latency_ms\": inf\n", true, 0, 0, 0, 0, 0, 0, 0},
        {"integer out of range", "\"batch_size\": 1e12\n", true, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorel_reranker_tuning_result_t r{};
        if (c.throws) {
            EXPECT_THROW(parse_reranker_result(c.text, r), std::runtime_error);
            continue;
        }
        parse_reranker_result(c.text, r);
        EXPECT_EQ(std::make_tuple(r.threads, r.batch_size, r.max_tokens),
                  std::make_tuple(c.threads, c.batch, c.tokens));
        EXPECT_DOUBLE_EQ(r.throughput_docs_sec, c.throughput);
        EXPECT_DOUBLE_EQ(r.latency_ms, c.p50);
        EXPECT_DOUBLE_EQ(r.p95_latency_ms, c.p95);
        EXPECT_DOUBLE_EQ(r.memory_mb, c.memory);
    }
}

// A private tuning result directory for one test.
class TuneHome : public ::testing::Test {
protected:
    // home is declared before home_env, so the scratch directory exists before HOME points at its
    // path. The old HOME comes back when the fixture is destroyed.
    vorel_test::ScratchDir home;
    vorel_test::ScopedEnv home_env{"HOME", home.path()};

    static std::string result_path(const char* model) { return get_reranker_cache_path(model); }
    std::vector<std::string> reranker_files() const {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code overload means a missing directory yields an empty list instead of
        // throwing.
        for (const auto& e : fs::directory_iterator(home.path() + "/.cache/libvorel/autotune/reranker", ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
};

TEST_F(TuneHome, ResultFileRoundTripThroughARename) {
    const vorel_reranker_tuning_result_t r{2, 8, 128, 1500, 13.25, 0, 20};
    write_reranker_cache("some/model", r);
    const std::string path = result_path("some/model");
    // The file name is a key built from the model text plus "_cores_" and the logical core count,
    // so a result stored under another core count is not found.
    EXPECT_EQ(path, home.path() + "/.cache/libvorel/autotune/reranker/" +
                        get_cache_key(("some/model_cores_" + std::to_string(cpu_logical_cores())).c_str()) + ".json");
    EXPECT_EQ(vorel_test::read_file(path), format_reranker_result(r));
    // A single entry in the directory shows that the temporary file was renamed into place.
    EXPECT_EQ(reranker_files().size(), 1u);  // no temporary file left behind

    vorel_reranker_tuning_result_t back{};
    ASSERT_TRUE(read_reranker_cache("some/model", &back));
    EXPECT_EQ(format_reranker_result(back), format_reranker_result(r));
    EXPECT_FALSE(read_reranker_cache("other/model", &back));
}

// The first write creates the directory, so mkfifo can put a FIFO where the file belongs. Both the
// FIFO and a file padded past 1 MiB of newlines must read as misses rather than being parsed.
TEST_F(TuneHome, ResultFilesThatAreNotSmallRegularFilesAreMisses) {
    write_reranker_cache("m", measured(1, 2, 3));  // creates the directory
    const std::string path = result_path("m");
    vorel_reranker_tuning_result_t r{};
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(read_reranker_cache("m", &r));
    std::filesystem::remove(path);
    vorel_test::write_file(path, format_reranker_result(measured(1, 2, 3)) + std::string(1 << 20, '\n'));
    EXPECT_FALSE(read_reranker_cache("m", &r));
}

// A regular file at .cache stops the directory from being created. The write must neither throw
// nor fail the test; the only effect is that the later read misses.
TEST_F(TuneHome, UnwritableResultDirectoryOnlyLosesTheFile) {
    vorel_test::write_file(home.path() + "/.cache", "a file where the directory should be");
    write_reranker_cache("m", measured(1, 2, 3));
    vorel_reranker_tuning_result_t r{};
    EXPECT_FALSE(read_reranker_cache("m", &r));
}

// Times given per configuration; records the calls made.
struct ScriptedTimer {
    // Scripted samples per trial. A trial not listed here gets `otherwise`, which by default is 15
    // samples of 100 ms.
    std::map<RerankerTrial, std::optional<std::vector<double>>, TrialLess> times;
    std::optional<std::vector<double>> otherwise = std::vector<double>(15, 100.0);
    std::vector<std::tuple<int, int, int, int, int>> calls;  // threads, batch, tokens, warm-ups, timed calls

    // The callback captures this, so the ScriptedTimer must outlive every environment built from
    // it. Each call is recorded before its times are looked up.
    RerankerTuneEnv env(int cores) {
        return {cores, [this](const RerankerTrial& t, int warmups, int n) {
                    calls.emplace_back(t.threads, t.batch_size, t.max_tokens, warmups, n);
                    auto it = times.find(t);
                    return it != times.end() ? it->second : otherwise;
                }};
    }
    std::set<int> tokens_seen() const {
        std::set<int> s;
        for (const auto& c : calls) s.insert(std::get<2>(c));
        return s;
    }
};

std::vector<double> repeat(double ms, int n) { return std::vector<double>(n, ms); }

// BALANCED on 2 cores tests 24 trials. The scripted 10 ms trial beats the 100 ms default on
// latency, and 20 documents × 1000 / 10 gives 2000 documents per second.
TEST_F(TuneHome, FullSearchChoosesStoresAndThenAnswersFromTheFile) {
    ScriptedTimer timer;
    timer.times[{2, 8, 64}] = repeat(10, 15);
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(reranker_autotune_search(timer.env(2), "m", VOREL_AUTOTUNE_BALANCED, VOREL_OBJECTIVE_LATENCY, &out),
              VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reranker_autotune: testing 24 configurations (mode=FULL, objective=0)...\n"
              "reranker_autotune: best config: threads=2 batch=8 tokens=64 (P50=10.0ms, P95=10.0ms)\n");
    EXPECT_EQ(timer.calls.size(), 24u);
    // The first call is the first grid entry, (1, 4, 32), since threads are outermost.
    EXPECT_EQ(timer.calls[0], std::make_tuple(1, 4, 32, 1, 15));  // one warm-up, 15 timed calls
    EXPECT_EQ(std::make_tuple(out.threads, out.batch_size, out.max_tokens), std::make_tuple(2, 8, 64));
    EXPECT_DOUBLE_EQ(out.throughput_docs_sec, 2000);
    EXPECT_EQ(vorel_test::read_file(result_path("m")), format_reranker_result(out));

    // Any mode and objective now get the stored result without measuring.
    ScriptedTimer untouched;
    vorel_reranker_tuning_result_t again{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(reranker_autotune_search(untouched.env(2), "m", VOREL_AUTOTUNE_FAST, VOREL_OBJECTIVE_MEMORY, &again),
              VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "reranker_autotune: using cached result for m\n");
    EXPECT_TRUE(untouched.calls.empty());
    EXPECT_EQ(format_reranker_result(again), format_reranker_result(out));
}

// QUICK on 2 cores tests 4 trials with 5 timed calls each instead of 15. Because every score is
// equal, the first grid entry, (1, 4, 64), is kept.
TEST_F(TuneHome, QuickGridOnTwoProcessorsAndTiesKeepTheFirst) {
    ScriptedTimer timer;
    timer.otherwise = repeat(50, 5);  // every configuration the same throughput
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(reranker_autotune_search(timer.env(2), "m", VOREL_AUTOTUNE_FAST, VOREL_OBJECTIVE_THROUGHPUT, &out),
              VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                StartsWith("reranker_autotune: testing 4 configurations (mode=QUICK, objective=1)...\n"));
    EXPECT_EQ(timer.calls.size(), 4u);
    EXPECT_EQ(std::get<4>(timer.calls[0]), 5);
    EXPECT_EQ(std::make_tuple(out.threads, out.batch_size, out.max_tokens), std::make_tuple(1, 4, 64));
}

// Every trial returns nullopt, so none beats the starting unmeasured record for (0, 0, 0). That
// record is still reported, returned and stored.
TEST_F(TuneHome, FullSearchWithNothingMeasuredStoresTheStartingRecord) {
    ScriptedTimer timer;
    timer.otherwise = std::nullopt;  // no reranker could be created
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(reranker_autotune_search(timer.env(8), "m", VOREL_AUTOTUNE_FAST, VOREL_OBJECTIVE_BALANCED, &out),
              VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("best config: threads=0 batch=0 tokens=0 (P50=999999.0ms, P95=0.0ms)\n"));
    EXPECT_EQ(format_reranker_result(out), format_reranker_result(unmeasured_reranker_result({0, 0, 0})));
    EXPECT_EQ(vorel_test::read_file(result_path("m")), format_reranker_result(out));
}

// The stored file fails to parse, and the search catches the exception. It prints the exception,
// returns VOREL_ERR_ONNX_RUNTIME, leaves out unchanged (77) and measures nothing.
TEST_F(TuneHome, MalformedStoredResultFailsTheSearch) {
    vorel_test::write_file(result_path("m"), "{\n  \"threads\": many,\n}\n");
    ScriptedTimer timer;
    vorel_reranker_tuning_result_t out{};
    out.threads = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reranker_autotune_search(timer.env(2), "m", VOREL_AUTOTUNE_FAST, 0, &out), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                StartsWith("reranker_autotune: exception: reranker tuning result: the value of \"threads\""));
    EXPECT_EQ(out.threads, 77);
    EXPECT_TRUE(timer.calls.empty());
}

// A minimum of 300 is above every limit, so 300 is the only token limit. QUALITY on 4 cores gives
// threads {1, 2, 4} × 3 batch sizes = 9 trials. The 500 ms default breaks the 100 ms budget.
TEST_F(TuneHome, ConstrainedSearchHonoursMinimumTokensAndTheBudget) {
    ScriptedTimer timer;
    timer.otherwise = repeat(500, 15);  // over the budget
    timer.times[{2, 16, 300}] = repeat(40, 15);
    // P50 is 20, but the final 900 makes P95 900. That P95 breaks the budget, so (2, 16, 300) at
    // 40 ms wins instead.
    timer.times[{4, 4, 300}] = std::vector<double>{20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 900};
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(reranker_constrained_search(timer.env(4), "m", VOREL_AUTOTUNE_QUALITY, VOREL_OBJECTIVE_LATENCY, 300, &out,
                                          100.0),
              VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reranker_autotune: testing 9 configurations (mode=FULL, objective=0, min_tokens=300, "
              "max_latency=100ms)...\n"
              "reranker_autotune: best config: threads=2 batch=16 tokens=300 (P50=40.0ms, P95=40.0ms)\n");
    EXPECT_EQ(timer.tokens_seen(), std::set<int>{300});
    EXPECT_EQ(std::make_tuple(out.threads, out.batch_size, out.max_tokens), std::make_tuple(2, 16, 300));
    EXPECT_FALSE(fs::exists(result_path("m")));  // measured without storing
}

// Every trial breaks the 100 ms budget, so the search falls back to the plain search with the same
// mode and objective. On 1 core that is 4 more QUICK trials, 8 calls in all, and the fallback
// stores its result.
TEST_F(TuneHome, ConstrainedSearchFallsBackToTheStoredFullSearch) {
    ScriptedTimer timer;
    timer.otherwise = repeat(500, 15);
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(
        reranker_constrained_search(timer.env(1), "m", VOREL_AUTOTUNE_FAST, VOREL_OBJECTIVE_MEMORY, 0, &out, 100.0),
        VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reranker_autotune: testing 4 configurations (mode=QUICK, objective=3, min_tokens=0, "
              "max_latency=100ms)...\n"
              "reranker_autotune: no config satisfies constraints, falling back...\n"
              "reranker_autotune: testing 4 configurations (mode=QUICK, objective=3)...\n"
              "reranker_autotune: best config: threads=1 batch=4 tokens=64 (P50=500.0ms, P95=500.0ms)\n");
    EXPECT_EQ(timer.calls.size(), 8u);
    EXPECT_TRUE(fs::exists(result_path("m")));
}

// Uses the QUICK grid on 4 cores: 8 trials, each with 2 warm-ups and 10 timed calls. It picks the
// highest throughput among trials whose P95 fits the budget; the first trial visited keeps a tie.
// The search prints nothing and does not store its result.
TEST_F(TuneHome, AutoConfigTakesTheHighestThroughputWithinTheBudget) {
    ScriptedTimer timer;
    timer.otherwise = repeat(80, 10);
    timer.times[{1, 16, 64}] = repeat(20, 10);
    timer.times[{4, 4, 256}] = repeat(20, 10);  // same throughput, visited later
    timer.times[{4, 16, 64}] = repeat(5, 10);   // faster, but its P95 is over the budget
    (*timer.times.at({4, 16, 64}))[9] = 200;
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(reranker_auto_config_search(timer.env(4), "m", VOREL_OBJECTIVE_LATENCY, &out, 100.0), VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(timer.calls.size(), 8u);
    EXPECT_EQ(timer.calls[0], std::make_tuple(1, 4, 64, 2, 10));  // two warm-ups, ten timed calls
    EXPECT_EQ(std::make_tuple(out.threads, out.batch_size, out.max_tokens), std::make_tuple(1, 16, 64));
    // 20 benchmark documents × 1000 / 20 ms gives 1000 documents per second.
    EXPECT_DOUBLE_EQ(out.throughput_docs_sec, 1000);
    EXPECT_FALSE(fs::exists(result_path("m")));

    // Nothing within the budget: the quick full search answers and stores.
    ScriptedTimer slow;
    slow.otherwise = repeat(500, 10);
    testing::internal::CaptureStderr();
    ASSERT_EQ(reranker_auto_config_search(slow.env(4), "m", VOREL_OBJECTIVE_LATENCY, &out, 100.0), VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                StartsWith("reranker_autotune: testing 8 configurations (mode=QUICK, objective=0)...\n"));
    EXPECT_TRUE(fs::exists(result_path("m")));
}

TEST(RerankerProfiles, Budgets) {
    // Profile 0 gives 100 ms, 1 gives 300 ms and 2 gives 1000 ms. Every other value, including 7
    // and -1, falls back to 300 ms.
    for (const auto& [profile, budget] :
         std::vector<std::pair<int, double>>{{0, 100}, {1, 300}, {2, 1000}, {7, 300}, {-1, 300}}) {
        EXPECT_EQ(reranker_profile_budget_ms(profile), budget) << profile;
    }
}

// Empty sample lists summarise to P50 999999, so only the scripted trial can win. Its samples {10,
// 30, 20} give P50 20 and P95 30. With the document count of 3 passed in, throughput is 3 × 1000 /
// 20 = 150.
TEST(RerankerCustomSearch, ThroughputCountsTheCallersDocuments) {
    ScriptedTimer timer;
    timer.otherwise = std::vector<double>{};  // every call failed
    timer.times[{1, 8, 128}] = std::vector<double>{10, 30, 20};
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(reranker_custom_search(timer.env(2), 3, VOREL_AUTOTUNE_BALANCED, VOREL_OBJECTIVE_BALANCED, &out),
              VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reranker_autotune(custom): best config: threads=1 batch=8 tokens=128 (P50=20.0ms, P95=30.0ms)\n");
    EXPECT_DOUBLE_EQ(out.throughput_docs_sec, 150);
    EXPECT_EQ(timer.calls.size(), 24u);

    // When every trial returns nullopt, the best stays unmeasured. The custom search then reports
    // that record and returns VOREL_ERR_ONNX_RUNTIME without writing to out, so out.threads keeps
    // its earlier value of 9.
    ScriptedTimer none;
    none.otherwise = std::nullopt;
    vorel_reranker_tuning_result_t untouched{};
    untouched.threads = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reranker_custom_search(none.env(2), 3, VOREL_AUTOTUNE_FAST, 0, &untouched), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reranker_autotune(custom): best config: threads=0 batch=0 tokens=0 (P50=999999.0ms, P95=0.0ms)\n");
    EXPECT_EQ(untouched.threads, 9);
}

// The last text becomes the query and the rest become documents. With a single text, that text is
// both the query and the only document.
TEST(RerankerCustomSearch, TheLastTextIsTheQuery) {
    const char* three[] = {"first", "second", "third"};
    const CustomRerankTexts split = split_custom_texts(three, 3);
    EXPECT_EQ(split.query, "third");
    EXPECT_THAT(split.documents, ElementsAre("first", "second"));
    const CustomRerankTexts single = split_custom_texts(three, 1);
    EXPECT_EQ(single.query, "first");
    EXPECT_THAT(single.documents, ElementsAre("first"));  // reranked against itself
}

// Each call breaks one rule: a null model, null out, null texts, a count of zero, or a null entry
// within the count. Each must return VOREL_ERR_INVALID_ARGUMENT without writing to stderr.
TEST(RerankerTuneApi, ArgumentChecks) {
    vorel_reranker_tuning_result_t out{};
    const char* texts[] = {"a", nullptr, "q"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vorel_reranker_autotune(nullptr, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_autotune("m", 0, 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_autotune_constrained(nullptr, 0, 0, 64, &out, 10), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_autotune_constrained("m", 0, 0, 64, nullptr, 10), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_auto_config(nullptr, 0, &out, 10), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_auto_config_profile("m", 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_autotune_custom(nullptr, texts, 1, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_autotune_custom("m", nullptr, 1, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_autotune_custom("m", texts, 0, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_autotune_custom("m", texts, 1, 0, 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_reranker_autotune_custom("m", texts, 3, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);  // null entry
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A loopback hub, a private model cache and a private tuning result directory.
class RerankerTuneHub : public LoopbackHub {
protected:
    vorel_test::ScratchDir home;
    vorel_test::ScopedEnv home_env{"HOME", home.path()};
};

// The real searches on the generated cross-encoder, served as catalogue row 0.
class RerankerTuneOnModel : public RerankerTuneHub {
protected:
    // Serves the fixture cross-encoder's model, tokenizer and config under the row-0 repository,
    // so the library downloads them from the loopback hub.
    void SetUp() override {
        const std::string src = reranktest::cross_encoder_dir() + "/";
        const std::string repo = "BAAI/bge-reranker-base";
        hub.add_file(repo, "onnx/model.onnx", vorel::test::read_file(src + "model.onnx"));
        hub.add_file(repo, "tokenizer.json", vorel::test::read_file(src + "tokenizer.json"));
        hub.add_file(repo, "config.json", vorel::test::read_file(src + "config.json"));
    }
};

// The choice must come from the thread, batch and token sets listed here. Measured latencies must
// be real values, not the sentinel. Throughput must match documents × 1000 / P50 to a relative
// 1e-6.
void expect_plausible(const vorel_reranker_tuning_result_t& r, int documents) {
    EXPECT_THAT((std::set<int>{1, 4, 8}), testing::Contains(r.threads));
    EXPECT_THAT((std::set<int>{4, 16}), testing::Contains(r.batch_size));
    EXPECT_THAT((std::set<int>{64, 256}), testing::Contains(r.max_tokens));
    EXPECT_GT(r.latency_ms, 0);
    EXPECT_LT(r.latency_ms, 999999);
    EXPECT_GE(r.p95_latency_ms, r.latency_ms);
    EXPECT_NEAR(r.throughput_docs_sec, documents * 1000.0 / r.latency_ms, 1e-6 * r.throughput_docs_sec);
    EXPECT_EQ(r.memory_mb, 0);
}

TEST_F(RerankerTuneOnModel, QuickSearchMeasuresTheBenchmarkDocumentsAndStores) {
    // The library's measuring step on the first two configurations of the grid.
    const RerankerTuneEnv env{4, vorel::test::first_configurations(benchmark_reranker_timer(0), 2)};
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(
        reranker_autotune_search(env, "BAAI/bge-reranker-base", VOREL_AUTOTUNE_FAST, VOREL_OBJECTIVE_BALANCED, &out),
        VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                StartsWith("reranker_autotune: testing 8 configurations (mode=QUICK, objective=2)...\n"));
    expect_plausible(out, 20);
    EXPECT_EQ(std::make_pair(out.threads, out.batch_size), std::make_pair(1, 4));
    EXPECT_EQ(vorel_test::read_file(get_reranker_cache_path("BAAI/bge-reranker-base")), format_reranker_result(out));
}

// The model text matches no row, so row 0's repository is requested. The hub serves no files, so
// every trial is unmeasured. The result is stored under the caller's text, and the second call
// reads it without new requests.
TEST_F(RerankerTuneHub, UnknownModelTextTunesRowZeroUnderItsOwnName) {
    // Nothing is served: no configuration can be created.
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(vorel_reranker_autotune("my-reranker", VOREL_AUTOTUNE_FAST, VOREL_OBJECTIVE_BALANCED, &out), VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("best config: threads=0 batch=0 tokens=0 (P50=999999.0ms, P95=0.0ms)\n"));
    for (const auto& path : request_paths()) EXPECT_THAT(path, StartsWith("/BAAI/bge-reranker-base/resolve/main/"));
    EXPECT_FALSE(request_paths().empty());
    EXPECT_EQ(out.latency_ms, 999999);

    const size_t requests = hub.requests().size();
    vorel_reranker_tuning_result_t again{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(vorel_reranker_autotune("my-reranker", VOREL_AUTOTUNE_QUALITY, VOREL_OBJECTIVE_LATENCY, &again),
              VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "reranker_autotune: using cached result for my-reranker\n");
    EXPECT_EQ(format_reranker_result(again), format_reranker_result(out));
    EXPECT_EQ(hub.requests().size(), requests);
}

TEST_F(RerankerTuneOnModel, CustomSearchOnTheCallersTexts) {
    // Three texts give two documents against the final query, so throughput is checked against 2
    // documents. The custom search does not store its result.
    const char* texts[] = {"paris is the capital of france", "bread needs flour", "capital of france"};
    vorel_reranker_tuning_result_t out{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(vorel_reranker_autotune_custom("BAAI/bge-reranker-base", texts, 3, VOREL_AUTOTUNE_FAST,
                                             VOREL_OBJECTIVE_THROUGHPUT, &out),
              VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), StartsWith("reranker_autotune(custom): best config: "));
    expect_plausible(out, 2);
    EXPECT_FALSE(fs::exists(get_reranker_cache_path("BAAI/bge-reranker-base")));

    // A model text that names no catalogue row measures nothing.
    const size_t requests = hub.requests().size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vorel_reranker_autotune_custom("my-reranker", texts, 1, VOREL_AUTOTUNE_FAST, 0, &out),
              VOREL_ERR_ONNX_RUNTIME);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(hub.requests().size(), requests);
}

}  // namespace
