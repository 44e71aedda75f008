// Sparse handles on the generated MLM-head models: creation from a directory,
// the embed call, pruning overrides, statistics and bad input.
#include <cjson/cJSON.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "frame/error.h"
#include "sparse/sparse_handle.h"
#include "sparse/sparse_support.h"
#include "support/hub_server.h"
#include "text/text_support.h"

namespace {

using namespace sparsetest;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The fixture handle is created from the generated model directory with quiet options before every
// test, and a failure there stops the test.
class SparseHandle : public ::testing::Test {
protected:
    void SetUp() override {
        vorel_sparse_options_t o = quiet_options();
        ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(splade_dir().c_str(), &o, handle.out()), VOREL_OK)
            << vorel_last_error();
    }
    Handle handle;
};

TEST_F(SparseHandle, DescriptionFromDirectoryAndOptions) {
    vorel_sparse_options_t o = quiet_options();
    o.max_length = 128;  // config.json's 64 wins
    o.num_threads = 1;
    o.batch_size = 7;
    o.top_k = 12;
    o.min_weight = 0.25f;
    // The reserved fields are copied to the description unchanged, as the checks on reserved0 and
    // reserved1 below show.
    o.reserved0 = 5;
    o.reserved1 = -3;
    Handle h;
    ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(splade_dir().c_str(), &o, h.out()), VOREL_OK);
    const vorel_sparse_text_embedding_desc_t* d = vorel_sparse_text_embedding_desc(h.h);
    // A handle made from a path takes the path as given as its model name.
    EXPECT_STREQ(d->model_name, splade_dir().c_str());
    EXPECT_STREQ(vorel_sparse_text_embedding_model_name(h.h), splade_dir().c_str());
    EXPECT_EQ(d->dim, 0);
    EXPECT_EQ(d->max_length, 64);
    EXPECT_EQ(vorel_sparse_text_embedding_max_length(h.h), 64);
    EXPECT_EQ(d->pooling, 1);
    EXPECT_EQ(d->num_threads, 1);
    EXPECT_EQ(d->batch_size, 7);
    EXPECT_EQ(d->reserved0, 5);
    EXPECT_EQ(d->reserved1, -3);
    EXPECT_EQ(d->top_k, 12);
    EXPECT_EQ(d->min_weight, 0.25f);

    // The fixture handle, made with quiet options, shows the defaults: batch size 256 and top_k 0.
    const vorel_sparse_text_embedding_desc_t* def = vorel_sparse_text_embedding_desc(handle.h);
    EXPECT_EQ(def->batch_size, 256);
    EXPECT_EQ(def->top_k, 0);
}

// One source combination for the maximum length: the config.json text written into a fresh copy of
// the model (or none), the option value, and the length the handle must report.
struct MaxLengthCase {
    const char* name;
    const char* config;  // nullptr: no config.json
    int32_t option;
    int32_t expected;
};

class SparseMaxLength : public ::testing::TestWithParam<MaxLengthCase> {};

