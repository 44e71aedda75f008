// Text autotune: candidate lists, worker slices, the result file and its
// reader, the standard and custom searches with a stand-in measuring step,
// and real measurements on a generated model laid out as a catalogue model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "tune/autotune_files.h"
#include "tune/text_autotune.h"
#include "tune/tune_test_support.h"
#include "vorel.h"

namespace {

namespace fs = std::filesystem;
using namespace vorel::detail;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using vorel_test::read_file;
using vorel_test::ScopedEnv;
using vorel_test::ScratchDir;
using vorel_test::write_file;

// Text row 0: the first row with this code.
constexpr const char* kCode = "Ostrum/all-MiniLM-L6-v2-onnx";
// The enum row paired with kCode. The *_impl entry points take the enum, while vorel_autotune
// takes the code string.
constexpr vorel_text_model_t kModel = VOREL_TEXT_ALL_MINILM_L6_V2;

// A stand-in measuring step: records what it was asked to measure and answers
// from a function of the configuration.
struct FakeMeasure {
    // Each measurement appends its (workers, threads, batch) here in call order. corpus_sizes gets
    // the number of texts it received, and answer supplies the throughput and sets latency through
    // the reference.
    std::vector<TextTuneConfig> calls;
    std::vector<size_t> corpus_sizes;
    std::function<double(const TextTuneConfig&, double&)> answer;

    // The returned function captures this, so the FakeMeasure must outlive every use of it. The
    // model argument is ignored.
    TextConfigMeasure fn() {
        return [this](const std::vector<std::string>& texts, vorel_text_model_t, int w, int t, int b,
                      double& latency) {
            calls.push_back({w, t, b});
            corpus_sizes.push_back(texts.size());
            return answer({w, t, b}, latency);
        };
    }
};

// Builds a result with all six fields set, used both as input to format and as an expected value.
vorel_tuning_result_t record(int w, int t, int b, double tp, double lat, double mem) {
    vorel_tuning_result_t r{};
    r.workers = w;
    r.threads = t;
    r.batch_size = b;
    r.throughput_docs_sec = tp;
    r.latency_ms = lat;
    r.memory_mb = mem;
    return r;
}

// DOUBLE_EQ lets the floating fields differ by a few ULPs, while the three integer fields must
// match exactly.
void expect_record(const vorel_tuning_result_t& got, const vorel_tuning_result_t& want) {
    EXPECT_EQ(got.workers, want.workers);
    EXPECT_EQ(got.threads, want.threads);
    EXPECT_EQ(got.batch_size, want.batch_size);
    EXPECT_DOUBLE_EQ(got.throughput_docs_sec, want.throughput_docs_sec);
    EXPECT_DOUBLE_EQ(got.latency_ms, want.latency_ms);
    EXPECT_DOUBLE_EQ(got.memory_mb, want.memory_mb);
}

// HOME (the tuning result directory) and the model cache point into one
// scratch directory for each test.
class TextAutotune : public ::testing::Test {
protected:
    ScratchDir scratch;
    // These ScopedEnv members are declared after scratch, so they are built after its path exists
    // and destroyed before it. LIBVOREL_CACHE_DIR points at scratch/models, and MORVANE_CACHE_DIR
    // is unset for the test.
    ScopedEnv home{"HOME", scratch.path()};
    ScopedEnv cache_dir{"LIBVOREL_CACHE_DIR", scratch / "models"};
    ScopedEnv morvane{"MORVANE_CACHE_DIR", std::nullopt};

    std::string result_path() const {
        // The tests expect results under HOME/.cache/libvorel/autotune/, named by the cache key of
        // the code plus ".json".
        return scratch.path() + "/.cache/libvorel/autotune/" + get_cache_key(kCode) + ".json";
    }

