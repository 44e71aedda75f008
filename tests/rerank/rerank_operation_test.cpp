// The rerank call: ordering, ONNX chunking, the score cache, the llama.cpp
// path, argument checks and what a failed call leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rerank/rerank_support.h"
#include "rerank/reranker_handle.h"
#include "runtime/onnx_session.h"
#include "tokenizer/tokenizer.h"

namespace {

using namespace reranktest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::vector<const char*> kDocs = {
    "paris is the capital and largest city of france",
    "the cat sat on the mat",
    "berlin",
    "a long document about rivers, mountains and the weather in the alps during the winter months",
};
const char* const kQuery = "what is the capital of france";

class OnnxRerank : public ::testing::Test {
protected:
    Reranker r;
    void SetUp() override { create(0); }
    void create(int cache_capacity) {
        vorel_reranker_free(r.h);
        r.h = nullptr;
        vorel_reranker_options_t o = quiet_options();
        o.cache_capacity = cache_capacity;
        ASSERT_EQ(vorel_reranker_create_from_path(cross_encoder_dir().c_str(), &o, r.out()), VOREL_OK)
            << vorel_last_error();
    }
    vorel_reranker_stats_v2_t stats() const {
        vorel_reranker_stats_v2_t s;
        vorel_reranker_stats_v2(r.h, &s);
        return s;
    }
};

void expect_sorted(const Results& res) {
    for (int k = 1; k < res.r.count; ++k) EXPECT_GE(res.r.results[k - 1].score, res.r.results[k].score) << k;
}

TEST(RerankSort, DescendingByScoreWithNanLast) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"three scores", {0.5f, 2.0f, -1.0f}, {1, 0, 2}},
        {"already ordered", {3.0f, 2.0f, 1.0f}, {0, 1, 2}},
        {"NaN sorts last", {NAN, 1.0f, -INFINITY, 2.0f}, {3, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        std::vector<vorel_rerank_result_t> results;
        for (size_t i = 0; i < c.scores.size(); ++i) results.push_back({static_cast<int32_t>(i), c.scores[i]});
        vorel::detail::sort_by_score(results.data(), results.size());
        std::vector<int> order;
        for (const auto& r : results) order.push_back(r.index);
        if (std::string(c.name) == "NaN sorts last") {
            EXPECT_EQ(order.front(), 3) << c.name;
            EXPECT_EQ(order[1], 1) << c.name;  // -inf and NaN share the last two places
        } else {
            EXPECT_EQ(order, c.order) << c.name;
        }
    }
    // Many NaN among numbers: an ordering that is no strict weak order would
    // let std::sort run past the array here.
    std::vector<vorel_rerank_result_t> many;
    for (int i = 0; i < 200; ++i) many.push_back({i, i % 3 == 0 ? NAN : static_cast<float>(i % 17)});
    vorel::detail::sort_by_score(many.data(), many.size());
    for (size_t k = 1; k < many.size(); ++k) {
        if (!std::isnan(many[k].score)) {
            EXPECT_GE(many[k - 1].score, many[k].score);
        }
    }
}

TEST_F(OnnxRerank, OneDocumentGivesOneResultWithIndexZero) {
    Results res;
    rerank_ok(r.h, kQuery, {kDocs[0]}, 0, res);
    ASSERT_EQ(res.r.count, 1);
    EXPECT_EQ(res.r.results[0].index, 0);
}

// Every document's score is the first logit of its own pair, whatever the
// chunk it ran in (padding, row order) and whatever the batch size.
TEST_F(OnnxRerank, ScoresMatchSinglePairRunsForEveryBatchSize) {
    vorel::detail::OnnxSession session;
    session.load_from_file(cross_encoder_dir() + "/model.onnx", 0, VOREL_QUANT_NONE);
    vorel::detail::TokenizerWrapper tokenizer;
    tokenizer.load_from_file(cross_encoder_dir() + "/tokenizer.json", 512);
    std::vector<float> expected;
    for (const char* doc : kDocs) {
        // The pair through the tokenizer's pair template: [CLS] query [SEP] doc [SEP], doc segment 1.
        const auto pair = tokenizer.encode_pair(kQuery, doc);
        const std::vector<int64_t> ids(pair.ids.begin(), pair.ids.end());
        const std::vector<int64_t> types(pair.type_ids.begin(), pair.type_ids.end());
        const std::vector<int64_t> mask(ids.size(), 1);
        ASSERT_EQ(std::count(ids.begin(), ids.end(), 102), 2);
        ASSERT_EQ(types.back(), 1);
        const auto out = session.run(ids.data(), mask.data(), types.data(), 1, static_cast<int64_t>(ids.size()), -1);
        ASSERT_EQ(out.front().data.size(), 1u);
        expected.push_back(out.front().data[0]);
    }
    for (const int batch : {0, 1, 2, 3, 100}) {
        Results res;
        rerank_ok(r.h, kQuery, kDocs, batch, res);
        ASSERT_EQ(res.r.count, 4);
        expect_sorted(res);
        std::vector<int> order = res.order();
        std::sort(order.begin(), order.end());
        EXPECT_THAT(order, ElementsAre(0, 1, 2, 3)) << batch;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(res.score_of(i), expected[i], 1e-4f) << "batch " << batch << " doc " << i;
    }
    // The scores differ, so the order means something.
    EXPECT_GT(*std::max_element(expected.begin(), expected.end()) - *std::min_element(expected.begin(), expected.end()),
              0.01f);
}

