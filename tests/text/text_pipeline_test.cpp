// The embed and stream calls of ONNX-backed text handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "text/text_handle.h"
#include "text/text_support.h"

namespace {

using namespace texttest;
using ::testing::HasSubstr;

const std::vector<std::string> kTexts = {
    "the",
    "it was the best of times, it was the worst of times",
    "",
    "   \t\n ",
    "one two three",
    "in the year 1999 there were 42 of them and they were all there",
    "a",
};

class TextPipeline : public ::testing::Test {
protected:
    // Every model copy a test makes goes under this directory's path.
    hubtest::TempDir tmp;

    // A handle on a generated model, as the directory path creates it.
    Handle open(const std::string& fixture, const std::string& name, int mean_pooling = 1, int cache = 0) {
        // Each call copies the fixture into its own subdirectory named name, so two handles in one
        // test never share a directory.
        const std::string dir = copy_model(fixture, tmp.path(), name);
        vorel_text_options_t options = quiet_options();
        options.mean_pooling = mean_pooling;
        // With a capacity of 0, the statistics test expects no cache hits or misses at all.
        options.cache_capacity = cache;
        Handle h;
        // EXPECT is used here, not ASSERT, because a gtest ASSERT cannot appear in a function that
        // returns a value. Callers that depend on the handle check h.h against nullptr themselves.
        EXPECT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &options, h.out()), VOREL_OK)
            << vorel_last_error();
        return h;
    }
};

TEST_F(TextPipeline, BatchingNeverChangesTheVectors) {
    // Pooling 0 is first-token (CLS) pooling and 1 is mean pooling, as the description check on
    // the next lines confirms.
    for (int pooling : {0, 1}) {
        SCOPED_TRACE(pooling ? "mean" : "first token");
        Handle h = open("tiny-bert", "tiny-" + std::to_string(pooling), pooling);
        ASSERT_NE(h.h, nullptr);
        ASSERT_EQ(vorel_text_embedding_desc(h.h)->pooling, pooling ? VOREL_POOLING_MEAN : VOREL_POOLING_CLS);

        // Each text alone is the reference: no padding at all.
        std::vector<std::vector<float>> alone;
        // A batch of one has no padding, so these rows are the reference that every batching run
        // must reproduce.
        for (const auto& t : kTexts) alone.push_back(embed_rows(h.h, {t}, 1).at(0));
        // 32 is this fixture's output width. Every row has unit length, including the rows for the
        // empty and whitespace-only texts.
        for (const auto& v : alone) EXPECT_NEAR(norm(v.data(), 32), 1.0f, 1e-5f);

        // Each run sets batch_mode directly on the live handle and then embeds all seven texts
        // with its own batch size. Batch 0 is tried in two modes.
        const struct {
            vorel_batch_mode_t mode;
            int batch;
        } runs[] = {{VOREL_BATCH_BY_LENGTH, 0},   {VOREL_BATCH_BY_LENGTH, 2}, {VOREL_BATCH_BY_LENGTH, 3},
                    {VOREL_BATCH_IN_ORDER, 2},    {VOREL_BATCH_IN_ORDER, 0},  {VOREL_BATCH_SINGLE, 8}};
        for (const auto& run : runs) {
            SCOPED_TRACE(testing::Message() << "mode " << run.mode << " batch " << run.batch);
            h.h->batch_mode = run.mode;
            const auto rows = embed_rows(h.h, kTexts, run.batch);
            ASSERT_EQ(rows.size(), kTexts.size());
            // Rows are compared by input index, so a mode that reorders texts internally must
            // still return them in input order.
            for (size_t i = 0; i < rows.size(); ++i) EXPECT_LT(max_abs_diff(rows[i], alone[i]), 2e-5f) << "text " << i;
        }
    }
}