    // A generated encoder as wide as text row 0 (384) in the model cache as that row.
    void place_model() const {
        // The cache directory name is "models--" followed by the code with '/' replaced by '-'.
        // The three files come from the bge-small-shaped fixture.
        const fs::path dir = fs::path(scratch / "models") / "models--Ostrum-all-MiniLM-L6-v2-onnx";
        fs::create_directories(dir);
        for (const char* file : {"model.onnx", "tokenizer.json", "config.json"})
            fs::copy_file(vorel::test::fixture_path(std::string("models/bge-small-shaped/") + file), dir / file);
    }
};

TEST(TextTuneCandidates, ListsInMeasuringOrder) {
    using C = TextTuneConfig;
    struct Case {
        const char* name;
        vorel_autotune_mode_t mode;
        int cores;
        bool custom;
        std::vector<C> want;
    };
    // Fast mode always gives three batch-32 configurations: 1 worker, then the core count clamped
    // to 1..4, then clamped to 1..8. So 16 cores give 1, 4, 8, and 0 cores give 1, 1, 1;
    // duplicates are kept. With one usable core, balanced and custom try one worker over the five
    // batch sizes 16..256.
    const std::vector<Case> cases = {
        {"fast, 2 cores", VOREL_AUTOTUNE_FAST, 2, false, {{1, 1, 32}, {2, 1, 32}, {2, 1, 32}}},
        {"fast, 1 core", VOREL_AUTOTUNE_FAST, 1, false, {{1, 1, 32}, {1, 1, 32}, {1, 1, 32}}},
        {"fast, 4 cores", VOREL_AUTOTUNE_FAST, 4, false, {{1, 1, 32}, {4, 1, 32}, {4, 1, 32}}},
        {"fast, 16 cores", VOREL_AUTOTUNE_FAST, 16, false, {{1, 1, 32}, {4, 1, 32}, {8, 1, 32}}},
        {"fast, no count reported", VOREL_AUTOTUNE_FAST, 0, false, {{1, 1, 32}, {1, 1, 32}, {1, 1, 32}}},
        {"balanced, 1 core", VOREL_AUTOTUNE_BALANCED, 1, false,
         {{1, 1, 16}, {1, 1, 32}, {1, 1, 64}, {1, 1, 128}, {1, 1, 256}}},
        {"custom balanced, no count reported", VOREL_AUTOTUNE_BALANCED, -1, true,
         {{1, 1, 16}, {1, 1, 32}, {1, 1, 64}, {1, 1, 128}, {1, 1, 256}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(text_tune_candidates(tc.mode, tc.cores, tc.custom), tc.want);
    }
}

TEST(TextTuneCandidates, FullGridPairsWorkersWithThreadsThatFit) {
    // (workers, threads) pairs in order, each followed by the five batch sizes.
    const auto pairs = [](const std::vector<TextTuneConfig>& list) {
        std::vector<std::pair<int, int>> out;
        for (size_t i = 0; i < list.size(); i += 5) {
            // Each pair is followed by batch sizes 16<<j for j = 0..4, that is 16, 32, 64, 128,
            // 256.
            for (size_t j = 0; j < 5; ++j) EXPECT_EQ(list[i + j].batch_size, (16 << j));
            out.emplace_back(list[i].workers, list[i].threads);
        }
        return out;
    };
    // For 8 cores the pairs are exactly those with workers in {1,2,4,8}, threads in {1,2,4} and
    // workers × threads ≤ 8. (4,4) is excluded, giving 9 pairs × 5 batches = 45.
    const std::vector<std::pair<int, int>> eight = {{1, 1}, {1, 2}, {1, 4}, {2, 1}, {2, 2}, {2, 4},
                                                    {4, 1}, {4, 2}, {8, 1}};
    EXPECT_EQ(text_tune_candidates(VOREL_AUTOTUNE_BALANCED, 8, false).size(), 45u);
    EXPECT_EQ(pairs(text_tune_candidates(VOREL_AUTOTUNE_BALANCED, 8, false)), eight);
    EXPECT_EQ(text_tune_candidates(VOREL_AUTOTUNE_QUALITY, 8, false), text_tune_candidates(VOREL_AUTOTUNE_BALANCED, 8, false));

    // 16 workers only in the standard search.
    auto sixteen = eight;
    // Index 8 places (4,4) between (4,2) and (8,1). 16 cores also admit (8,2) and (16,1), while
    // (8,4) = 32 stays out.
    sixteen.insert(sixteen.begin() + 8, {{4, 4}});
    sixteen.insert(sixteen.end(), {{8, 2}, {16, 1}});
    EXPECT_EQ(pairs(text_tune_candidates(VOREL_AUTOTUNE_BALANCED, 16, false)), sixteen);
    // Dropping (16,1) gives the custom list for 16 cores.
    sixteen.pop_back();
    EXPECT_EQ(pairs(text_tune_candidates(VOREL_AUTOTUNE_QUALITY, 16, true)), sixteen);
}

TEST(TextTuneSlices, LastSliceTakesTheRemainder) {
    struct Case {
        size_t n;
        int workers;
        std::vector<std::pair<size_t, size_t>> want;
    };
    // Each slice holds n / workers texts and the last takes the rest. 12 over 5: slices of 2 at 0,
    // 2, 4, 6, then 12 − 8 = 4 at offset 8. 3 over 5: four empty slices at 0 and one of 3.
    const std::vector<Case> cases = {
        {12, 5, {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 4}}},
        {3, 5, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 3}}},
        {64, 1, {{0, 64}}},
        {16, 4, {{0, 4}, {4, 4}, {8, 4}, {12, 4}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.n) + " texts over " + std::to_string(tc.workers));
        EXPECT_EQ(worker_slices(tc.n, tc.workers), tc.want);
    }
}

