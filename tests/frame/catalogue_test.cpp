/*
 * Tests the model catalogue C API for the four model kinds (text, sparse, image, reranker) through
 * one table row of function pointers per kind, each with the exact row count it must report. The
 * first test walks every kind. The list call gives a row array and a count, and the info call for
 * each index must return a byte-identical row. The code lookup must land on that row or an earlier
 * one with the same code, and bad indexes and null arguments must be rejected without writing the
 * output. The other tests pin chosen rows, check that code lookup matches whole codes
 * case-sensitively, and check the null-terminated extra-file lists that
 * vorel__get_additional_files returns for a model number and kind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "vorel.h"

namespace {

using ListFn = vorel_status_t (*)(const vorel_model_info_t**, int*);
using InfoFn = vorel_status_t (*)(int32_t, vorel_model_info_t*);
using FindFn = int (*)(const char*);

// One catalogue kind bundled so the same checks run over all four; count must equal what list
// reports, so adding or removing a catalogue row means changing it here.
struct Kind {
    const char* name;
    ListFn list;
    InfoFn info;
    FindFn find;
    int count;
};

const Kind kKinds[] = {
    {"text", vorel_list_text_models, vorel_get_text_model_info, vorel_find_text_model_by_code, 44},
    {"sparse", vorel_list_sparse_models, vorel_get_sparse_model_info, vorel_find_sparse_model_by_code, 2},
    {"image", vorel_list_image_models, vorel_get_image_model_info, vorel_find_image_model_by_code, 6},
    {"reranker", vorel_list_reranker_models, vorel_get_reranker_model_info, vorel_find_reranker_model_by_code, 5},
};

// Compares raw bytes, so the pointer fields must hold the very same addresses as the listed row,
// not merely equal text stored elsewhere, and any padding bytes take part as well.
bool same_row(const vorel_model_info_t& a, const vorel_model_info_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Catalogue, ListInfoAndBoundsForEveryKind) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const vorel_model_info_t* rows = nullptr;
        // Starting at -1 matches no expected count, so a list call that returns OK without writing
        // the count fails the next assertion.
        int count = -1;
        ASSERT_EQ(kind.list(&rows, &count), VOREL_OK);
        ASSERT_EQ(count, kind.count);
        // Each out-pointer is checked for null on its own, so both must be validated before
        // anything is written.
        EXPECT_EQ(kind.list(nullptr, &count), VOREL_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(kind.list(&rows, nullptr), VOREL_ERR_INVALID_ARGUMENT);

        for (int i = 0; i < count; ++i) {
            vorel_model_info_t info{};
            ASSERT_EQ(kind.info(i, &info), VOREL_OK);
            EXPECT_TRUE(same_row(info, rows[i]));
            EXPECT_NE(info.model_name, nullptr);
            EXPECT_NE(info.description, nullptr);
            EXPECT_GT(std::strlen(info.description), 0u);
            // Every row can be found by its code, possibly as an earlier row that shares it.
            const int found = kind.find(info.model_code);
            // A listed code must never miss. The result may be below i because lookup returns the
            // first row with that code, as with a quantized row that shares its code with the
            // plain one.
            ASSERT_GE(found, 0);
            EXPECT_LE(found, i);
            EXPECT_STREQ(rows[found].model_code, info.model_code);
        }

        // The 12345 sentinel in dim shows whether a failing info call wrote into its output; it
        // must stay unchanged after all four bad indexes.
        vorel_model_info_t untouched{};
        untouched.dim = 12345;
        // count is one past the last valid index, and INT32_MIN is the most negative value of the
        // int32_t index, so both ends of the range are exercised.
        for (int bad : {count, count + 1, -1, INT32_MIN}) {
            EXPECT_EQ(kind.info(bad, &untouched), VOREL_ERR_INVALID_ARGUMENT) << bad;
        }
        EXPECT_EQ(untouched.dim, 12345);
        EXPECT_EQ(kind.info(0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
        // Both a null code and an empty code are misses, reported as -1 rather than as an error
        // status.
        EXPECT_EQ(kind.find(nullptr), -1);
        EXPECT_EQ(kind.find(""), -1);
    }
}

// Pins exact values of rows that other code depends on. For the default English model the name and
// the code differ, so code lookups must use model_code. Image rows report max_length 0, and
// reranker and sparse rows report dim 0.
TEST(Catalogue, RowsThatOtherPartsRelyOn) {
    vorel_model_info_t info{};
    ASSERT_EQ(vorel_get_text_model_info(VOREL_TEXT_BGE_SMALL_EN_V1_5, &info), VOREL_OK);
    EXPECT_STREQ(info.model_name, "BAAI/bge-small-en-v1.5");
    EXPECT_STREQ(info.model_code, "Pellor/bge-small-en-v1.5");
    EXPECT_STREQ(info.model_file, "onnx/model.onnx");
    EXPECT_STREQ(info.description, "v1.5 release of the fast and default English model");
    EXPECT_EQ(info.dim, 384);
    EXPECT_EQ(info.max_length, 512);
    EXPECT_EQ(info.pooling, VOREL_POOLING_CLS);
    EXPECT_EQ(info.quantization, VOREL_QUANT_NONE);

    ASSERT_EQ(vorel_get_text_model_info(VOREL_TEXT_EMBEDDINGGEMMA_300M, &info), VOREL_OK);
    EXPECT_STREQ(info.model_code, "onnx-community/embeddinggemma-300m-ONNX");
    EXPECT_EQ(info.max_length, 2048);

    ASSERT_EQ(vorel_get_text_model_info(VOREL_TEXT_CLIP_VIT_B_32_TEXT, &info), VOREL_OK);
    EXPECT_EQ(info.dim, 512);
    EXPECT_EQ(info.max_length, 77);
    EXPECT_EQ(info.pooling, VOREL_POOLING_MEAN);

    ASSERT_EQ(vorel_get_text_model_info(VOREL_TEXT_MXBAI_EMBED_LARGE_V1_Q, &info), VOREL_OK);
    // rfind with start position 0 is a starts-with test: the description must begin with
    // "Quantized".
    EXPECT_EQ(std::string(info.description).rfind("Quantized", 0), 0u);
    EXPECT_EQ(info.quantization, VOREL_QUANT_DYNAMIC);

    ASSERT_EQ(vorel_get_image_model_info(VOREL_IMAGE_CLIP_VIT_B_32_Q, &info), VOREL_OK);
    EXPECT_STREQ(info.model_file, "onnx/vision_model_int8.onnx");
    EXPECT_EQ(info.dim, 512);
    EXPECT_EQ(info.max_length, 0);
    EXPECT_EQ(info.quantization, VOREL_QUANT_STATIC);

    ASSERT_EQ(vorel_get_reranker_model_info(VOREL_RERANKER_JINA_RERANKER_V1_TURBO_EN_Q, &info), VOREL_OK);
    EXPECT_STREQ(info.model_name, "jinaai/jina-reranker-v1-turbo-en-quantized");
    EXPECT_EQ(info.dim, 0);
    EXPECT_EQ(info.max_length, 8192);
    EXPECT_EQ(info.quantization, VOREL_QUANT_STATIC);

    ASSERT_EQ(vorel_get_sparse_model_info(VOREL_SPARSE_BGE_M3, &info), VOREL_OK);
    EXPECT_EQ(info.max_length, 8192);
    EXPECT_EQ(info.dim, 0);
}

// Each case gives a kind's lookup, a code and the expected index, with -1 for a miss. The cases
// show that letter case counts, that model names, prefixes and codes with a trailing space miss,
// and that a code from another kind's table is not found.
TEST(Catalogue, FindComparesWholeCodesCaseSensitively) {
    const struct {
        FindFn find;
        const char* code;
        int expected;
    } cases[] = {
        {vorel_find_text_model_by_code, "Pellor/all-MiniLM-L12-v2", 2},  // the quantized row shares it
        {vorel_find_text_model_by_code, "nomic-ai/nomic-embed-text-v1.5", 12},
        {vorel_find_text_model_by_code, "Alibaba-NLP/gte-large-en-v1.5", 28},
        {vorel_find_text_model_by_code, "snowflake/snowflake-arctic-embed-xs", 34},
        {vorel_find_text_model_by_code, "snowflake/snowflake-arctic-embed-m", -1},
        {vorel_find_text_model_by_code, "Snowflake/snowflake-arctic-embed-m", 38},
        {vorel_find_text_model_by_code, "BAAI/bge-small-en-v1.5", -1},  // a model name, not a code
        {vorel_find_text_model_by_code, "Pellor/bge-small-en-v1.", -1},
        {vorel_find_text_model_by_code, "Pellor/bge-small-en-v1.5 ", -1},
        {vorel_find_reranker_model_by_code, "jinaai/jina-reranker-v1-turbo-en", 2},
        {vorel_find_reranker_model_by_code, "vintu/bge-reranker-v2-m3", 1},
        {vorel_find_sparse_model_by_code, "BAAI/bge-m3", 1},
        {vorel_find_image_model_by_code, "Pellor/clip-vit-base-patch32", 5},
        {vorel_find_image_model_by_code, "Ostrum/clip-ViT-B-32-text", -1},  // a text row
    };
    for (const auto& c : cases) EXPECT_EQ(c.find(c.code), c.expected) << c.code;
}

// The extra-file list depends on the kind as well as the number, so a text model number passed
// with the sparse kind gets no list. Numbers outside the table, such as -1, also return null
// instead of failing.
TEST(Catalogue, AdditionalFiles) {
    const struct {
        int model;
        vorel_model_kind_t kind;
        std::vector<std::string> files;
    } cases[] = {
        {VOREL_TEXT_BGE_M3, VOREL_MODEL_KIND_TEXT, {"onnx/model.onnx_data", "onnx/Constant_7_attr__value"}},
        {VOREL_TEXT_MULTILINGUAL_E5_LARGE, VOREL_MODEL_KIND_TEXT, {"model.onnx_data"}},
        {VOREL_TEXT_EMBEDDINGGEMMA_300M, VOREL_MODEL_KIND_TEXT, {"onnx/model.onnx_data"}},
        {VOREL_SPARSE_BGE_M3, VOREL_MODEL_KIND_SPARSE, {"onnx/model.onnx_data", "onnx/Constant_7_attr__value"}},
        {VOREL_RERANKER_BGE_RERANKER_V2_M3, VOREL_MODEL_KIND_RERANKER, {"model.onnx.data"}},
        {VOREL_TEXT_BGE_M3, VOREL_MODEL_KIND_SPARSE, {}},
        {VOREL_TEXT_BGE_SMALL_EN_V1_5, VOREL_MODEL_KIND_TEXT, {}},
        {1, VOREL_MODEL_KIND_IMAGE, {}},
        {-1, VOREL_MODEL_KIND_TEXT, {}},
    };
    for (const auto& c : cases) {
        const char* const* files = vorel__get_additional_files(c.model, c.kind);
        // An empty expectation means the call must return null itself, not a pointer to an empty,
        // null-terminated array.
        if (c.files.empty()) {
            EXPECT_EQ(files, nullptr) << c.model << "/" << c.kind;
            continue;
        }
        ASSERT_NE(files, nullptr) << c.model << "/" << c.kind;
        std::vector<std::string> got;
        // Copies names up to the null terminator; vector equality also checks their order.
        for (; *files != nullptr; ++files) got.emplace_back(*files);
        EXPECT_EQ(got, c.files);
    }
}

}  // namespace