TEST_F(TextPipeline, BatchModeOfTheOptionsIsKeptByTheDirectoryPath) {
    // One directory serves all three handles. Each handle is freed by Handle's destructor at the
    // end of its loop iteration.
    const std::string dir = copy_model("tiny-bert", tmp.path(), "modes");
    for (vorel_batch_mode_t mode : {VOREL_BATCH_SINGLE, VOREL_BATCH_IN_ORDER, VOREL_BATCH_BY_LENGTH}) {
        vorel_text_options_t options = quiet_options();
        options.batch_mode = mode;
        Handle h;
        ASSERT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &options, h.out()), VOREL_OK) << vorel_last_error();
        EXPECT_EQ(h.h->batch_mode, mode);
    }
}

TEST_F(TextPipeline, BatchesAboveTheWorkingMemoryRunInPartsWithTheSameVectors) {
    for (vorel_batch_mode_t mode : {VOREL_BATCH_BY_LENGTH, VOREL_BATCH_IN_ORDER}) {
        Handle h = open("tiny-bert", "budget-" + std::to_string(mode));
        h.h->batch_mode = mode;
        // whole is the reference, made with the handle's default working memory.
        const auto whole = embed_rows(h.h, kTexts, 0);
        h.h->working_memory = 1;  // less than one row: every text runs by itself
        const auto parts = embed_rows(h.h, kTexts, 0);
        for (size_t i = 0; i < kTexts.size(); ++i) EXPECT_LT(max_abs_diff(whole[i], parts[i]), 2e-5f) << "text " << i;
        // Two embed calls with batch size 0 count one batch each, even though the second call ran
        // its texts in parts.
        vorel_text_embedding_stats_t s;
        vorel_text_embedding_stats(h.h, &s);
        EXPECT_EQ(s.total_batches, 2u);  // batches as the caller's batch size counts them
    }
}

TEST_F(TextPipeline, FirstTokenAndMeanPoolingDiffer) {
    Handle cls = open("tiny-bert", "cls", 0);
    Handle mean = open("tiny-bert", "mean", 1);
    const auto a = embed_rows(cls.h, {"one two three"}, 0).at(0);
    const auto b = embed_rows(mean.h, {"one two three"}, 0).at(0);
    // A gap of 1e-3 is far above the 2e-5 allowed elsewhere, so this fails if both handles pooled
    // the same way.
    EXPECT_GT(max_abs_diff(a, b), 1e-3f);
}

TEST_F(TextPipeline, TwoDimensionalOutputIsTakenAsIs) {
    // This model's "sentence_embedding" output is the masked mean of its hidden
    // states, so reading it must give what mean pooling gives.
    Handle pooled = open("tiny-bert-sentence-embedding", "pooled", 1);
    Handle direct = open("tiny-bert-sentence-embedding", "direct", 0);
    // Naming the output makes this handle read the model's already pooled output, which is why it
    // can be opened with mean pooling off.
    direct.h->preferred_output = "sentence_embedding";
    const auto a = embed_rows(pooled.h, kTexts, 3);
    const auto b = embed_rows(direct.h, kTexts, 3);
    for (size_t i = 0; i < kTexts.size(); ++i) EXPECT_LT(max_abs_diff(a[i], b[i]), 2e-5f) << "text " << i;
}