TEST(TextTuneCorpus, WordsAndLengthsFollowTheTable) {
    const auto words = [](const std::string& doc) {
        std::vector<std::string> out;
        size_t start = 0;
        // Splits on single blanks, so two blanks in a row would yield an empty word.
        for (size_t blank; (blank = doc.find(' ', start)) != std::string::npos; start = blank + 1)
            out.push_back(doc.substr(start, blank - start));
        out.push_back(doc.substr(start));
        return out;
    };
    const auto fast = synthetic_text_corpus(VOREL_AUTOTUNE_FAST);
    const auto full = synthetic_text_corpus(VOREL_AUTOTUNE_QUALITY);
    ASSERT_EQ(fast.size(), 16u);
    ASSERT_EQ(full.size(), 64u);
    EXPECT_EQ(synthetic_text_corpus(VOREL_AUTOTUNE_BALANCED), full);
    // The fast corpus is the first 16 documents of the 64-document one, and balanced uses the same
    // 64 as quality.
    EXPECT_EQ(std::vector<std::string>(full.begin(), full.begin() + 16), fast);

    const int lengths[] = {16, 16, 16, 16, 64, 64, 64, 64, 128, 128};
    // Word counts cycle through the ten lengths by i % 10. The checks fit document i starting at
    // word 7·i mod 52 of a repeating 52-word list: doc 1 at 7 ("dog"), doc 8 at 4.
    for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(words(full[i]).size(), size_t(lengths[i % 10])) << i;
    EXPECT_EQ(full[0].rfind("the quick brown fox jumps over lazy dog machine", 0), 0u);
    EXPECT_EQ(words(full[0]).back(), "language");  // word 15
    EXPECT_EQ(words(full[1]).front(), "dog");       // word 7
    const auto doc8 = words(full[8]);               // starts at 56 mod 52 = 4, wraps after "systems"
    EXPECT_EQ(doc8.front(), "jumps");
    EXPECT_EQ(doc8[47], "systems");
    EXPECT_EQ(doc8[48], "the");
}

TEST(TextTuneScore, PenalisesManyWorkersAndSlowDocuments) {
    struct Case {
        double throughput, latency;
        int workers;
        double want;
    };
    // Score is throughput minus (latency − 20) × 0.2 when latency > 20, and minus (workers × 100 −
    // 500) × 0.01 when that exceeds 500. Last case: latency 70 costs 10, workers 16 cost (1600 −
    // 500) × 0.01 = 11, so the score is 79.
    const std::vector<Case> cases = {
        {100, 10, 1, 100},       // no penalty
        {100, 20, 5, 100},       // both thresholds are exclusive
        {100, 30, 1, 98},        // (30 - 20) x 0.2
        {100, 10, 8, 97},        // (800 - 500) x 0.01
        {100, 70, 16, 100 - 11 - 10},
    };
    for (const Case& tc : cases) EXPECT_DOUBLE_EQ(text_config_score(tc.throughput, tc.latency, tc.workers), tc.want);
}

TEST(TextTuneResultFile, EightLinesInStreamFormatting) {
    // Values use default stream formatting with six significant digits: 1234.5678 becomes 1234.57,
    // 0.0000123456 becomes 1.23456e-05, and 2.5e7 becomes 2.5e+07.
    EXPECT_EQ(format_tuning_result(record(4, 2, 128, 1234.5678, 0.0000123456, 400)),
              "{\n"
              "  \"workers\": 4,\n"
              "  \"threads\": 2,\n"
              "  \"batch_size\": 128,\n"
              "  \"throughput_docs_sec\": 1234.57,\n"
              "  \"latency_ms\": 1.23456e-05,\n"
              "  \"memory_mb\": 400\n"
              "}\n");
    EXPECT_THAT(format_tuning_result(record(1, 1, 64, 2.5e7, 0.5, 100)), HasSubstr("\"throughput_docs_sec\": 2.5e+07,\n"));
}