// The order under test: a positive max_position_embeddings in config.json, else a positive option,
// else 512.
TEST_P(SparseMaxLength, ConfigThenOptionsThen512) {
    const MaxLengthCase& c = GetParam();
    hubtest::TempDir tmp;
    // The copy leaves out config.json, so the nullptr cases really have no config file.
    const std::string dir = texttest::copy_model("tiny-splade", tmp.path(), "m", {"config.json"});
    if (c.config) {
        FILE* f = std::fopen((dir + "/config.json").c_str(), "w");
        std::fputs(c.config, f);
        std::fclose(f);
    }
    vorel_sparse_options_t o = quiet_options();
    o.max_length = c.option;
    Handle h;
    ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(dir.c_str(), &o, h.out()), VOREL_OK) << vorel_last_error();
    EXPECT_EQ(vorel_sparse_text_embedding_max_length(h.h), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SparseMaxLength,
    ::testing::Values(MaxLengthCase{"ConfigWinsOverOptions", R"({"max_position_embeddings": 514})", 128, 514},
                      MaxLengthCase{"NoConfigTakesOptions", nullptr, 128, 128},
                      MaxLengthCase{"NoConfigNoOption", nullptr, 0, 512},
                      MaxLengthCase{"ConfigWithoutTheKey", R"({"hidden_size": 16})", 32, 32},
                      MaxLengthCase{"ZeroInConfigIgnored", R"({"max_position_embeddings": 0})", 0, 512},
                      MaxLengthCase{"UnparsableConfigIgnored", "{not json", 100, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SparseCreate, DirectoryFailuresAreIoErrorsWithTheirPath) {
    hubtest::TempDir tmp;
    vorel_sparse_options_t o = quiet_options();
    vorel_sparse_text_embedding* h = nullptr;

    // Each directory is a copy without one required file; the status must be the I/O error, and
    // the message must name the full missing path.
    const std::string no_model = texttest::copy_model("tiny-splade", tmp.path(), "no-model", {"model.onnx"});
    EXPECT_EQ(vorel_sparse_text_embedding_create_from_path(no_model.c_str(), &o, &h), VOREL_ERR_IO);
    EXPECT_THAT(vorel_last_error(), HasSubstr("Cannot open file: " + no_model + "/model.onnx"));

    const std::string no_tok = texttest::copy_model("tiny-splade", tmp.path(), "no-tok", {"tokenizer.json"});
    EXPECT_EQ(vorel_sparse_text_embedding_create_from_path(no_tok.c_str(), &o, &h), VOREL_ERR_IO);
    EXPECT_THAT(vorel_last_error(), HasSubstr("Cannot open file: " + no_tok + "/tokenizer.json"));

    // A full copy whose model.onnx is overwritten with plain text: creation from a path reports
    // this as an I/O error, unlike the catalogue route, where a bad model is an ONNX runtime
    // error, and h stays null.
    const std::string corrupt = texttest::copy_model("tiny-splade", tmp.path(), "corrupt");
    FILE* f = std::fopen((corrupt + "/model.onnx").c_str(), "w");
    std::fputs("not a model", f);
    std::fclose(f);
    EXPECT_EQ(vorel_sparse_text_embedding_create_from_path(corrupt.c_str(), &o, &h), VOREL_ERR_IO);
    EXPECT_GT(std::strlen(vorel_last_error()), 0u);
    EXPECT_EQ(h, nullptr);

    // An empty or null path, null options, a null output pointer, and a model number outside the
    // catalogue are all rejected as invalid arguments.
    EXPECT_EQ(vorel_sparse_text_embedding_create_from_path("", &o, &h), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_text_embedding_create_from_path(nullptr, &o, &h), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_text_embedding_create_from_path(no_model.c_str(), nullptr, &h), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_text_embedding_create_from_path(no_model.c_str(), &o, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_text_embedding_create(nullptr, &h), VOREL_ERR_INVALID_ARGUMENT);
    o.model = 2;  // outside the sparse catalogue
    EXPECT_EQ(vorel_sparse_text_embedding_create(&o, &h), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
}

// The numpy reference of the generator: pooled weights of two id rows, the
// second padded. Runs the session and the pooling as the embed call does.
TEST(SparseReference, PoolingOfTheModelLogitsMatchesNumpy) {
    using vorel::detail::OnnxSession;
    // reference.json holds the input_ids and attention_mask rows given to the generator's numpy
    // computation and, under expected, each row's positive indices and values.
    const std::string text = vorel::test::read_file(splade_dir() + "/reference.json");
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
    ASSERT_TRUE(root);
    // Flattens an array of arrays of numbers into one row-major int64 vector; two rows of length
    // len become 2 * len entries.
    auto table = [&](const char* key) {
        std::vector<int64_t> flat;
        const cJSON* rows = cJSON_GetObjectItem(root.get(), key);
        const cJSON* row;
        cJSON_ArrayForEach(row, rows) {
            const cJSON* v;
            cJSON_ArrayForEach(v, row) flat.push_back(static_cast<int64_t>(v->valuedouble));
        }
        return flat;
    };
    const std::vector<int64_t> ids = table("input_ids");
    const std::vector<int64_t> mask = table("attention_mask");
    // The two rows have equal length because the second is padded, so len is half the flattened
    // size.
    const size_t rows = 2, len = ids.size() / 2;

    OnnxSession session;
    session.load_from_file(splade_dir() + "/model.onnx", 1, VOREL_QUANT_NONE);
    const std::vector<int64_t> types(ids.size(), 0);
    // A single output of shape [2, len, 30522] is required before the logits are indexed below.
    auto out = session.run(ids.data(), mask.data(), types.data(), rows, len, -1);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].shape, (std::vector<int64_t>{2, static_cast<int64_t>(len), 30522}));

    const cJSON* expected = cJSON_GetObjectItem(root.get(), "expected");
    std::vector<float> w(30522);
    for (size_t r = 0; r < rows; ++r) {
        // Row r's logits begin r * len * 30522 floats in and its mask begins at r * len; the
        // pooling writes one weight per column into w, using that row's mask.
        vorel::detail::pool_sparse_logits(out[0].data.data() + r * len * 30522, mask.data() + r * len, len, 30522,
                                          w.data());
        vorel::detail::SparseResult got;
        vorel::detail::collect_positive(w.data(), w.size(), got);
        const cJSON* e = cJSON_GetArrayItem(expected, static_cast<int>(r));
        const cJSON* e_idx = cJSON_GetObjectItem(e, "indices");
        const cJSON* e_val = cJSON_GetObjectItem(e, "values");
        ASSERT_GT(cJSON_GetArraySize(e_idx), 10);
        // Entries within float rounding of zero may fall either side; compare the rest.
        size_t matched = 0;
        for (int k = 0; k < cJSON_GetArraySize(e_idx); ++k) {
            const int32_t index = cJSON_GetArrayItem(e_idx, k)->valueint;
            const float value = static_cast<float>(cJSON_GetArrayItem(e_val, k)->valuedouble);
            // Each expected index is looked up directly in the full pooled weights, so even a
            // reference value close to zero is compared within 1e-4.
            const float got_value = w[static_cast<size_t>(index)];
            EXPECT_NEAR(got_value, value, 1e-4f) << "row " << r << " index " << index;
            // Only reference values above 1e-4 are counted here; the number of collected values
            // above the same threshold must match, so the two sets agree apart from near-zero
            // entries.
            matched += value > 1e-4f;
        }
        size_t significant = 0;
        for (float v : got.values) significant += v > 1e-4f;
        EXPECT_EQ(significant, matched) << "row " << r;
    }
}

TEST_F(SparseHandle, EmbedGivesPositiveWeightsInIndexOrderPerText) {
    const char* texts[] = {"the cat sat on the mat", "stock markets fell sharply today"};
    Result res;
    // Batch size 0 and null pruning options use the handle's defaults.
    ASSERT_EQ(vorel_sparse_text_embedding_embed(handle.h, texts, 2, 0, nullptr, &res.r), VOREL_OK)
        << vorel_last_error();
    ASSERT_EQ(res.r.count, 2);
    for (int i = 0; i < 2; ++i) {
        const auto idx = res.indices(i);
        const auto val = res.values(i);
        ASSERT_GT(idx.size(), 0u);
        // Indices strictly ascend (sorted, with no adjacent duplicates), lie in [0, 30522), and
        // every kept weight is positive.
        EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));
        EXPECT_EQ(std::adjacent_find(idx.begin(), idx.end()), idx.end());
        EXPECT_GE(idx.front(), 0);
        EXPECT_LT(idx.back(), 30522);
        for (float v : val) EXPECT_GT(v, 0.0f);
    }
    // Two different texts must give different index sets.
    EXPECT_NE(res.indices(0), res.indices(1));
}