TEST_F(TextPipeline, StatisticsCountBatchesThatReachTheModel) {
    Handle h = open("tiny-bert", "stats");
    auto p = pointers(kTexts);  // 7 texts
    // Expected counts for the seven texts: by length with batch 2 gives 2+2+2+1, so 4 batches; in
    // order with batch 3 gives 3+3+1, so 3; batch 0, batch 7 and single mode with 8 each give 1.
    const struct {
        vorel_batch_mode_t mode;
        int batch;
        uint64_t batches;
    } runs[] = {{VOREL_BATCH_BY_LENGTH, 2, 4}, {VOREL_BATCH_BY_LENGTH, 0, 1}, {VOREL_BATCH_SINGLE, 8, 1},
                {VOREL_BATCH_IN_ORDER, 7, 1}, {VOREL_BATCH_IN_ORDER, 3, 3}};
    uint64_t texts = 0, batches = 0;
    for (const auto& run : runs) {
        h.h->batch_mode = run.mode;
        // batch_size is fixed at 256 in every run, more than the seven texts, so the counts above
        // do not depend on the handle's default.
        h.h->batch_size = 256;
        Embeddings e;
        ASSERT_EQ(vorel_text_embedding_embed(h.h, p.data(), 7, run.batch, &e.e), VOREL_OK);
        texts += 7;
        // The statistics are cumulative: total_batches reads 4 after the first run and
        // 4+1+1+1+3=10 after the last.
        batches += run.batches;
        vorel_text_embedding_stats_v2_t s;
        vorel_text_embedding_stats_v2(h.h, &s);
        EXPECT_EQ(s.total_texts, texts);
        EXPECT_EQ(s.total_batches, batches) << "mode " << run.mode << " batch " << run.batch;
        EXPECT_GT(s.avg_latency_ms, 0.0);
        // The handle was opened with cache 0, so no lookup is counted.
        EXPECT_EQ(s.cache_hits + s.cache_misses, 0u);
    }
}

TEST_F(TextPipeline, CacheServesRepeatedTexts) {
    Handle h = open("tiny-bert", "cached", 1, 64);
    const std::vector<std::string> texts = {"one two three", "the", "one two three", "a"};
    const auto first = embed_rows(h.h, texts, 0);
    vorel_text_embedding_stats_v2_t s;
    vorel_text_embedding_stats_v2(h.h, &s);
    // The duplicate is looked up before anything is embedded: both are misses.
    EXPECT_EQ(s.cache_misses, 4u);
    EXPECT_EQ(s.cache_hits, 0u);
    // All four misses reach the model together in a single batch, the duplicate included.
    EXPECT_EQ(s.total_batches, 1u);
    EXPECT_EQ(s.cache_capacity, 64);
    // The duplicate text's two rows must agree.
    EXPECT_LT(max_abs_diff(first[0], first[2]), 1e-6f);

    const auto second = embed_rows(h.h, texts, 0);
    vorel_text_embedding_stats_v2(h.h, &s);
    // Hits count only the second call; misses stay at 4.
    EXPECT_EQ(s.cache_hits, 4u);
    EXPECT_EQ(s.total_batches, 1u);  // nothing reached the model
    // Texts served from the cache still count: 4+4=8, although only the first call reached the
    // model.
    EXPECT_EQ(s.total_texts, 8u);
    // Exact equality: a cache hit returns the stored floats unchanged.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(first[i], second[i]);

    // An entry of another width is a miss and gets replaced.
    const float narrow[3] = {1, 2, 3};
    // The handle's cache is written directly, putting a 3-float entry under "the".
    h.h->cache->put("the", narrow, 3);
    const auto third = embed_rows(h.h, {"the"}, 0);
    vorel_text_embedding_stats_v2(h.h, &s);
    // Misses go from 4 to 5 because the 3-wide entry is not used.
    EXPECT_EQ(s.cache_misses, 5u);
    // The row for "the" is the full-width vector, computed again.
    EXPECT_LT(max_abs_diff(third[0], first[1]), 1e-6f);
}

