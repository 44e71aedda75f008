// Model selection: scoring, ordering and dominance on given numbers, the scan
// and the listing of GGUF files, automatic selection with a given tuning step,
// and benchmark selection on generated GGUF twins.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/select.h"
#include "support/model_fixtures.h"
#include "tune/measure.h"
#include "tune/tune_test_support.h"
#include "vorel.h"

namespace {

namespace fs = std::filesystem;
using vorel::detail::Candidate;
using vorel_test::ScratchDir;

const std::string kGgufF32 = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");
const std::string kGgufQ8 = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-q8_0.gguf");

// Builds a candidate whose path is derived from the name, so candidate("A", ...) gets
// "/models/A.gguf"; score defaults to 0 for tests that only order candidates and never pick a
// winner.
Candidate candidate(const char* name, float quality, float throughput, float size_mb, float score = 0) {
    Candidate c;
    c.name = name;
    c.path = std::string("/models/") + name + ".gguf";
    c.quality = quality;
    c.throughput = throughput;
    c.size_mb = size_mb;
    c.score = score;
    return c;
}

// Keeps the candidates' order, so an ordering or winner check can compare a plain list of names.
std::vector<std::string> names_of(const std::vector<Candidate>& candidates) {
    std::vector<std::string> names;
    for (const Candidate& c : candidates) names.push_back(c.name);
    return names;
}

// Creates parent directories first, then writes text that is not a model, so the file carries the
// extension but cannot be loaded as one.
void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "not a model";
}

TEST(SelectionModels, SevenRowsWithOneOutsideTheCatalogue) {
    using vorel::detail::g_models;
    const struct {
        const char* code;
        const char* name;
        int dim;
        vorel_quantization_t quantization;
        double quality;
    } kRows[] = {
        {"Ostrum/all-MiniLM-L6-v2-onnx", "all-MiniLM-L6-v2", 384, VOREL_QUANT_NONE, 7.0},
        {"Pellor/all-MiniLM-L6-v2", "all-MiniLM-L6-v2-Q", 384, VOREL_QUANT_DYNAMIC, 6.5},
        {"Ostrum/all-MiniLM-L12-v2-onnx", "all-MiniLM-L12-v2", 384, VOREL_QUANT_NONE, 7.5},
        {"Pellor/bge-small-en-v1.5", "bge-small-en-v1.5", 384, VOREL_QUANT_NONE, 8.5},
        {"Pellor/bge-base-en-v1.5", "bge-base-en-v1.5", 768, VOREL_QUANT_NONE, 9.0},
        {"Pellor/paraphrase-multilingual-MiniLM-L12-v2", "paraphrase-multilingual-MiniLM-L12-v2", 384,
         VOREL_QUANT_NONE, 7.0},
        {"halden/multilingual-e5-small", "multilingual-e5-small", 384, VOREL_QUANT_NONE, 8.0},
    };
    // Relies on kSelectableModelCount being at most seven, the number of rows in kRows;
    // SCOPED_TRACE tags each failure with its row index.
    for (int i = 0; i < vorel::detail::kSelectableModelCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(g_models[i].model_code, kRows[i].code);
        EXPECT_STREQ(g_models[i].name, kRows[i].name);
        EXPECT_EQ(g_models[i].dim, kRows[i].dim);
        // Every selectable row is expected to share a maximum length of 512.
        EXPECT_EQ(g_models[i].max_length, 512);
        EXPECT_EQ(g_models[i].quantization, kRows[i].quantization);
        EXPECT_EQ(g_models[i].quality, kRows[i].quality);
        // Only row 2 (all-MiniLM-L12-v2) must be unknown to the code lookup; every other row has
        // to resolve.
        EXPECT_EQ(vorel_find_text_model_by_code(g_models[i].model_code) < 0, i == 2);
    }
}