TEST_F(SparseHandle, BatchingAndPaddingDoNotChangeAVector) {
    // A short text batched with a long one is padded; padding must not count.
    const char* alone[] = {"short text"};
    const char* together[] = {"a much longer text that forces the short one to be padded a lot", "short text"};
    Result a, b;
    ASSERT_EQ(vorel_sparse_text_embedding_embed(handle.h, alone, 1, 0, nullptr, &a.r), VOREL_OK);
    // Batch size 2 puts both texts in one run, so "short text" is padded to the longer text's
    // length; its indices must still match exactly and its values within 1e-5.
    ASSERT_EQ(vorel_sparse_text_embedding_embed(handle.h, together, 2, 2, nullptr, &b.r), VOREL_OK);
    EXPECT_EQ(a.indices(0), b.indices(1));
    EXPECT_LT(texttest::max_abs_diff(a.values(0), b.values(1)), 1e-5f);
}

TEST_F(SparseHandle, PruneArgumentOverridesCreationSettingsForOneCall) {
    vorel_sparse_options_t o = quiet_options();
    // top_k 5 at creation keeps the five largest weights; the by_handle check shows they come out
    // in descending order of value, not in index order.
    o.top_k = 5;
    Handle pruned;
    ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(splade_dir().c_str(), &o, pruned.out()), VOREL_OK);
    const char* text[] = {"the cat sat on the mat"};

    Result full, by_handle, by_call, after;
    ASSERT_EQ(vorel_sparse_text_embedding_embed(handle.h, text, 1, 0, nullptr, &full.r), VOREL_OK);
    ASSERT_EQ(vorel_sparse_text_embedding_embed(pruned.h, text, 1, 0, nullptr, &by_handle.r), VOREL_OK);
    ASSERT_GT(full.r.vectors[0].nnz, 5);
    ASSERT_EQ(by_handle.r.vectors[0].nnz, 5);
    // The five largest of the full vector, descending.
    std::vector<float> top = full.values(0);
    std::sort(top.begin(), top.end(), std::greater<float>());
    top.resize(5);
    EXPECT_EQ(by_handle.values(0), top);

    vorel_sparse_options_t call = vorel_sparse_options_default();
    call.top_k = 0;
    call.min_weight = top[2];  // keeps exactly the three largest, index order
    call.model = 99;           // not consulted
    // The call's options replace only the handle's pruning: top_k 0 turns off the top-five limit,
    // and min_weight top[2] keeps values at or above the third largest, so exactly three remain,
    // in index order.
    ASSERT_EQ(vorel_sparse_text_embedding_embed(pruned.h, text, 1, 0, &call, &by_call.r), VOREL_OK);
    EXPECT_EQ(by_call.r.vectors[0].nnz, 3);
    const std::vector<int32_t> kept = by_call.indices(0);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));

    ASSERT_EQ(vorel_sparse_text_embedding_embed(pruned.h, text, 1, 0, nullptr, &after.r), VOREL_OK);
    EXPECT_EQ(after.r.vectors[0].nnz, 5);  // the override lasted one call
}