TEST(TextTuneResultFile, LineReaderTakesWhatItFindsAndRefusesNonNumbers) {
    ScratchDir dir;
    const std::string path = dir / "result.json";
    // A file that reads successfully but lacks a key yields these values: 1 worker, 1 thread,
    // batch 64, zeros elsewhere.
    const vorel_tuning_result_t defaults = record(1, 1, 64, 0, 0, 0);
    struct Case {
        const char* name;
        std::string text;
        bool hit;
        vorel_tuning_result_t want;
    };
    // The key is the text before the colon with quotes and blanks trimmed, but a tab stays in it.
    // A value takes its leading number, so "6 workers" gives 6 and "12.5MB" gives 12.5. A known
    // key with no number, an out-of-range integer or an empty value makes the read fail.
    const std::vector<Case> cases = {
        {"written by the library", format_tuning_result(record(8, 1, 32, 512.25, 3.5, 800)), true,
         record(8, 1, 32, 512.25, 3.5, 800)},
        {"empty file", "", true, defaults},
        {"some keys missing", "\"threads\": 4,\n\"latency_ms\": 2.5\n", true, record(1, 4, 64, 0, 2.5, 0)},
        {"last value wins, unknown keys and colonless lines ignored",
         "{\nworkers: 2\n\"colour\": \"blue\"\nno colon here\n\"workers\" : 3 ,\n", true, record(3, 1, 64, 0, 0, 0)},
        {"numbers followed by other characters", "workers: 6 workers\nmemory_mb: 12.5MB\n", true,
         record(6, 1, 64, 0, 0, 12.5)},
        {"a tab stays part of the key", "\tworkers: 9\n", true, defaults},
        {"integer key without a number", "workers: many\n", false, defaults},
        {"floating key without a number", "throughput_docs_sec: fast\n", false, defaults},
        {"integer out of range", "batch_size: 99999999999\n", false, defaults},
        {"empty value", "threads:\n", false, defaults},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        write_file(path, tc.text);
        // The -7 fill shows that a failed read leaves the caller's result unchanged. Only a
        // successful read writes it.
        vorel_tuning_result_t got = record(-7, -7, -7, -7, -7, -7);
        ASSERT_EQ(read_tuning_result(path, got), tc.hit);
        if (tc.hit) expect_record(got, tc.want);
        else expect_record(got, record(-7, -7, -7, -7, -7, -7));  // untouched
    }
    vorel_tuning_result_t got{};
    // A missing file is a miss, not a read with defaults.
    EXPECT_FALSE(read_tuning_result(dir / "missing.json", got));
}

TEST_F(TextAutotune, MeasuresEveryCandidateKeepsTheBestAndStoresIt) {
    FakeMeasure fake;
    // Throughput grows with workers; the latency penalty decides among batches.
    fake.answer = [](const TextTuneConfig& c, double& latency) {
        latency = c.batch_size >= 128 ? 50.0 : 5.0;
        return 100.0 * c.workers + c.threads + c.batch_size / 1000.0;
    };
    const auto candidates = text_tune_candidates(VOREL_AUTOTUNE_BALANCED, cpu_logical_cores(), false);

    testing::internal::CaptureStderr();
    vorel_tuning_result_t out{};
    ASSERT_EQ(autotune_text_impl(kModel, {}, VOREL_AUTOTUNE_BALANCED, &out, fake.fn()), VOREL_OK);
    const std::string log = testing::internal::GetCapturedStderr();

    // With no caller texts the search measures every balanced candidate in list order on the
    // 64-document synthetic corpus. The log first reports a miss, then one line per configuration:
    // batch 16 gives 100 + 1 + 0.016, shown as 101.0.
    EXPECT_EQ(fake.calls, candidates);
    EXPECT_THAT(fake.corpus_sizes, testing::Each(64u));
    EXPECT_EQ(log.rfind(std::string("autotune: cache miss for ") + kCode + ", running benchmark...\n", 0), 0u);
    EXPECT_THAT(log, HasSubstr("  autotune: workers=1 threads=1 batch=16 -> 101.0 docs/s\n"));

    // The winner by score among the largest worker count that has the most threads.
    TextTuneConfig want{0, 0, 0};
    double best = -1e18;
    for (const auto& c : candidates) {
        double latency = 0;
        const double tp = fake.answer(c, latency);
        if (text_config_score(tp, latency, c.workers) > best) {
            best = text_config_score(tp, latency, c.workers);
            want = c;
        }
    }
    EXPECT_EQ(out.batch_size, 64);  // 128 and 256 pay the latency penalty
    EXPECT_EQ((TextTuneConfig{out.workers, out.threads, out.batch_size}), want);
    // The stored memory estimate is 100 MB per worker, and the reported latency is the winner's
    // 5.0. The file holds exactly the formatted result.
    EXPECT_DOUBLE_EQ(out.memory_mb, 100.0 * out.workers);
    EXPECT_DOUBLE_EQ(out.latency_ms, 5.0);
    EXPECT_EQ(read_file(result_path()), format_tuning_result(out));

    // The second call answers from the file and measures nothing.
    fake.calls.clear();
    testing::internal::CaptureStderr();
    vorel_tuning_result_t again{};
    // The stored file answers even though this call asks for fast mode, so nothing is measured and
    // the log shows only the hit line.
    ASSERT_EQ(autotune_text_impl(kModel, {}, VOREL_AUTOTUNE_FAST, &again, fake.fn()), VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("autotune: cache hit for ") + kCode + "\n");
    EXPECT_TRUE(fake.calls.empty());
    vorel_tuning_result_t stored{};
    ASSERT_TRUE(read_tuning_result(result_path(), stored));
    expect_record(again, stored);
}