// Automatic selection with a tuning step that knows only catalogue codes.
TEST(AutoSelect, ScoresRowsAndSkipsTheUnknownCode) {
    const struct {
        const char* use_case;
        const char* winner;
        double score;
    } kCases[] = {
        // Row k tuned to throughput 10 k, latency k, workers 1 (memory 100).
        // speed: 2q - 1 + 100k - 0.5k: the last row wins.
        {"speed", "multilingual-e5-small", 2 * 8.0 - 1 + 600 - 3},
        // quality: 0.1 (10k - k) - 0.5 + 100 q: bge-base (9.0) wins.
        {"quality", "bge-base-en-v1.5", 0.1 * (40 - 4) - 0.5 + 900},
        // balanced: 10 q - 1 + 50 k - 0.2 k.
        {"balanced", "multilingual-e5-small", 80 - 1 + 300 - 1.2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.use_case);
        std::vector<std::string> tuned;
        // The call index doubles as the row number, so the k-th tuned code gets throughput 10 k
        // and latency k. The code is recorded before the lookup, so row 2 counts towards the seven
        // calls even though it fails.
        const vorel::detail::TuneModel tune = [&](const char* code, vorel_tuning_result_t& out) {
            tuned.push_back(code);
            const int row = static_cast<int>(tuned.size()) - 1;
            if (vorel_find_text_model_by_code(code) < 0) return VOREL_ERR_MODEL_NOT_FOUND;
            // Row 0 gets throughput 0, which the log later prints as "0 docs/s".
            out = vorel_tuning_result_t{1, 1, 32, 10.0 * row, 1.0 * row, 100};
            return VOREL_OK;
        };
        std::string text;
        // Appends every log line to text instead of the default target. The old target is restored
        // straight after the call and before any ASSERT, which could otherwise return early and
        // leave the redirect active for later tests.
        const vorel::detail::TuneLogTarget previous = vorel::detail::set_tune_log(
            {[](const char* line, void* log) { *static_cast<std::string*>(log) += line; }, &text});
        vorel_auto_select_result_t out{};
        const vorel_status_t status = vorel::detail::auto_select_model(c.use_case, tune, out);
        vorel::detail::set_tune_log(previous);
        ASSERT_EQ(status, VOREL_OK);
        EXPECT_EQ(tuned.size(), 7u);
        EXPECT_STREQ(out.name, c.winner);
        EXPECT_NEAR(out.score, c.score, 1e-9);
        EXPECT_EQ(out.memory_mb, 100);
        // rfind with position 0 succeeds only at the start, so this checks that the header line is
        // the log's first line.
        EXPECT_EQ(text.rfind(std::string("Auto model selection (use_case=") + c.use_case + ")...\n", 0), 0u);
        // A failed tune is logged as a skip for that row and does not end the selection.
        EXPECT_NE(text.find("  Testing all-MiniLM-L12-v2...\n    SKIP (autotune failed)\n"), std::string::npos);
        EXPECT_NE(text.find("  Testing all-MiniLM-L6-v2...\n    -> 0 docs/s, score="), std::string::npos);
        EXPECT_NE(text.find(std::string("  Winner: ") + c.winner + " (score="), std::string::npos);
    }
}

TEST(AutoSelect, NothingTunedAndRefusedUseCases) {
    vorel_auto_select_result_t out{};
    // Captures stderr only to keep the selection log out of the test output; the captured text is
    // discarded.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vorel::detail::auto_select_model(
                  "balanced", [](const char*, vorel_tuning_result_t&) { return VOREL_ERR_MODEL_NOT_FOUND; }, out),
              VOREL_ERR_MODEL_NOT_FOUND);
    testing::internal::GetCapturedStderr();
    // When nothing can be tuned, the result record keeps its zeroed model_code.
    EXPECT_EQ(out.model_code, nullptr);
    // Use cases must match exactly and by case, so "Speed" and the empty string are refused, while
    // a null use case means balanced.
    for (const char* use_case : {"fast", "", "Speed"}) {
        EXPECT_EQ(vorel_auto_select_model(use_case, &out), VOREL_ERR_INVALID_ARGUMENT) << use_case;
    }
    // A null result pointer is refused even with a valid use case.
    EXPECT_EQ(vorel_auto_select_model("speed", nullptr), VOREL_ERR_INVALID_ARGUMENT);
}