// The outputs of the negative model never exceed zero, so no weight is kept; each empty vector,
// the empty text's included, has null index and value arrays.
TEST(SparseNegative, AllLogitsAtOrBelowZeroGiveEmptyVectors) {
    vorel_sparse_options_t o = quiet_options();
    Handle h;
    ASSERT_EQ(
        vorel_sparse_text_embedding_create_from_path(splade_dir("tiny-splade-negative").c_str(), &o, h.out()),
        VOREL_OK);
    const char* texts[] = {"nothing scores here", ""};
    Result res;
    ASSERT_EQ(vorel_sparse_text_embedding_embed(h.h, texts, 2, 0, nullptr, &res.r), VOREL_OK);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(res.r.vectors[i].nnz, 0);
        EXPECT_EQ(res.r.vectors[i].indices, nullptr);
        EXPECT_EQ(res.r.vectors[i].values, nullptr);
    }
}

// A fresh handle reports all zeros; each successful call adds its texts and its batch count.
TEST_F(SparseHandle, StatisticsCountTextsBatchesAndCalls) {
    vorel_sparse_text_embedding_stats_t s;
    vorel_sparse_text_embedding_stats(handle.h, &s);
    EXPECT_EQ(s.total_texts, 0u);
    EXPECT_EQ(s.total_batches, 0u);
    EXPECT_EQ(s.avg_latency_ms, 0.0);

    const char* texts[] = {"one", "two", "three", "four", "five"};
    Result a, b;
    // Five texts with batch size 2 run as batches of 2, 2 and 1, which gives 3 batches.
    ASSERT_EQ(vorel_sparse_text_embedding_embed(handle.h, texts, 5, 2, nullptr, &a.r), VOREL_OK);
    vorel_sparse_text_embedding_stats(handle.h, &s);
    EXPECT_EQ(s.total_texts, 5u);
    EXPECT_EQ(s.total_batches, 3u);
    EXPECT_GT(s.avg_latency_ms, 0.0);
    ASSERT_EQ(vorel_sparse_text_embedding_embed(handle.h, texts, 5, 0, nullptr, &b.r), VOREL_OK);  // one batch of 256

    vorel_sparse_text_embedding_stats_v2_t v2;
    // v2 is filled with 0xff bytes first, so the checked fields, including the zero cache
    // counters, must have been written by the call.
    std::memset(&v2, 0xff, sizeof v2);
    vorel_sparse_text_embedding_stats_v2(handle.h, &v2);
    EXPECT_EQ(v2.total_texts, 10u);
    EXPECT_EQ(v2.total_batches, 4u);
    EXPECT_EQ(v2.cache_hits, 0u);
    EXPECT_EQ(v2.cache_misses, 0u);
    EXPECT_EQ(v2.cache_capacity, 0);
    // The batch size does not change any text's indices.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.indices(i), b.indices(i));

    // A failed call does not count.
    const char* with_null[] = {"one", nullptr};
    Result failed;
    // A null entry fails the whole call with the ONNX runtime status, and the totals stay at 10
    // texts.
    EXPECT_EQ(vorel_sparse_text_embedding_embed(handle.h, with_null, 2, 0, nullptr, &failed.r),
              VOREL_ERR_ONNX_RUNTIME);
    vorel_sparse_text_embedding_stats(handle.h, &s);
    EXPECT_EQ(s.total_texts, 10u);

    // A null handle gives zeroed statistics, and a null output pointer is ignored.
    vorel_sparse_text_embedding_stats(nullptr, &s);
    EXPECT_EQ(s.total_texts, 0u);
    vorel_sparse_text_embedding_stats_v2(nullptr, &v2);
    EXPECT_EQ(v2.total_batches, 0u);
    vorel_sparse_text_embedding_stats(handle.h, nullptr);  // no crash
}