TEST_F(TextPipeline, DynamicQuantizationRunsTheWholeInputAsOneBatch) {
    Handle h = open("tiny-bert", "dynamic");
    h.h->quantization = VOREL_QUANT_DYNAMIC;
    std::vector<std::string> ten(10, "one two");
    auto p = pointers(ten);
    Embeddings e;
    // A batch of 3 is smaller than the 10 texts, so the call is refused.
    EXPECT_EQ(vorel_text_embedding_embed(h.h, p.data(), 10, 3, &e.e), VOREL_ERR_INVALID_BATCH_SIZE);
    EXPECT_STREQ(vorel_last_error(), "Dynamic quantization cannot be used with batching smaller than total texts");
    EXPECT_EQ(e.e.data, nullptr);
    // None of 0, 10, 11 or -5 is a positive size below the text count. Each call runs as one
    // batch, which gives the 4 batches and 40 texts checked below.
    for (int batch : {0, 10, 11, -5}) {
        Embeddings ok;
        ASSERT_EQ(vorel_text_embedding_embed(h.h, p.data(), 10, batch, &ok.e), VOREL_OK) << batch;
    }
    vorel_text_embedding_stats_t s;
    vorel_text_embedding_stats(h.h, &s);
    // The refused call counts neither texts nor batches.
    EXPECT_EQ(s.total_batches, 4u);
    EXPECT_EQ(s.total_texts, 40u);
}