// The library's own tuning with an empty model cache: nothing can be measured
// (throughput 0 everywhere, results stored in a scratch home), row 2 is
// skipped, and the balanced score 10 q - 0.01 m leaves the best quality score.
TEST(AutoSelect, LibraryTuningWithAnEmptyModelCache) {
    ScratchDir scratch;
    // HOME and the model cache both point into the scratch directory, so no downloaded model is
    // found and the tuning results stay in the scratch home.
    vorel_test::ScopedEnv home("HOME", scratch.path());
    vorel_test::ScopedEnv models("LIBVOREL_CACHE_DIR", scratch / "models");
    vorel_auto_select_result_t out{};
    testing::internal::CaptureStderr();
    // A null use case falls back to balanced, as the first log line confirms.
    const vorel_status_t status = vorel_auto_select_model(nullptr, &out);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, VOREL_OK) << log;
    EXPECT_EQ(log.rfind("Auto model selection (use_case=balanced)...\n", 0), 0u) << log;
    EXPECT_NE(log.find("  Testing all-MiniLM-L12-v2...\n    SKIP (autotune failed)\n"), std::string::npos) << log;
    EXPECT_STREQ(out.model_code, "Pellor/bge-base-en-v1.5");
    EXPECT_STREQ(out.name, "bge-base-en-v1.5");
    EXPECT_EQ(out.dim, 768);
    EXPECT_EQ(out.throughput_docs_sec, 0);
    // Memory is checked as 100 MiB per worker, whatever worker count the tuning chose.
    EXPECT_EQ(out.memory_mb, 100.0 * out.workers);
    // Throughput is 0, so only the quality and memory terms are left: bge-base's 9.0 gives 90,
    // minus 0.01 times its memory.
    EXPECT_NEAR(out.score, 90 - 0.01 * out.memory_mb, 1e-9);
}

TEST(SelectionScore, SpeedAndSizeTerms) {
    // Weights are quality, speed and size in that order. The cases fit a speed term of throughput
    // / 300 capped at 1, and a quality term of weight times quality.
    const vorel_selection_weights_t w{0.5f, 0.3f, 0.2f};
    const struct {
        float quality, throughput, size_mb, score;
    } kCases[] = {
        {1, 600, 40, 0.5f + 0.3f + 0.2f * 0.5f},   // 40 MiB: half the size weight
        {1, 600, 15, 0.5f + 0.3f + 0.2f},          // 15 MiB: the full size weight
        {0, 150, 0.5f, 0.3f * 0.5f + 0.2f},         // below 1 MiB: full; 150 docs/s: half the speed
        {0, 300, 20, 0.3f + 0.2f},                  // exactly 300 docs/s
        {0.5f, 0, 0, 0.25f + 0.2f},                 // size unreadable (0)
    };
    for (const auto& c : kCases) {
        // EXPECT_FLOAT_EQ allows a few ULPs, because the library sums float terms in its own
        // order.
        EXPECT_FLOAT_EQ(vorel::detail::selection_score(c.quality, c.throughput, c.size_mb, w), c.score)
            << c.throughput << " docs/s, " << c.size_mb << " MiB";
    }
}

TEST(SelectionScore, Presets) {
    const struct {
        int preset;
        float q, s, m;
    } kCases[] = {{0, 0.7f, 0.2f, 0.1f}, {1, 0.2f, 0.7f, 0.1f}, {2, 0.5f, 0.3f, 0.2f},
                  {3, 0.4f, 0.1f, 0.5f}, {4, 0.5f, 0.3f, 0.2f}, {-1, 0.5f, 0.3f, 0.2f}};
    // Presets 0 to 3 each have their own weights; 4 and -1 both fall back to the same weights as
    // preset 2.
    for (const auto& c : kCases) {
        const vorel_selection_weights_t w = vorel::detail::preset_weights(c.preset);
        // An exact comparison holds because the expected values are the same float literals.
        EXPECT_EQ(w.quality, c.q) << c.preset;
        EXPECT_EQ(w.speed, c.s) << c.preset;
        EXPECT_EQ(w.size, c.m) << c.preset;
    }
}