TEST_F(TextAutotune, TiesKeepTheEarlierCandidateAndFailuresScoreZero) {
    FakeMeasure fake;
    int call = 0;
    // Fast mode: the first candidate fails (throws), the other two tie.
    fake.answer = [&call](const TextTuneConfig&, double& latency) -> double {
        if (call++ == 0) throw std::runtime_error("cannot measure");
        latency = 1.0;
        return 50.0;
    };
    vorel_tuning_result_t out{};
    testing::internal::CaptureStderr();
    // Fast mode measures three candidates. The first throws, is logged as 0.0 and scores zero, and
    // the other two tie at 50, so the second measured configuration wins. Its memory is 100 × its
    // worker count.
    ASSERT_EQ(autotune_text_impl(kModel, {"a", "b"}, VOREL_AUTOTUNE_FAST, &out, fake.fn()), VOREL_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("  autotune: workers=1 threads=1 batch=32 -> 0.0 docs/s\n"));
    EXPECT_THAT(fake.corpus_sizes, testing::Each(2u));  // the caller's texts, not the corpus
    ASSERT_EQ(fake.calls.size(), 3u);
    expect_record(out, record(fake.calls[1].workers, 1, 32, 50.0, 1.0, 100.0 * fake.calls[1].workers));
}

TEST_F(TextAutotune, StoredFilesThatAreEmptyHitAndUnreadableNumbersMeasureAgain) {
    FakeMeasure fake;
    fake.answer = [](const TextTuneConfig& c, double& latency) {
        latency = 2.0;
        return 10.0 * c.workers;
    };
    fs::create_directories(fs::path(result_path()).parent_path());

    // An empty stored file reads as a hit with the default values. No measurement runs and the
    // file is left as it is.
    write_file(result_path(), "");
    vorel_tuning_result_t out = record(9, 9, 9, 9, 9, 9);
    ASSERT_EQ(autotune_text_impl(kModel, {}, VOREL_AUTOTUNE_FAST, &out, fake.fn()), VOREL_OK);
    EXPECT_TRUE(fake.calls.empty());
    expect_record(out, record(1, 1, 64, 0, 0, 0));
    EXPECT_EQ(read_file(result_path()), "");

    // "lots" is no number, so the read fails. The three fast candidates are measured again and the
    // file is overwritten with the new result.
    write_file(result_path(), "{\n  \"workers\": lots,\n}\n");
    ASSERT_EQ(autotune_text_impl(kModel, {}, VOREL_AUTOTUNE_FAST, &out, fake.fn()), VOREL_OK);
    EXPECT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(read_file(result_path()), format_tuning_result(out));
}