TEST_F(TextPipeline, NullTextFailsBeforeAnyInference) {
    Handle h = open("tiny-bert", "nulls");
    const char* texts[] = {"one", nullptr, "three"};
    Embeddings e;
    // The null in the middle fails the whole call, and the error message mentions NULL.
    EXPECT_EQ(vorel_text_embedding_embed(h.h, texts, 3, 0, &e.e), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_THAT(vorel_last_error(), HasSubstr("NULL"));
    EXPECT_EQ(e.e.data, nullptr);

    int calls = 0;
    auto count = [](const float*, int, void* user) { ++*static_cast<int*>(user); };
    // With batch size 1 the callback still never runs, so the null is found before the first
    // batch, even though "one" comes ahead of it.
    EXPECT_EQ(vorel_text_embedding_embed_stream(h.h, texts, 3, 1, count, &calls), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(calls, 0);

    vorel_text_embedding_stats_t s;
    vorel_text_embedding_stats(h.h, &s);
    // Neither failed call is counted.
    EXPECT_EQ(s.total_texts, 0u);
    EXPECT_EQ(s.total_batches, 0u);
}

TEST_F(TextPipeline, BadArgumentsOfTheEmbedCalls) {
    Handle h = open("tiny-bert", "args");
    const char* texts[] = {"one"};
    Embeddings e;
    auto noop = [](const float*, int, void*) {};
    EXPECT_EQ(vorel_text_embedding_embed(nullptr, texts, 1, 0, &e.e), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed(h.h, nullptr, 1, 0, &e.e), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed(h.h, texts, 1, 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    // Zero and negative counts are refused rather than giving an empty result.
    EXPECT_EQ(vorel_text_embedding_embed(h.h, texts, 0, 0, &e.e), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed(h.h, texts, -1, 0, &e.e), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_stream(nullptr, texts, 1, 0, noop, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_stream(h.h, nullptr, 1, 0, noop, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_stream(h.h, texts, 1, 0, nullptr, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_stream(h.h, texts, 0, 0, noop, nullptr), VOREL_ERR_INVALID_ARGUMENT);
}

// The declared output width is compared at creation, so a wrong hidden_size
// never reaches an embed call.
TEST_F(TextPipeline, OutputOfAnotherWidthIsRefused) {
    const std::string dir = copy_model("tiny-bert", tmp.path(), "wide");
    // The config now declares width 48 while the model outputs 32.
    std::ofstream(dir + "/config.json") << R"({"hidden_size": 48, "max_position_embeddings": 128})";
    vorel_text_options_t options = quiet_options();
    Handle h;
    EXPECT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &options, h.out()), VOREL_ERR_ONNX_RUNTIME);
    // A failed create leaves the handle null.
    EXPECT_EQ(h.h, nullptr);
    EXPECT_THAT(vorel_last_error(), HasSubstr("32 wide"));
    EXPECT_THAT(vorel_last_error(), HasSubstr("48"));
}

TEST_F(TextPipeline, StreamDeliversInInputOrder) {
    Handle h = open("tiny-bert", "stream");
    const auto expected = embed_rows(h.h, kTexts, 0);
    struct Sink {
        std::vector<std::vector<float>> rows;
    } sink;
    auto collect = [](const float* v, int dim, void* user) {
        static_cast<Sink*>(user)->rows.emplace_back(v, v + dim);
    };
    auto p = pointers(kTexts);
    // Batch 3 over 7 texts runs 3+3+1; the callback gets one row per text.
    ASSERT_EQ(vorel_text_embedding_embed_stream(h.h, p.data(), 7, 3, collect, &sink), VOREL_OK);
    ASSERT_EQ(sink.rows.size(), kTexts.size());
    for (size_t i = 0; i < kTexts.size(); ++i) EXPECT_LT(max_abs_diff(sink.rows[i], expected[i]), 2e-5f);
    vorel_text_embedding_stats_t s;
    vorel_text_embedding_stats(h.h, &s);
    EXPECT_EQ(s.total_texts, 14u);
    // One batch from the embed call above plus three from the stream; 7+7 texts.
    EXPECT_EQ(s.total_batches, 1u + 3u);
}

// The stream runs the embed call's plan batch by batch: its cache and the
// batch rule of dynamic quantization.
TEST_F(TextPipeline, StreamUsesTheCacheAndTheQuantizationRule) {
    Handle h = open("tiny-bert", "stream-cache", 1, 64);
    const auto expected = embed_rows(h.h, kTexts, 0);  // fills the cache
    std::vector<std::vector<float>> rows;
    auto collect = [](const float* v, int dim, void* user) {
        static_cast<std::vector<std::vector<float>>*>(user)->emplace_back(v, v + dim);
    };
    auto p = pointers(kTexts);
    // This streams in batches of 3 over texts that are all already cached.
    ASSERT_EQ(vorel_text_embedding_embed_stream(h.h, p.data(), 7, 3, collect, &rows), VOREL_OK);
    ASSERT_EQ(rows.size(), kTexts.size());
    // Exact equality, because every row comes from the cache.
    for (size_t i = 0; i < kTexts.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "text " << i;
    vorel_text_embedding_stats_v2_t s;
    vorel_text_embedding_stats_v2(h.h, &s);
    // All seven stream texts hit; the first embed call had only misses.
    EXPECT_EQ(s.cache_hits, 7u);
    EXPECT_EQ(s.total_batches, 1u);  // the stream's texts never reached the model

    h.h->quantization = VOREL_QUANT_DYNAMIC;
    rows.clear();
    // The call is refused even though all seven texts are cached.
    EXPECT_EQ(vorel_text_embedding_embed_stream(h.h, p.data(), 7, 3, collect, &rows), VOREL_ERR_INVALID_BATCH_SIZE);
    EXPECT_STREQ(vorel_last_error(), "Dynamic quantization cannot be used with batching smaller than total texts");
    // The refusal comes before any row is delivered.
    EXPECT_TRUE(rows.empty());
}

TEST_F(TextPipeline, LongTextsAndManyTexts) {
    Handle h = open("tiny-bert", "long");
    std::string long_text;
    // 3000 repetitions of a 13-character phrase give 39000 characters, far more than any model
    // input, so the text must be truncated.
    for (int i = 0; i < 3000; ++i) long_text += "the year was ";
    std::vector<std::string> texts(10000);
    // Every 97th text is the long one: indices 0, 97, 194 and so on up to 9991, which is 104
    // copies.
    for (size_t i = 0; i < texts.size(); ++i) texts[i] = (i % 97 == 0) ? long_text : "text " + std::to_string(i);
    const auto rows = embed_rows(h.h, texts, 0);
    ASSERT_EQ(rows.size(), texts.size());
    // The check samples rows 0, 331, 662 and onward for unit length.
    for (size_t i = 0; i < rows.size(); i += 331) EXPECT_NEAR(norm(rows[i].data(), 32), 1.0f, 1e-5f);
    // The same truncated text in two different batches.
    EXPECT_LT(max_abs_diff(rows[0], rows[97]), 1e-6f);
}

}  // namespace