// Qualities chained within 0.01 make the comparison intransitive: B before A
// and B before C by throughput, C before A by quality.
TEST(CandidateOrder, InsertionSortOfAnIntransitiveComparison) {
    std::vector<Candidate> v = {candidate("A", 0.500f, 10, 5), candidate("B", 0.508f, 20, 5),
                                candidate("C", 0.516f, 5, 5)};
    // Traced as an insertion sort over A, B, C: B moves ahead of A, then C moves ahead of A but
    // stops behind B, giving B, C, A. Another sorting method could give a different result for
    // this intransitive comparison.
    vorel::detail::order_candidates(v);
    EXPECT_EQ(names_of(v), (std::vector<std::string>{"B", "C", "A"}));

    // Tracing the same sort: good moves to the front on quality, and fast moves ahead of big on
    // throughput. small ends up ahead of big, being 0.5 docs/s faster and also smaller.
    std::vector<Candidate> w = {candidate("big", 0.5f, 100, 9), candidate("fast", 0.5f, 150, 20),
                                candidate("good", 0.9f, 10, 30), candidate("small", 0.5f, 100.5f, 3)};
    vorel::detail::order_candidates(w);
    EXPECT_EQ(names_of(w), (std::vector<std::string>{"good", "fast", "small", "big"}));
}