TEST_F(OnnxRerank, EmptyQueryAndEmptyDocumentAreAccepted) {
    Results res;
    rerank_ok(r.h, "", {"", kDocs[1]}, 0, res);
    EXPECT_EQ(res.r.count, 2);
}

TEST_F(OnnxRerank, BadArgumentsChangeNothing) {
    const char* docs[] = {kDocs[0], kDocs[1]};
    vorel_rerank_results_t out{};
    struct Case {
        const char* name;
        vorel_status_t status;
    };
    const Case cases[] = {
        {"null handle", vorel_reranker_rerank(nullptr, kQuery, docs, 2, 0, &out)},
        {"null query", vorel_reranker_rerank(r.h, nullptr, docs, 2, 0, &out)},
        {"null documents", vorel_reranker_rerank(r.h, kQuery, nullptr, 2, 0, &out)},
        {"null out", vorel_reranker_rerank(r.h, kQuery, docs, 2, 0, nullptr)},
        {"zero documents", vorel_reranker_rerank(r.h, kQuery, docs, 0, 0, &out)},
        {"negative count", vorel_reranker_rerank(r.h, kQuery, docs, -1, 0, &out)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, VOREL_ERR_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(out.results, nullptr);
    const auto s = stats();
    EXPECT_EQ(s.total_documents, 0u);
    EXPECT_EQ(s.cache_misses, 0u);
}

TEST_F(OnnxRerank, NullDocumentEntryIsRefusedBeforeScoring) {
    create(16);
    const char* docs[] = {kDocs[0], nullptr, kDocs[2]};
    vorel_rerank_results_t out{};
    // As a null text or image path fails on the other handle kinds.
    EXPECT_EQ(vorel_reranker_rerank(r.h, kQuery, docs, 3, 0, &out), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_STREQ(vorel_last_error(), "documents[1] is NULL");
    EXPECT_EQ(out.results, nullptr);
    const auto s = stats();
    EXPECT_EQ(s.cache_misses, 0u);
    EXPECT_EQ(s.cache_hits, 0u);
    EXPECT_EQ(s.total_documents, 0u);
}

TEST_F(OnnxRerank, RepeatedCallIsServedFromTheCache) {
    create(100);
    Results first, second;
    rerank_ok(r.h, kQuery, kDocs, 0, first);
    auto s = stats();
    EXPECT_EQ(s.cache_misses, 4u);
    EXPECT_EQ(s.cache_hits, 0u);
    rerank_ok(r.h, kQuery, kDocs, 0, second);
    s = stats();
    EXPECT_EQ(s.cache_misses, 4u);
    EXPECT_EQ(s.cache_hits, 4u);
    EXPECT_EQ(s.total_documents, 8u);
    EXPECT_EQ(s.total_batches, 2u);
    EXPECT_EQ(s.cache_capacity, 100);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(first.score_of(i), second.score_of(i));

    // The same document under another query is another pair.
    Results other;
    rerank_ok(r.h, "rivers of europe", {kDocs[0]}, 0, other);
    EXPECT_EQ(stats().cache_misses, 5u);
}

// Pairs that a plain "query\ndocument" key would confuse keep their own scores.
TEST_F(OnnxRerank, CacheKeysOfDifferentPairsNeverCollide) {
    create(100);
    Results a, b, fresh;
    rerank_ok(r.h, "capital\ncity", {"of france"}, 0, a);
    rerank_ok(r.h, "capital", {"city\nof france"}, 0, b);
    EXPECT_EQ(stats().cache_hits, 0u);
    Reranker uncached;
    vorel_reranker_options_t o = quiet_options();
    ASSERT_EQ(vorel_reranker_create_from_path(cross_encoder_dir().c_str(), &o, uncached.out()), VOREL_OK);
    rerank_ok(uncached.h, "capital", {"city\nof france"}, 0, fresh);
    EXPECT_EQ(b.score_of(0), fresh.score_of(0));
}

// ONNX Run calls of one test, with the row count of each.
std::vector<int64_t> g_run_rows;
size_t g_fail_run = 0;  // > 0: that Run call (1-based, counted in g_run_rows) fails
const OrtApi* g_real = nullptr;

OrtStatus* ORT_API_CALL counting_run(OrtSession* session, const OrtRunOptions* options, const char* const* names,
                                     const OrtValue* const* inputs, size_t count, const char* const* output_names,
                                     size_t output_count, OrtValue** outputs) noexcept {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    int64_t dims[2] = {0, 0};
    if (g_real->GetTensorTypeAndShape(inputs[0], &info) == nullptr) {
        if (g_real->GetDimensions(info, dims, 2) == nullptr) g_run_rows.push_back(dims[0]);
        g_real->ReleaseTensorTypeAndShapeInfo(info);
    }
    if (g_fail_run != 0 && g_run_rows.size() == g_fail_run) return g_real->CreateStatus(ORT_FAIL, "injected run failure");
    return g_real->Run(session, options, names, inputs, count, output_names, output_count, outputs);
}

const OrtApi& counting_api() {
    static OrtApi api = [] {
        g_real = &vorel::detail::ort_api();
        OrtApi copy = *g_real;
        copy.Run = counting_run;
        return copy;
    }();
    return api;
}

// The handle's session replaced by the same model loaded through counting_api().
void count_runs(vorel_reranker& h) {
    auto session = std::make_unique<vorel::detail::OnnxSession>(counting_api());
    session->load_from_file(cross_encoder_dir() + "/model.onnx", 0, VOREL_QUANT_NONE);
    h.session = std::move(session);
}

TEST_F(OnnxRerank, SixHundredDocumentsWithBatchZeroRunInChunksOfTheHandleBatch) {
    create(1000);
    count_runs(*r.h);

    std::vector<std::string> texts;
    for (int i = 0; i < 600; ++i) texts.push_back("document number " + std::to_string(i));
    std::vector<const char*> docs;
    for (const auto& t : texts) docs.push_back(t.c_str());

    // Ten pairs cached beforehand: they are not run again but still count in the batches.
    {
        Results warm;
        rerank_ok(r.h, kQuery, std::vector<const char*>(docs.begin(), docs.begin() + 10), 0, warm);
    }
    g_run_rows.clear();
    Results res;
    rerank_ok(r.h, kQuery, docs, 0, res);
    EXPECT_THAT(g_run_rows, ElementsAre(256, 256, 78));
    const auto s = stats();
    EXPECT_EQ(s.total_batches, 1u + 3u);
    EXPECT_EQ(s.total_documents, 610u);
    EXPECT_EQ(s.cache_hits, 10u);
    EXPECT_EQ(res.r.count, 600);
    expect_sorted(res);

    g_run_rows.clear();
    Results all_cached;
    rerank_ok(r.h, kQuery, docs, 0, all_cached);
    EXPECT_TRUE(g_run_rows.empty());
    EXPECT_EQ(stats().total_batches, 1u + 3u + 3u);
}

TEST_F(OnnxRerank, ChunksAboveTheWorkingMemoryRunInPartsWithTheSameScores) {
    count_runs(*r.h);
    Results whole;
    g_run_rows.clear();
    rerank_ok(r.h, kQuery, kDocs, 0, whole);
    EXPECT_THAT(g_run_rows, ElementsAre(4));

    // Room for less than one pair: the chunk of four runs as four runs of one.
    r.h->working_memory = 1;
    g_run_rows.clear();
    Results parts;
    rerank_ok(r.h, kQuery, kDocs, 0, parts);
    EXPECT_THAT(g_run_rows, ElementsAre(1, 1, 1, 1));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(parts.r.results[k].index, whole.r.results[k].index);
        EXPECT_NEAR(parts.r.results[k].score, whole.r.results[k].score, 1e-5f);
    }
    EXPECT_EQ(stats().total_batches, 2u);  // batches as the caller's batch size counts them
}

// A run that fails part-way: out stays untouched, the statistics other than
// the cache counters stay, and the chunk finished before the failure stays cached.
TEST_F(OnnxRerank, FailedRunLeavesFinishedChunksCachedAndOutUntouched) {
    create(100);
    count_runs(*r.h);
    g_run_rows.clear();
    g_fail_run = 2;
    vorel_rerank_results_t out{};
    out.count = -3;
    const vorel_status_t status =
        vorel_reranker_rerank(r.h, kQuery, const_cast<const char**>(kDocs.data()), 4, 2, &out);
    g_fail_run = 0;
    EXPECT_EQ(status, VOREL_ERR_ONNX_RUNTIME);
    EXPECT_STREQ(vorel_last_error(), "injected run failure");
    EXPECT_EQ(out.results, nullptr);
    EXPECT_EQ(out.count, -3);
    auto s = stats();
    EXPECT_EQ(s.cache_misses, 4u);
    EXPECT_EQ(s.total_documents, 0u);
    EXPECT_EQ(s.total_batches, 0u);

    g_run_rows.clear();
    Results res;
    rerank_ok(r.h, kQuery, kDocs, 2, res);
    EXPECT_THAT(g_run_rows, ElementsAre(2));  // only the chunk that failed runs again
    s = stats();
    EXPECT_EQ(s.cache_hits, 2u);
    EXPECT_EQ(s.total_documents, 4u);
}

// A stored vector that is not one float is no score: the pair is computed.
TEST_F(OnnxRerank, CacheEntryOfAnotherLengthIsAMiss) {
    create(100);
    Results fresh;
    rerank_ok(r.h, kQuery, {kDocs[0]}, 0, fresh);
    const float wrong[2] = {1000.0f, 1000.0f};
    r.h->cache->put(std::string(kQuery) + "\n" + kDocs[0], wrong, 2);
    Results again;
    rerank_ok(r.h, kQuery, {kDocs[0]}, 0, again);
    EXPECT_EQ(again.score_of(0), fresh.score_of(0));
    EXPECT_EQ(stats().cache_hits, 0u);
    EXPECT_EQ(stats().cache_misses, 2u);
}

class LlamaRerank : public ::testing::Test {
protected:
    Reranker r;
    void SetUp() override {
        vorel_reranker_options_t o = quiet_options();
        o.num_threads = 2;
        ASSERT_EQ(vorel_reranker_create_from_gguf_path(causal_gguf().c_str(), &o, r.out()), VOREL_OK)
            << vorel_last_error();
    }
};

// The first logit of the pair's last token, computed here on a context of
// our own that outputs only that token.
float reference_llama_score(const std::string& text) {
    llama_model_params mp = llama_model_default_params();
    llama_model* model = llama_model_load_from_file(causal_gguf().c_str(), mp);
    EXPECT_NE(model, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 512;
    llama_context* ctx = llama_init_from_model(model, cp);
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::vector<llama_token> tokens(1024);
    const int n = llama_tokenize(vocab, text.c_str(), static_cast<int32_t>(text.size()), tokens.data(), 1024, true, true);
    llama_batch batch = llama_batch_init(n, 0, 1);
    for (int k = 0; k < n; ++k) {
        batch.token[k] = tokens[k];
        batch.pos[k] = k;
        batch.n_seq_id[k] = 1;
        batch.seq_id[k][0] = 0;
        batch.logits[k] = k == n - 1;
    }
    batch.n_tokens = n;
    EXPECT_EQ(llama_decode(ctx, batch), 0);
    const float score = llama_get_logits_ith(ctx, -1)[0];
    llama_batch_free(batch);
    llama_free(ctx);
    llama_model_free(model);
    return score;
}

TEST_F(LlamaRerank, EachPairIsScoredByItsOwnDecode) {
    Results res;
    rerank_ok(r.h, kQuery, kDocs, 0, res);
    ASSERT_EQ(res.r.count, 4);
    expect_sorted(res);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(res.score_of(i), reference_llama_score(std::string(kQuery) + " [SEP] " + kDocs[i]), 1e-3f) << i;
    }
    // A pair scored after others gives what it gives alone: the memory is
    // cleared before each decode.
    Results alone;
    rerank_ok(r.h, kQuery, {kDocs[3]}, 0, alone);
    EXPECT_NEAR(alone.score_of(0), res.score_of(3), 1e-5f);
    vorel_reranker_stats_v2_t s;
    vorel_reranker_stats_v2(r.h, &s);
    EXPECT_EQ(s.total_documents, 5u);
    EXPECT_EQ(s.cache_misses, 5u);
    EXPECT_EQ(s.cache_capacity, 0);
}

TEST_F(LlamaRerank, PairLongerThanTheContextFailsTheWholeCall) {
    const std::string long_doc(700, 'x');  // one token per byte: far past 512
    const char* docs[] = {kDocs[0], long_doc.c_str()};
    vorel_rerank_results_t out{};
    out.count = -7;
    EXPECT_EQ(vorel_reranker_rerank(r.h, kQuery, docs, 2, 0, &out), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_STREQ(vorel_last_error(), "llama_decode failed for classification");
    EXPECT_EQ(out.results, nullptr);
    EXPECT_EQ(out.count, -7);
    vorel_reranker_stats_v2_t s;
    vorel_reranker_stats_v2(r.h, &s);
    EXPECT_EQ(s.cache_misses, 2u);  // counted before scoring, and kept
    EXPECT_EQ(s.total_documents, 0u);
    EXPECT_EQ(s.total_batches, 0u);
    vorel_reranker_stats_t base;
    vorel_reranker_stats(r.h, &base);
    EXPECT_EQ(base.avg_latency_ms, 0.0);

    // The handle still works afterwards.
    Results res;
    rerank_ok(r.h, kQuery, {kDocs[0]}, 0, res);
}

// A model with a position table of 128 entries: a longer pair would abort the
// process inside llama.cpp; the call fails instead.
TEST(LlamaRerankLimits, PairPastTheTrainedPositionsFailsInsteadOfAborting) {
    vorel_reranker_options_t o = quiet_options();
    Reranker r;
    const std::string bert = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");
    ASSERT_EQ(vorel_reranker_create_from_gguf_path(bert.c_str(), &o, r.out()), VOREL_OK) << vorel_last_error();
    std::string long_doc;
    for (int i = 0; i < 200; ++i) long_doc += "word ";
    const char* docs[] = {long_doc.c_str()};
    vorel_rerank_results_t out{};
    EXPECT_EQ(vorel_reranker_rerank(r.h, kQuery, docs, 1, 0, &out), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_STREQ(vorel_last_error(), "llama_decode failed for classification");
    EXPECT_EQ(out.results, nullptr);
}

}  // namespace

namespace {

// A GGUF cross-encoder as llama.cpp converts them (rank pooling over a
// classification head): the score is the head's logit, the same number the
// ONNX twin gives for the same token ids.
TEST(LlamaRerankRank, ScoreIsTheClassifierLogitOfTheOnnxTwin) {
    const std::string dir = cross_encoder_dir();
    vorel_reranker_options_t o = quiet_options();
    Reranker r;
    ASSERT_EQ(vorel_reranker_create_from_gguf_path((dir + "/model-rank-f32.gguf").c_str(), &o, r.out()), VOREL_OK)
        << vorel_last_error();
    Results res;
    rerank_ok(r.h, kQuery, kDocs, 0, res);

    vorel::detail::OnnxSession session;
    session.load_from_file(dir + "/model.onnx", 0, VOREL_QUANT_NONE);
    const auto* llama = r.h->session_as<vorel::detail::LlamaSession>();
    ASSERT_NE(llama, nullptr);
    const llama_vocab* vocab = llama->vocab();
    for (int i = 0; i < static_cast<int>(kDocs.size()); ++i) {
        const std::string pair = std::string(kQuery) + " [SEP] " + kDocs[i];
        const auto tokens = vorel::detail::llama_tokenize_text(vocab, pair.c_str());
        const std::vector<int64_t> ids(tokens.begin(), tokens.end());
        const std::vector<int64_t> mask(ids.size(), 1), types(ids.size(), 0);
        const auto out = session.run(ids.data(), mask.data(), types.data(), 1, static_cast<int64_t>(ids.size()), -1);
        // llama.cpp's GELU and f32 sums differ from ONNX Runtime's in the third decimal.
        EXPECT_NEAR(res.score_of(i), out.front().data[0], 5e-3f) << i;
    }
}

// An embedding GGUF (mean pooling) writes no logits rows: the call fails
// instead of reading whatever the logits buffer holds.
TEST(LlamaRerankRank, PooledEmbeddingModelFailsTheCall) {
    vorel_reranker_options_t o = quiet_options();
    Reranker r;
    const std::string bert = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");
    ASSERT_EQ(vorel_reranker_create_from_gguf_path(bert.c_str(), &o, r.out()), VOREL_OK) << vorel_last_error();
    const char* docs[] = {kDocs[0]};
    vorel_rerank_results_t out{};
    EXPECT_EQ(vorel_reranker_rerank(r.h, kQuery, docs, 1, 0, &out), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_STREQ(vorel_last_error(), "Failed to retrieve logits from llama context");
    EXPECT_EQ(out.results, nullptr);
}

}  // namespace