// What stands at the result path is only trusted when it is a small regular
// file: a FIFO would block the reader, a huge file would be read whole.
TEST_F(TextAutotune, ResultPathsThatAreNotSmallRegularFilesAreMeasuredAgain) {
    FakeMeasure fake;
    fake.answer = [](const TextTuneConfig& c, double& latency) {
        latency = 2.0;
        return 10.0 * c.workers;
    };
    fs::create_directories(fs::path(result_path()).parent_path());
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(result_path().c_str(), 0600), 0); }},
        {"oversized", [&] { write_file(result_path(), "{\n  \"workers\": 1,\n" + std::string(1 << 20, ' ') + "}\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the path first lets mkfifo create it, since mkfifo fails on an existing path.
        // The oversized case pads the file past 1 MiB of blanks. Each case must cause a fresh fast
        // search whose result replaces the file.
        fs::remove(result_path());
        c.make();
        fake.calls.clear();
        vorel_tuning_result_t out{};
        ASSERT_EQ(autotune_text_impl(kModel, {}, VOREL_AUTOTUNE_FAST, &out, fake.fn()), VOREL_OK);
        EXPECT_EQ(fake.calls.size(), 3u);
        EXPECT_EQ(read_file(result_path()), format_tuning_result(out));
    }
}

TEST_F(TextAutotune, ASearchThatMeasuredNothingReturnsTheFirstCandidateButStoresNothing) {
    FakeMeasure fake;
    fake.answer = [](const TextTuneConfig&, double&) { return 0.0; };
    vorel_tuning_result_t out{};
    // Every measurement returns zero, so the first fast candidate (1, 1, 32) comes back with
    // throughput 0, latency 0 and memory 100. No file is written.
    ASSERT_EQ(autotune_text_impl(kModel, {}, VOREL_AUTOTUNE_FAST, &out, fake.fn()), VOREL_OK);
    expect_record(out, record(1, 1, 32, 0, 0, 100));
    EXPECT_FALSE(fs::exists(result_path()));
}

TEST_F(TextAutotune, AResultDirectoryThatCannotBeCreatedStillGivesAResult) {
    write_file(scratch / "home-file", "not a directory");
    // With HOME a regular file, the result directory cannot be created below it. Both searches
    // still return VOREL_OK with the measured values.
    ScopedEnv file_home("HOME", scratch / "home-file");
    FakeMeasure fake;
    fake.answer = [](const TextTuneConfig&, double& latency) {
        latency = 1.0;
        return 7.0;
    };
    vorel_tuning_result_t out{};
    ASSERT_EQ(autotune_text_impl(kModel, {}, VOREL_AUTOTUNE_FAST, &out, fake.fn()), VOREL_OK);
    EXPECT_EQ(fake.calls.size(), 3u);
    EXPECT_DOUBLE_EQ(out.throughput_docs_sec, 7.0);
    EXPECT_EQ(autotune_text_custom_impl(kModel, {"x"}, VOREL_AUTOTUNE_FAST, &out, fake.fn()), VOREL_OK);
}

TEST_F(TextAutotune, CustomSearchSkipsFailuresAndItsWinnerServesLaterCalls) {
    FakeMeasure fake;
    fake.answer = [](const TextTuneConfig& c, double& latency) {
        latency = 4.0;
        // 1000 / batch favours batch 16 at 62.5. At equal scores the earlier candidate wins, so
        // one worker with one thread is kept. Batch 64 returns zero, which the custom log marks
        // FAILED, and no cache line is printed.
        return c.batch_size == 64 ? 0.0 : 1000.0 / c.batch_size;  // 16 is best; 64 fails
    };
    testing::internal::CaptureStderr();
    vorel_tuning_result_t out{};
    const std::vector<std::string> texts = {"one", "two", "three"};
    ASSERT_EQ(autotune_text_custom_impl(kModel, texts, VOREL_AUTOTUNE_BALANCED, &out, fake.fn()), VOREL_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.calls, text_tune_candidates(VOREL_AUTOTUNE_BALANCED, cpu_logical_cores(), true));
    EXPECT_THAT(log, Not(HasSubstr("cache")));
    EXPECT_THAT(log, HasSubstr("  autotune(custom): workers=1 threads=1 batch=64 -> FAILED\n"));
    EXPECT_THAT(log, HasSubstr("  autotune(custom): workers=1 threads=1 batch=16 -> 62.5 docs/s\n"));
    expect_record(out, record(1, 1, 16, 62.5, 4.0, 100));

    // Stored where the standard search looks, and a stored file never stops it.
    testing::internal::CaptureStderr();
    vorel_tuning_result_t hit{};
    // The custom result is written where vorel_autotune looks, so a quality-mode call hits it. A
    // later custom call still measures its three fast candidates despite the file.
    ASSERT_EQ(vorel_autotune(kCode, VOREL_AUTOTUNE_QUALITY, &hit), VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("cache hit"));
    expect_record(hit, out);
    fake.calls.clear();
    ASSERT_EQ(autotune_text_custom_impl(kModel, texts, VOREL_AUTOTUNE_FAST, &out, fake.fn()), VOREL_OK);
    EXPECT_EQ(fake.calls.size(), 3u);
}

TEST_F(TextAutotune, CustomSearchWithEveryConfigurationFailingKeepsTheEarlierFile) {
    fs::create_directories(fs::path(result_path()).parent_path());
    const std::string earlier = format_tuning_result(record(2, 1, 32, 99, 1, 200));
    write_file(result_path(), earlier);

    FakeMeasure fake;
    fake.answer = [](const TextTuneConfig&, double& latency) {
        latency = 3.0;
        // Negative throughput counts as failure for every configuration. The custom search then
        // returns VOREL_ERR_ONNX_RUNTIME, zeroes the result and leaves the earlier file in place.
        return -1.0;
    };
    vorel_tuning_result_t out = record(5, 5, 5, 5, 5, 5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(autotune_text_custom_impl(kModel, {"a"}, VOREL_AUTOTUNE_BALANCED, &out, fake.fn()),
              VOREL_ERR_ONNX_RUNTIME);
    // Ends the capture and discards the log.
    testing::internal::GetCapturedStderr();
    expect_record(out, record(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(read_file(result_path()), earlier);

    out = record(5, 5, 5, 5, 5, 5);
    // An empty text list is refused with VOREL_ERR_INVALID_ARGUMENT, and the result is zeroed in
    // this case too.
    EXPECT_EQ(autotune_text_custom_impl(kModel, {}, VOREL_AUTOTUNE_FAST, &out, fake.fn()), VOREL_ERR_INVALID_ARGUMENT);
    expect_record(out, record(0, 0, 0, 0, 0, 0));
}

TEST_F(TextAutotune, EntryPointsRefuseBadArgumentsBeforeMeasuring) {
    const char* texts[] = {"a", nullptr, "c"};
    const char* good[] = {"a"};
    vorel_tuning_result_t out{};
    struct Case {
        const char* name;
        vorel_status_t got;
        vorel_status_t want;
    };
    // All calls run while the vector is built. A null pointer, a non-positive count or a null text
    // inside the list gives INVALID_ARGUMENT. An unknown code, including a plain model name that
    // is no code, gives MODEL_NOT_FOUND.
    const std::vector<Case> cases = {
        {"autotune: null code", vorel_autotune(nullptr, 0, &out), VOREL_ERR_INVALID_ARGUMENT},
        {"autotune: null result", vorel_autotune(kCode, 0, nullptr), VOREL_ERR_INVALID_ARGUMENT},
        {"autotune: unknown code", vorel_autotune("no/such-model", 0, &out), VOREL_ERR_MODEL_NOT_FOUND},
        {"autotune: a model name is no code", vorel_autotune("sentence-transformers/all-MiniLM-L6-v2", 0, &out),
         VOREL_ERR_MODEL_NOT_FOUND},
        {"custom: null code", vorel_autotune_custom(nullptr, good, 1, 0, &out), VOREL_ERR_INVALID_ARGUMENT},
        {"custom: null texts", vorel_autotune_custom(kCode, nullptr, 1, 0, &out), VOREL_ERR_INVALID_ARGUMENT},
        {"custom: null result", vorel_autotune_custom(kCode, good, 1, 0, nullptr), VOREL_ERR_INVALID_ARGUMENT},
        {"custom: no texts", vorel_autotune_custom(kCode, good, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT},
        {"custom: negative count", vorel_autotune_custom(kCode, good, -3, 0, &out), VOREL_ERR_INVALID_ARGUMENT},
        {"custom: a null text", vorel_autotune_custom(kCode, texts, 3, 0, &out), VOREL_ERR_INVALID_ARGUMENT},
        {"custom: unknown code", vorel_autotune_custom("no/such-model", good, 1, 0, &out), VOREL_ERR_MODEL_NOT_FOUND},
    };
    for (const Case& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.name;
    EXPECT_FALSE(fs::exists(scratch / ".cache"));  // nothing created, nothing measured
}

TEST_F(TextAutotune, ClearCacheRemovesOneModelOrEverything) {
    fs::create_directories(fs::path(result_path()).parent_path());
    write_file(result_path(), "");
    // Result file of another model at its own cache path.
    const std::string other = get_cache_path("BAAI/bge-small-en-v1.5", "");
    write_file(other, "");
    // A code removes only that model's file. nullptr then removes the whole autotune directory.
    vorel_autotune_clear_cache(kCode);
    EXPECT_FALSE(fs::exists(result_path()));
    EXPECT_TRUE(fs::exists(other));
    vorel_autotune_clear_cache(nullptr);
    EXPECT_FALSE(fs::exists(scratch / ".cache/libvorel/autotune"));
}

// Two processes storing results of the same model at once: a reader only ever
// sees one of the two complete files.
TEST_F(TextAutotune, ConcurrentWritersLeaveACompleteFile) {
    fs::create_directories(fs::path(result_path()).parent_path());
    const double throughputs[2] = {111.5, 222.5};
    std::vector<std::string> complete;
    std::vector<pid_t> children;
    for (double tp : throughputs) {
        FakeMeasure fake;
        fake.answer = [tp](const TextTuneConfig&, double& latency) {
            latency = 1.0;
            return tp;
        };
        complete.push_back(format_tuning_result(record(1, 1, 32, tp, 1.0, 100)));
        // Each child runs 100 custom searches that write one fixed result to the same file.
        // ASSERT_GE returns from the test if fork fails.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's log goes to /dev/null, and _exit ends the child without running exit
            // handlers or the test framework's teardown. Its status is 0 only if every search
            // returned VOREL_OK.
            std::freopen("/dev/null", "w", stderr);
            vorel_tuning_result_t out{};
            int failures = 0;
            for (int i = 0; i < 100; ++i)
                failures += autotune_text_custom_impl(kModel, {"text"}, VOREL_AUTOTUNE_FAST, &out, fake.fn()) != VOREL_OK;
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    int reads = 0;
    std::vector<int> statuses(children.size(), -1);
    // Polls with WNOHANG until both children are reaped. Whenever the file exists, its content
    // must equal one of the two complete texts.
    for (size_t running = children.size(); running > 0;) {
        for (size_t k = 0; k < children.size(); ++k) {
            int status = 0;
            if (statuses[k] == -1 && waitpid(children[k], &status, WNOHANG) == children[k]) {
                statuses[k] = status;
                --running;
            }
        }
        if (!fs::exists(result_path())) continue;
        EXPECT_THAT(complete, testing::Contains(read_file(result_path())));
        ++reads;
    }
    for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_THAT(complete, testing::Contains(read_file(result_path())));
    EXPECT_GT(reads, 0);
    // Any other entry left in the directory after both writers finish is counted as a leftover,
    // and none may remain.
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(fs::path(result_path()).parent_path()))
        if (entry.path().string() != result_path()) leftovers.push_back(entry.path().string());
    EXPECT_THAT(leftovers, testing::IsEmpty());
}

TEST_F(TextAutotune, MeasuringOneConfigurationOnTheGeneratedModel) {
    place_model();
    const std::vector<std::string> texts = {"a short text", "another one about search", "third", "fourth text",
                                            "and the fifth"};
    struct Case {
        const char* name;
        int workers, threads, batch;
        size_t n;
    };
    // The cases cover one worker, a remainder in the last slice, and more workers than texts,
    // where the first two slices are empty.
    const std::vector<Case> cases = {
        {"one worker", 1, 1, 2, 5},
        {"two workers, remainder in the last slice", 2, 1, 16, 5},
        {"more workers than texts", 3, 1, 32, 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::vector<std::string> slice(texts.begin(), texts.begin() + tc.n);
        double latency = -1;
        const double tp = benchmark_text_config(slice, kModel, tc.workers, tc.threads, tc.batch, latency);
        EXPECT_GT(tp, 0);
        EXPECT_GT(latency, 0);
        // Latency is milliseconds per document and throughput is documents per second, so their
        // product is 1000.
        EXPECT_NEAR(tp * latency, 1000.0, 1e-6);  // documents/s x ms/document
    }

    double latency = 7;
    // With no texts the measurement returns 0 and leaves latency at 7.
    EXPECT_EQ(benchmark_text_config({}, kModel, 1, 1, 32, latency), 0);
    EXPECT_EQ(latency, 7);
    // Row 2 is not in the cache and measuring never downloads.
    EXPECT_EQ(benchmark_text_config(texts, VOREL_TEXT_ALL_MINILM_L12_V2, 1, 1, 32, latency), 0);
    EXPECT_EQ(latency, 7);
    EXPECT_FALSE(fs::exists(scratch / "models/models--Pellor-all-MiniLM-L12-v2/onnx/model.onnx"));
}

TEST_F(TextAutotune, FastSearchEndToEndThenFromTheFile) {
    place_model();
    testing::internal::CaptureStderr();
    vorel_tuning_result_t out{};
    ASSERT_EQ(vorel_autotune(kCode, VOREL_AUTOTUNE_FAST, &out), VOREL_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("cache miss"));
    // A real fast search must choose one of the fast candidates, report positive throughput and
    // latency, and store exactly the formatted result.
    EXPECT_THAT(text_tune_candidates(VOREL_AUTOTUNE_FAST, cpu_logical_cores(), false),
                testing::Contains(TextTuneConfig{out.workers, out.threads, out.batch_size}));
    EXPECT_GT(out.throughput_docs_sec, 0);
    EXPECT_GT(out.latency_ms, 0);
    EXPECT_EQ(read_file(result_path()), format_tuning_result(out));

    // The model is gone from the cache: only the stored result can answer.
    fs::remove_all(scratch / "models");
    testing::internal::CaptureStderr();
    vorel_tuning_result_t again{};
    ASSERT_EQ(vorel_autotune(kCode, VOREL_AUTOTUNE_BALANCED, &again), VOREL_OK);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("cache hit"));
    EXPECT_EQ(format_tuning_result(again), format_tuning_result(out));

    const char* texts[] = {"a custom text"};
    testing::internal::CaptureStderr();
    // With the model files removed, the custom search cannot measure. It returns
    // VOREL_ERR_ONNX_RUNTIME, logs FAILED and leaves the stored result unchanged.
    EXPECT_EQ(vorel_autotune_custom(kCode, texts, 1, VOREL_AUTOTUNE_FAST, &again), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("-> FAILED"));
    EXPECT_EQ(read_file(result_path()), format_tuning_result(out));
}

}  // namespace