TEST(CandidateDominance, WinnerOnGivenNumbers) {
    const struct {
        const char* name;
        std::vector<Candidate> candidates;
        std::vector<bool> dominated;  // in the order of the candidates after ordering
        const char* winner;
    } kCases[] = {
        // 6/7 against 4/7 at equal throughput, the first 0.4 MiB larger: the first
        // dominates, so it wins even with the second's higher score.
        {"better quality, size within 0.5 MiB",
         {candidate("second", 4 / 7.0f, 100.5f, 10.0f, 0.9f), candidate("first", 6 / 7.0f, 100, 10.4f, 0.5f)},
         {false, true},
         "first"},
        // 0.6 MiB larger is outside the size tolerance: no dominance, the score decides.
        {"larger by more than 0.5 MiB",
         {candidate("second", 4 / 7.0f, 100, 10.0f, 0.9f), candidate("first", 6 / 7.0f, 100, 10.6f, 0.5f)},
         {false, false},
         "second"},
        // Faster by more than 1 doc/s and not larger: dominates a better one in
        // quality, which leaves the front unmarked and keeps its chance.
        {"later candidate pushes an earlier one out of the front",
         {candidate("quality", 0.9f, 10, 5, 0.8f), candidate("speed", 0.85f, 50, 5, 0.7f)},
         {false, false},
         "quality"},
        {"equal scores: the earlier in order wins",
         {candidate("late", 0.5f, 10, 5, 0.6f), candidate("early", 0.5f, 50, 50, 0.6f)},
         {false, false},
         "early"},
        {"equal quality and throughput, 45 MiB smaller dominates",
         {candidate("large", 0.5f, 10, 50, 0.9f), candidate("small", 0.5f, 10, 5, 0.6f)},
         {false, true},
         "small"},
        {"a dominated third", 
         {candidate("a", 0.9f, 100, 5, 0.1f), candidate("b", 0.5f, 200, 50, 0.2f), candidate("c", 0.5f, 90, 6, 0.9f)},
         {false, false, true},
         "b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<Candidate> v = c.candidates;
        // choose_winner reorders v in place and returns an index into the reordered vector, which
        // is why the dominated flags are read from v afterwards.
        const size_t winner = vorel::detail::choose_winner(v);
        std::vector<bool> dominated;
        for (const Candidate& x : v) dominated.push_back(x.dominated);
        EXPECT_EQ(dominated, c.dominated);
        // Guards the index before v[winner] is read.
        ASSERT_LT(winner, v.size());
        EXPECT_EQ(v[winner].name, c.winner);
    }
}

TEST(RetrievalHitRate, SimilarityAndTieRules) {
    using vorel::detail::q_corpus;
    using vorel::detail::q_tests;
    // One axis per topic (documents 2t and 2t + 1); every query on its own
    // topic except query 0, pointed at topic 5: its top three are 11, 10 and,
    // among the zeros, the highest index 9, so it misses.
    const int kQueryTopic[7] = {5, 0, 1, 2, 3, 4, 5};
    std::map<std::string, int> topic;
    // Corpus documents 2t and 2t + 1 share topic t, so the twelve documents cover six topics.
    for (int d = 0; d < 12; ++d) topic[q_corpus[static_cast<size_t>(d)]] = d / 2;
    // Relies on q_tests holding at most seven queries, the size of kQueryTopic. Query and corpus
    // texts must all be distinct, or one map entry would overwrite another.
    for (size_t q = 0; q < q_tests.size(); ++q) topic[q_tests[q].query] = kQueryTopic[q];
    // Each text becomes a six-wide vector with 2.0 on its topic axis. topic.at throws for any text
    // not registered above.
    const float hits_by_topic = vorel::detail::retrieval_hit_rate([&](const char* text, std::vector<float>& v) {
        v.assign(6, 0.0f);
        v[static_cast<size_t>(topic.at(text))] = 2.0f;
        return true;
    });
    // Queries 1 to 6 each find their own topic's documents in the top three, and only query 0
    // misses: 6 / 7.
    EXPECT_FLOAT_EQ(hits_by_topic, 6 / 7.0f);
    // All zero vectors: every similarity is 0 and ties go to the highest
    // indices (11, 10, 9), which are relevant to queries 5 and 6 only.
    EXPECT_FLOAT_EQ(vorel::detail::retrieval_hit_rate([](const char*, std::vector<float>& v) {
                        v.assign(4, 0.0f);
                        return true;
                    }),
                    2 / 7.0f);
    // An embedding callback that fails makes the hit rate negative, which tells a failure apart
    // from a rate of zero.
    EXPECT_LT(vorel::detail::retrieval_hit_rate([](const char*, std::vector<float>&) { return false; }), 0.0f);
}

TEST(GgufScan, RecursiveExactExtensionWithoutDirectoryLinks) {
    ScratchDir dir;
    ScratchDir elsewhere;
    touch(dir / "a.gguf");
    touch(dir / "b.GGUF");
    touch(dir / "c.gguf.part");
    touch(dir / "sub/deeper/d.gguf");
    // A directory whose name ends in .gguf must not be listed.
    fs::create_directories(dir / "folder.gguf");
    touch(elsewhere / "linked-dir.gguf");
    // The linked directory holds a .gguf file that must not appear, so directory links are not
    // followed; file links count even when they point at a listed file.
    fs::create_directory_symlink(elsewhere.path(), dir / "link-to-dir");
    fs::create_symlink(dir / "a.gguf", dir / "e.gguf");
    // The link to a missing target must be left out.
    fs::create_symlink(dir / "missing.gguf", dir / "dangling.gguf");
    std::vector<std::string> found = vorel::detail::scan_gguf_files(dir.path());
    std::set<std::string> got(found.begin(), found.end());
    // Equal sizes of the vector and the set mean no path is listed twice.
    EXPECT_EQ(found.size(), got.size());
    // b.GGUF and c.gguf.part are excluded, so the extension must match exactly and by case.
    EXPECT_EQ(got, (std::set<std::string>{dir / "a.gguf", dir / "e.gguf", dir / "sub/deeper/d.gguf"}));
    // A missing root throws, unlike the public listing call, which returns 0.
    EXPECT_THROW(vorel::detail::scan_gguf_files(dir / "missing"), fs::filesystem_error);
}

TEST(ListModels, DirectoryItselfUpToMaxCount) {
    ScratchDir dir;
    for (const char* name : {"m1.gguf", "m2.gguf", "m3.gguf", "m4.gguf", "m5.gguf", "upper.GGUF", "notes.txt"})
        touch(dir / name);
    touch(dir / "sub/deep.gguf");
    // Eight slots of VOREL_MODEL_PATH_SLOT chars each, prefilled with 'x' so any write beyond the
    // requested count shows up.
    std::vector<char> buffer(8 * VOREL_MODEL_PATH_SLOT, 'x');
    // A limit of 2 stops the listing after two slots, even though five files qualify.
    EXPECT_EQ(vorel_benchmark_list_models(dir.path().c_str(), buffer.data(), 2), 2);
    EXPECT_EQ(buffer[2 * VOREL_MODEL_PATH_SLOT], 'x');  // the third slot is untouched
    // Only the directory itself is scanned: sub/deep.gguf, upper.GGUF and notes.txt are not
    // listed, leaving five of the eight slots used.
    EXPECT_EQ(vorel_benchmark_list_models(dir.path().c_str(), buffer.data(), 8), 5);
    std::set<std::string> listed;
    // Each slot is read as a NUL-terminated string starting at its own offset; no order is
    // assumed, hence the set.
    for (int i = 0; i < 5; ++i) listed.insert(&buffer[static_cast<size_t>(i) * VOREL_MODEL_PATH_SLOT]);
    EXPECT_EQ(listed, (std::set<std::string>{dir / "m1.gguf", dir / "m2.gguf", dir / "m3.gguf", dir / "m4.gguf",
                                             dir / "m5.gguf"}));
    // A null directory, a null buffer, a zero count or a missing directory each return 0 instead
    // of an error status.
    EXPECT_EQ(vorel_benchmark_list_models(nullptr, buffer.data(), 2), 0);
    EXPECT_EQ(vorel_benchmark_list_models(dir.path().c_str(), nullptr, 2), 0);
    EXPECT_EQ(vorel_benchmark_list_models(dir.path().c_str(), buffer.data(), 0), 0);
    EXPECT_EQ(vorel_benchmark_list_models((dir / "missing").c_str(), buffer.data(), 2), 0);
}

TEST(ListModels, LongPathsAreCutToTheSlot) {
    ScratchDir dir;
    std::string deep = dir.path();
    while (deep.size() < 600) deep += "/" + std::string(60, 'd');
    touch(deep + "/long.gguf");
    std::vector<char> buffer(VOREL_MODEL_PATH_SLOT + 1, 'x');
    ASSERT_EQ(vorel_benchmark_list_models(deep.c_str(), buffer.data(), 1), 1);
    // The path is cut to SLOT - 1 characters plus a terminator.
    EXPECT_EQ(std::strlen(buffer.data()), static_cast<size_t>(VOREL_MODEL_PATH_SLOT - 1));
    // The byte just past the slot is still 'x', so nothing is written beyond the slot.
    EXPECT_EQ(buffer[VOREL_MODEL_PATH_SLOT], 'x');
}

// Benchmark selection with given measurements: path -> (quality, dim,
// sessions, throughput); files missing from the table cannot be loaded.
struct GivenMeasures {
    struct Row {
        float quality;
        int sessions;
        float throughput;
    };
    std::map<std::string, Row> rows;
    std::vector<std::string> throughput_measured;
    vorel::detail::SelectionMeasures measures() {
        vorel::detail::SelectionMeasures m;
        // Captures this, so the GivenMeasures object must outlive every use of the returned
        // measures. Rows are keyed by file name, so nested/large.gguf matches "large.gguf".
        m.quality = [this](const std::string& path, float& quality, int& dim) {
            const auto row = rows.find(fs::path(path).filename().string());
            // A file without a row fails the quality measure and counts as unloadable, as
            // broken.gguf does below.
            if (row == rows.end()) return false;
            quality = row->second.quality;
            dim = 32;
            return true;
        };
        m.sessions = [this](const std::string& path, float& throughput) {
            // rows.at throws for an unknown file, so this relies on throughput being measured only
            // for files whose quality measure succeeded.
            const Row& row = rows.at(fs::path(path).filename().string());
            // Records each measured file, so a test can tell which candidates survived the filters
            // applied before the throughput measurement.
            throughput_measured.push_back(fs::path(path).filename().string());
            throughput = row.throughput;
            return row.sessions;
        };
        return m;
    }
};

// Writes exactly the given number of zero bytes, so the size in MiB comes straight from the byte
// count: 1 << 20 is 1 MiB.
void write_bytes(const std::string& path, size_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, '\0');
}