TEST_F(SparseHandle, ArgumentChecksLeaveTheErrorTextAndOutputAlone) {
    // Sets the last-error text first, so the checks below can show that argument failures do not
    // overwrite it.
    vorel::detail::set_last_error("earlier failure");
    const char* texts[] = {"x"};
    // The output is prefilled with a marker pointer and count 77; the count is still 77 after
    // every rejected call, so the argument checks return before writing to out.
    vorel_sparse_embeddings_t out{reinterpret_cast<vorel_sparse_vector_t*>(0x1), 77};
    EXPECT_EQ(vorel_sparse_text_embedding_embed(nullptr, texts, 1, 0, nullptr, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_text_embedding_embed(handle.h, nullptr, 1, 0, nullptr, &out), VOREL_ERR_INVALID_ARGUMENT);
    // A count of 0 or a negative count is invalid, as is a null handle, a null text array or a
    // null output.
    EXPECT_EQ(vorel_sparse_text_embedding_embed(handle.h, texts, 0, 0, nullptr, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_text_embedding_embed(handle.h, texts, -1, 0, nullptr, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_sparse_text_embedding_embed(handle.h, texts, 1, 0, nullptr, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorel_last_error(), "earlier failure");
    EXPECT_EQ(out.count, 77);

    // The accessors return null or 0 for a null handle, and freeing null does nothing.
    EXPECT_EQ(vorel_sparse_text_embedding_desc(nullptr), nullptr);
    EXPECT_EQ(vorel_sparse_text_embedding_model_name(nullptr), nullptr);
    EXPECT_EQ(vorel_sparse_text_embedding_max_length(nullptr), 0);
    vorel_sparse_text_embedding_free(nullptr);
}

TEST_F(SparseHandle, NullTextEntryFailsTheCallAndReleasesTheResult) {
    const char* texts[] = {"one", "two", "three", nullptr, "five"};
    Result res;
    // Batch size 2: the first batch is already filled when the null entry is met.
    EXPECT_EQ(vorel_sparse_text_embedding_embed(handle.h, texts, 5, 2, nullptr, &res.r), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_THAT(vorel_last_error(), HasSubstr("texts[3]"));
    // The vectors already made for the first batch are released, leaving a null array and a count
    // of 0.
    EXPECT_EQ(res.r.vectors, nullptr);
    EXPECT_EQ(res.r.count, 0);
}

TEST(SparseOutputShape, ModelWithoutTokenLogitsIsRefused) {
    // First output [batch, hidden]: not [batch, seq, vocabulary]. The declared
    // shape is compared at creation.
    hubtest::TempDir tmp;
    const std::string dir = texttest::copy_model("tiny-bert-three-outputs", tmp.path(), "m");
    vorel_sparse_options_t o = quiet_options();
    Handle h;
    // Creation fails with the ONNX runtime status, leaves the handle null, and the message names
    // the layout it expected.
    EXPECT_EQ(vorel_sparse_text_embedding_create_from_path(dir.c_str(), &o, h.out()), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(h.h, nullptr);
    EXPECT_THAT(vorel_last_error(), HasSubstr("is not logits [batch, sequence, vocabulary]"));
}

}  // namespace

namespace {

TEST_F(SparseHandle, BatchesAboveTheWorkingMemoryRunInPartsWithTheSameVectors) {
    // 256 texts of 512 tokens would need 16 GB of logits in one run: the
    // budget holds only a few such rows.
    auto& h = *handle.h;
    // The rows that fit the budget for a 512-token text must be fewer than 4, so a full default
    // batch of such texts has to run in parts.
    EXPECT_LT(h.rows_within_budget(h.run_bytes_per_row(512, 512 * vorel::detail::logits_per_token(h))), 4u);
    const char* texts[] = {"one short text", "a second and somewhat longer text", "three", "four four", "five"};
    Result whole, parts;
    ASSERT_EQ(vorel_sparse_text_embedding_embed(handle.h, texts, 5, 0, nullptr, &whole.r), VOREL_OK);
    // With a one-byte budget even a single row is too large, yet each run still takes one text, so
    // the five texts run one at a time.
    h.working_memory = 1;  // below one text: still one per run
    ASSERT_EQ(vorel_sparse_text_embedding_embed(handle.h, texts, 5, 0, nullptr, &parts.r), VOREL_OK);
    // Running in memory-sized parts must give the same indices as the single run, and values
    // within 1e-5.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(whole.indices(i), parts.indices(i));
        EXPECT_LT(texttest::max_abs_diff(whole.values(i), parts.values(i)), 1e-5f);
    }
    vorel_sparse_text_embedding_stats_t s;
    vorel_sparse_text_embedding_stats(handle.h, &s);
    // Each of the two calls with batch size 0 counts as one batch, so the memory-driven parts of
    // the second call are not counted as batches.
    EXPECT_EQ(s.total_batches, 2u);  // batches as the caller asked for them
}

}  // namespace