TEST(BenchmarkSelect, ConstraintsScoresAndTheRecord) {
    ScratchDir dir;
    write_bytes(dir / "small.gguf", 1 << 20);            // 1 MiB
    write_bytes(dir / "nested/large.gguf", 3 << 20);     // 3 MiB
    write_bytes(dir / "broken.gguf", 100);
    GivenMeasures given;
    // Qualities are in sevenths, matching a hit rate over seven queries. sessions becomes the
    // reported batch size.
    given.rows = {{"small.gguf", {4 / 7.0f, 1, 120}}, {"large.gguf", {6 / 7.0f, 3, 400}}};
    // Preset 0 weighs quality 0.7, speed 0.2 and size 0.1.
    const vorel_selection_weights_t weights = vorel::detail::preset_weights(0);
    const struct {
        const char* name;
        vorel_selection_constraints_t constraints;
        bool constrained;
        vorel_status_t status;
        const char* winner;
        std::vector<std::string> measured;  // files whose throughput was measured
    } kCases[] = {
        {"no constraints", {}, false, VOREL_OK, "large", {"large.gguf", "small.gguf"}},
        {"zero constraints are off", {0, 0, 0}, true, VOREL_OK, "large", {"large.gguf", "small.gguf"}},
        {"size limit", {0, 0, 2}, true, VOREL_OK, "small", {"small.gguf"}},
        {"quality limit", {5 / 7.0f, 0, 0}, true, VOREL_OK, "large", {"large.gguf"}},
        {"throughput limit", {0, 200, 0}, true, VOREL_OK, "large", {"large.gguf", "small.gguf"}},
        {"nothing survives", {0, 0, 0.5f}, true, VOREL_ERR_MODEL_NOT_FOUND, nullptr, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        given.throughput_measured.clear();
        vorel_benchmark_metrics_t out;
        std::memset(&out, 0, sizeof out);
        // Sentinels: latency must survive the selection, while config.sessions is expected to be
        // reset to 0.
        out.latency_p50_ms = 7;  // not written by selection
        out.config.sessions = 9;
        const vorel_status_t status = vorel::detail::benchmark_select_model(
            dir.path(), c.constrained ? &c.constraints : nullptr, weights, given.measures(), nullptr, out);
        ASSERT_EQ(status, c.status);
        // Sorted because the order of measurement follows the scan and is not fixed.
        std::sort(given.throughput_measured.begin(), given.throughput_measured.end());
        EXPECT_EQ(given.throughput_measured, c.measured);
        if (status != VOREL_OK) continue;
        EXPECT_STREQ(out.model_name, c.winner);
        EXPECT_EQ(out.latency_p50_ms, 7);
        EXPECT_EQ(out.selected, 1);
        EXPECT_STREQ(out.backend, "llama.cpp");
        EXPECT_EQ(out.config.sessions, 0);
        if (std::strcmp(c.winner, "large") == 0) {
            EXPECT_EQ(out.model_path, dir / "nested/large.gguf");
            EXPECT_EQ(out.config.threads, 1);
            EXPECT_EQ(out.config.batch_size, 3);
            EXPECT_FLOAT_EQ(out.size_mb, 3);
            EXPECT_FLOAT_EQ(out.quality, 6 / 7.0f);
            EXPECT_FLOAT_EQ(out.throughput_docs_sec, 400);
            // 400 docs/s caps the speed term at 1: 0.6 + 0.2 + 0.1 = 0.9, against 0.4 + 0.08 + 0.1
            // = 0.58 for small, so large wins when both remain.
            EXPECT_FLOAT_EQ(out.score, 0.7f * 6 / 7.0f + 0.2f + 0.1f);
        } else {
            EXPECT_EQ(out.config.threads, 4);  // one session
            EXPECT_EQ(out.config.batch_size, 1);
            EXPECT_FLOAT_EQ(out.score, 0.7f * 4 / 7.0f + 0.2f * 120 / 300.0f + 0.1f);
        }
    }
}

TEST(BenchmarkSelect, ReportsEveryCandidateAndRefusesNegativeScores) {
    ScratchDir dir;
    write_bytes(dir / "a.gguf", 1000);
    write_bytes(dir / "b.gguf", 1000);
    GivenMeasures given;
    // Equal throughput and equal size, so only quality separates them: a dominates b.
    given.rows = {{"a.gguf", {6 / 7.0f, 2, 100}}, {"b.gguf", {4 / 7.0f, 2, 100}}};
    std::vector<std::pair<std::string, bool>> reported;
    int selected = 0;
    vorel_benchmark_metrics_t out{};
    // Speed-only weights give both files the same score; the callback reports every candidate with
    // its dominated flag, and exactly one report carries selected = 1.
    ASSERT_EQ(vorel::detail::benchmark_select_model(
                  dir.path(), nullptr, {0, 1, 0}, given.measures(),
                  [&](const vorel_benchmark_metrics_t& m, bool dominated) {
                      reported.emplace_back(m.model_name, dominated);
                      selected += m.selected;
                  },
                  out),
              VOREL_OK);
    EXPECT_EQ(reported, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", true}}));
    EXPECT_EQ(selected, 1);
    EXPECT_STREQ(out.model_name, "a");
    // With a negative quality weight every score is below zero (a at -6/7, b at -4/7), and
    // selection refuses them all.
    EXPECT_EQ(vorel::detail::benchmark_select_model(dir.path(), nullptr, {-1, 0, 0}, given.measures(), nullptr, out),
              VOREL_ERR_MODEL_NOT_FOUND);
}

TEST(BenchmarkSelect, DirectoryErrors) {
    ScratchDir empty;
    touch(empty / "readme.txt");
    GivenMeasures given;
    vorel_benchmark_metrics_t out{};
    // A missing directory gives an I/O error, while an existing directory without .gguf files
    // gives not found.
    EXPECT_EQ(vorel::detail::benchmark_select_model(empty / "missing", nullptr, {1, 1, 1}, given.measures(), nullptr,
                                                    out),
              VOREL_ERR_IO);
    EXPECT_EQ(vorel::detail::benchmark_select_model(empty.path(), nullptr, {1, 1, 1}, given.measures(), nullptr, out),
              VOREL_ERR_MODEL_NOT_FOUND);
    // A null result pointer is refused by the public call.
    EXPECT_EQ(vorel_benchmark_select_model(empty.path().c_str(), 0, nullptr, nullptr, nullptr),
              VOREL_ERR_INVALID_ARGUMENT);
}

// The library's own measurements on a generated GGUF twin next to a file that
// is not a model: the loadable one wins whatever the weights, and a size limit
// below it leaves nothing.
TEST(BenchmarkSelect, GeneratedGgufTwin) {
    ScratchDir dir;
    fs::copy_file(kGgufQ8, dir / "tiny-q8_0.gguf");
    // junk.gguf fails to load, so only the copied fixture can win.
    touch(dir / "junk.gguf");
    vorel_benchmark_metrics_t out;
    std::memset(&out, 0, sizeof out);
    ASSERT_EQ(vorel_benchmark_select_model(dir.path().c_str(), 1, nullptr, nullptr, &out), VOREL_OK);
    EXPECT_STREQ(out.model_name, "tiny-q8_0");
    EXPECT_EQ(out.model_path, dir / "tiny-q8_0.gguf");
    EXPECT_EQ(out.dim, 32);
    EXPECT_GE(out.config.batch_size, 1);
    EXPECT_LE(out.config.batch_size, 8);
    EXPECT_GT(out.throughput_docs_sec, 0);
    EXPECT_GE(out.quality, 0);
    EXPECT_LE(out.quality, 1);
    // size_mb is the file size in bytes divided by 1 << 20.
    EXPECT_NEAR(out.size_mb, static_cast<double>(fs::file_size(kGgufQ8)) / (1 << 20), 1e-4);
    EXPECT_EQ(out.selected, 1);

    // Limits the size to half the winner's, so no candidate remains.
    const vorel_selection_constraints_t too_small{0, 0, out.size_mb / 2};
    EXPECT_EQ(vorel_benchmark_select_model(dir.path().c_str(), 1, &too_small, nullptr, &out),
              VOREL_ERR_MODEL_NOT_FOUND);
}

}  // namespace
