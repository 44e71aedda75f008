// Inputs and models that crashed a handle, hung its creation or gave wrong
// vectors with status OK: texts without tokens, GGUF paths that are not
// files, models whose outputs do not fit the handle kind, non-finite and
// huge outputs, batch sizes near INT_MAX and a NaN pruning weight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/hub_server.h"
#include "support/model_fixtures.h"
#include "vorel.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorel::test::fixture_path;

// A model directory copied from a fixture, with some files replaced.
std::string model_copy(const std::string& fixture, const std::string& dir,
                       const std::vector<std::pair<std::string, std::string>>& replaced = {}) {
    // The fixture's files are copied into a subdirectory named after the fixture. Only the top
    // level is copied, because directory_iterator does not recurse. overwrite_existing lets a
    // second call with the same dir succeed instead of throwing, as happens when
    // TextsWithoutTokens copies tiny-bert once for each pooling mode.
    const fs::path target = fs::path(dir) / fixture;
    fs::create_directories(target);
    for (const auto& entry : fs::directory_iterator(fixture_path("models/" + fixture))) {
        fs::copy_file(entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    // Replacements are written after the copy, so they win over the fixture's file of the same
    // name, and a name the fixture lacks is created. The ofstream is a temporary, so it is flushed
    // and closed at the end of this statement, before the path is returned and a handle reads the
    // directory.
    for (const auto& [file, content] : replaced) std::ofstream(target / file, std::ios::trunc) << content;
    return target.string();
}

// A GPT-2 style tokenizer.json: byte-level BPE and a post-processor that adds
// no special token, so the empty text encodes to no token at all.
const char* kByteLevelTokenizer = R"({"version":"1.0","added_tokens":[],"normalizer":null,
  "pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true},
  "post_processor":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true},
  "model":{"type":"BPE","unk_token":null,"vocab":{"h":10,"e":11,"l":12,"o":13,"\u0120":14,"he":15,"ll":16},
           "merges":["h e","l l"]}})";

// These wrappers free their handle or result when they leave scope, which also covers an ASSERT
// that returns from the test early. The pointer starts null, so a failed create leaves nothing of
// its own to free.
struct TextHandle {
    vorel_text_embedding* h = nullptr;
    ~TextHandle() { vorel_text_embedding_free(h); }
};
struct SparseHandle {
    vorel_sparse_text_embedding* h = nullptr;
    ~SparseHandle() { vorel_sparse_text_embedding_free(h); }
};
struct RerankHandle {
    vorel_reranker* h = nullptr;
    ~RerankHandle() { vorel_reranker_free(h); }
};
struct Dense {
    vorel_embeddings_t e{};
    ~Dense() { vorel_embeddings_free(&e); }
    // Rows are laid out one after another in a flat buffer of count x dim floats, so row i is the
    // dim floats starting at i * dim. The caller must keep i below e.count.
    std::vector<float> row(int i) const { return {e.data + i * e.dim, e.data + (i + 1) * e.dim}; }
};
struct Sparse {
    vorel_sparse_embeddings_t r{};
    ~Sparse() { vorel_sparse_embeddings_free(&r); }
};
struct Ranked {
    vorel_rerank_results_t r{};
    ~Ranked() { vorel_rerank_results_free(&r); }
};

// The Euclidean length is summed in double, so float rounding over many components does not move
// the result at the 1e-6 tolerance. The tests use it to tell a unit vector (1) from the zero
// vector (0).
double length(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s);
}

// Each test gets its own tmp member, so model copies and FIFOs from one test never share a
// directory with another's.
class HandleReliability : public ::testing::Test {
protected:
    hubtest::TempDir tmp;
};

// Batches where every text, or some, encode to no token: the batch's rows
// were zero long and the shared flattening copied from them (segfault). A
// text without tokens runs as one padding position with mask 0 and gets the
// zero vector (dense), no terms (sparse) or the model's score (reranker).
TEST_F(HandleReliability, TextsWithoutTokens) {
    // The batches put empty texts alone, in pairs, after a real text and on both sides of one, so
    // a zero-length row is met first, last and in the middle of the flattening.
    const std::vector<std::vector<const char*>> batches = {{""}, {"", ""}, {"hello", ""}, {"", "hello", ""}};
    // Both pooling settings are run, because each reads the padded position of an empty text in
    // its own way.
    for (const int mean_pooling : {1, 0}) {
        vorel_text_options_t options = vorel_text_options_default();
        options.mean_pooling = mean_pooling;
        TextHandle text;
        const std::string dir = model_copy("tiny-bert", tmp.path(), {{"tokenizer.json", kByteLevelTokenizer}});
        ASSERT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &options, &text.h), VOREL_OK) << vorel_last_error();
        for (const auto& batch : batches) {
            SCOPED_TRACE("text, mean pooling " + std::to_string(mean_pooling) + ", " + std::to_string(batch.size()) + " texts");
            std::vector<const char*> texts = batch;
            Dense out;
            ASSERT_EQ(vorel_text_embedding_embed(text.h, texts.data(), static_cast<int>(texts.size()), 0, &out.e), VOREL_OK)
                << vorel_last_error();
            for (size_t i = 0; i < texts.size(); ++i) {
                // Non-empty texts come out normalised to length 1. An empty text must come out as
                // exactly the zero vector, not as a normalised padding vector.
                EXPECT_NEAR(length(out.row(static_cast<int>(i))), texts[i][0] == '\0' ? 0.0 : 1.0, 1e-5) << i;
            }
            // The same texts as token ids: an empty row is a text without tokens.
            std::vector<std::vector<int32_t>> rows(texts.size(), std::vector<int32_t>(64));
            std::vector<const int32_t*> ids;
            std::vector<size_t> lengths(texts.size());
            for (size_t i = 0; i < texts.size(); ++i) {
                // Each row has room for 64 ids, and the real count goes to lengths[i]. An empty
                // text should report length 0, which gives embed_tokens an empty row.
                ASSERT_EQ(vorel_text_embedding_tokenize(text.h, texts[i], 1, rows[i].data(), 64, &lengths[i]), VOREL_OK);
                ids.push_back(rows[i].data());
            }
            Dense from_ids;
            ASSERT_EQ(vorel_text_embedding_embed_tokens(text.h, ids.data(), lengths.data(), static_cast<int>(texts.size()),
                                                        nullptr, &from_ids.e),
                      VOREL_OK)
                << vorel_last_error();
            // Ids that come from the handle's own tokenizer must reproduce the text path's vectors
            // to 1e-6, empty rows included, so both entry points share the same treatment of a
            // text without tokens.
            for (size_t i = 0; i < texts.size(); ++i) {
                const std::vector<float> expected = out.row(static_cast<int>(i)), got = from_ids.row(static_cast<int>(i));
                for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], expected[k], 1e-6) << i;
            }
        }
    }

    vorel_sparse_options_t sparse_options = vorel_sparse_options_default();
    SparseHandle sparse;
    const std::string splade = model_copy("tiny-splade", tmp.path(), {{"tokenizer.json", kByteLevelTokenizer}});
    ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(splade.c_str(), &sparse_options, &sparse.h), VOREL_OK)
        << vorel_last_error();
    for (const auto& batch : batches) {
        SCOPED_TRACE("sparse, " + std::to_string(batch.size()) + " texts");
        std::vector<const char*> texts = batch;
        Sparse out;
        ASSERT_EQ(vorel_sparse_text_embedding_embed(sparse.h, texts.data(), static_cast<int>(texts.size()), 0, nullptr,
                                                    &out.r),
                  VOREL_OK)
            << vorel_last_error();
        // Only the empty texts are checked: they must have no terms at all, while "hello" may have
        // any.
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i][0] == '\0') {
                EXPECT_EQ(out.r.vectors[i].nnz, 0) << i;
            }
        }
    }

    vorel_reranker_options_t rerank_options = vorel_reranker_options_default();
    RerankHandle reranker;
    const std::string cross = model_copy("tiny-cross-encoder", tmp.path(), {{"tokenizer.json", kByteLevelTokenizer}});
    ASSERT_EQ(vorel_reranker_create_from_path(cross.c_str(), &rerank_options, &reranker.h), VOREL_OK) << vorel_last_error();
    for (const auto& batch : batches) {
        SCOPED_TRACE("reranker, " + std::to_string(batch.size()) + " documents");
        std::vector<const char*> docs = batch;
        Ranked out;
        // The query is empty as well, so every pair here may consist of special tokens alone or
        // nothing. Only finite scores are required, not any particular value or order.
        ASSERT_EQ(vorel_reranker_rerank(reranker.h, "", docs.data(), static_cast<int>(docs.size()), 0, &out.r), VOREL_OK)
            << vorel_last_error();
        for (int k = 0; k < out.r.count; ++k) EXPECT_TRUE(std::isfinite(out.r.results[k].score));
    }
}

// llama.cpp opens any path: a FIFO blocked creation forever.
TEST_F(HandleReliability, GgufPathsThatAreNotRegularFiles) {
    // No writer is ever opened on the FIFO, so any attempt to open it for reading would never
    // return. The handle must refuse it by its file type first.
    const std::string fifo = tmp.path() + "/fifo.gguf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = tmp.path() + "/directory.gguf";
    fs::create_directories(directory);
    for (const std::string& path : {fifo, directory}) {
        SCOPED_TRACE(path);
        vorel_text_options_t text_options = vorel_text_options_default();
        TextHandle text;
        EXPECT_EQ(vorel_text_embedding_create_from_gguf_path(path.c_str(), &text_options, &text.h), VOREL_ERR_LLAMA);
        // The message is matched exactly, path included, so the FIFO and the directory both fail
        // on the same regular-file check.
        EXPECT_EQ(std::string(vorel_last_error()), "Failed to load GGUF model: " + path + " (not a regular file)");
        vorel_reranker_options_t rerank_options = vorel_reranker_options_default();
        RerankHandle reranker;
        // The reranker's status is not fixed here, only that it fails and leaves the handle null.
        EXPECT_NE(vorel_reranker_create_from_path(path.c_str(), &rerank_options, &reranker.h), VOREL_OK);
        EXPECT_EQ(reranker.h, nullptr);
    }
}

// Models whose declared outputs do not fit the handle kind or width were
// accepted: a text encoder scored documents, a wrong hidden_size zero-filled
// hundreds of megabytes on every call before failing.
TEST_F(HandleReliability, ModelsThatDoNotFitTheirKind) {
    const struct {
        const char* name;
        std::function<vorel_status_t()> create;
        const char* message;
        // Every case expects VOREL_ERR_ONNX_RUNTIME unless it names another status, as only the
        // width-limit case does.
        vorel_status_t status = VOREL_ERR_ONNX_RUNTIME;
    } cases[] = {
        {"text encoder as reranker",
         [&] {
             vorel_reranker_options_t o = vorel_reranker_options_default();
             RerankHandle h;
             // The handle lives in a wrapper inside the lambda, so if a create wrongly succeeds,
             // the handle is freed before the status is compared.
             return vorel_reranker_create_from_path(fixture_path("models/tiny-bert").c_str(), &o, &h.h);
         },
         "is not reranker scores [batch] or [batch, labels]"},
        {"text encoder as sparse model",
         [&] {
             vorel_sparse_options_t o = vorel_sparse_options_default();
             SparseHandle h;
             return vorel_sparse_text_embedding_create_from_path(fixture_path("models/tiny-bert").c_str(), &o, &h.h);
         },
         "is not logits [batch, sequence, vocabulary]"},
        {"hidden_size 64 on a 4-wide model",
         [&] {
             vorel_text_options_t o = vorel_text_options_default();
             TextHandle h;
             // Separate subdirectories "/wide" and "/widest" keep the two edited config.json
             // copies from overwriting each other.
             const std::string dir = model_copy("table-text", tmp.path() + "/wide",
                                                {{"config.json", R"({"hidden_size": 64})"}});
             return vorel_text_embedding_create_from_path(dir.c_str(), &o, &h.h);
         },
         "is 4 wide, not the embedding dimension 64"},
        // Widths no model has are refused before the model is even loaded.
        {"hidden_size 2^31-1 on a 32-wide model",
         [&] {
             vorel_text_options_t o = vorel_text_options_default();
             TextHandle h;
             const std::string dir = model_copy("tiny-bert", tmp.path() + "/widest",
                                                {{"config.json", R"({"hidden_size": 2147483647})"}});
             return vorel_text_embedding_create_from_path(dir.c_str(), &o, &h.h);
         },
         "Model dimension 2147483647 (config.json hidden_size or options.dim) is above the widest supported, 65536",
         VOREL_ERR_INVALID_ARGUMENT},
        {"image dimension the model does not give",
         [&] {
             vorel_image_options_t o = vorel_image_options_default();
             // The requested dimension is 20, but the fixture gives 16 values per image, so
             // creation must fail on the mismatch rather than pad or cut the vectors.
             o.dim = 20;
             vorel_image_embedding* h = nullptr;
             const std::string dir = tmp.path() + "/vision";
             fs::create_directories(dir);
             fs::copy_file(fixture_path("models/tiny-vision/model.onnx"), dir + "/model.onnx");
             const vorel_status_t status = vorel_image_embedding_create_from_path(dir.c_str(), &o, &h);
             // There is no wrapper for image handles, so the handle is freed here, before the
             // status leaves the lambda.
             vorel_image_embedding_free(h);
             return status;
         },
         "gives 16 values per image, not the dimension 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.create(), c.status);
        // A substring is matched because the full message carries more text ahead of the fragment.
        EXPECT_THAT(vorel_last_error(), HasSubstr(c.message));
    }
}

// Scores laid out [1, pairs]: the first dimension is checked at every run;
// before, the scores changed with the batch size and their order flipped.
TEST_F(HandleReliability, RerankerOutputWhoseFirstDimensionIsNotThePairs) {
    vorel_reranker_options_t options = vorel_reranker_options_default();
    RerankHandle reranker;
    ASSERT_EQ(vorel_reranker_create_from_path(fixture_path("models/table-reranker-transposed").c_str(), &options,
                                              &reranker.h),
              VOREL_OK)
        << vorel_last_error();
    const char* docs[] = {"one", "two", "big"};
    Ranked out;
    // With batch size 0, all three pairs run together and the model answers [1, 3]. The first
    // dimension is 1, not the 3 pairs, so the call is refused.
    EXPECT_EQ(vorel_reranker_rerank(reranker.h, "one", docs, 3, 0, &out.r), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_STREQ(vorel_last_error(),
                 "Unexpected reranker output shape [1, 3] for 3 pairs; expected [pairs] or [pairs, labels]");
    Ranked single;
    // With batch size 1, each run holds one pair and gets [1, 1]. Here the first dimension equals
    // the pair count, so the same model is accepted.
    EXPECT_EQ(vorel_reranker_rerank(reranker.h, "one", docs, 3, 1, &single.r), VOREL_OK) << vorel_last_error();
}

// The table models pick each token's output row: "nan" and "inf" rows are
// not finite, "big" is near 1e30 and "huge" near the float maximum. Before,
// the first two gave NaN vectors, NaN or infinite weights and scores with
// status OK, and the last two normalised to all zeros.
TEST_F(HandleReliability, NonFiniteAndHugeOutputs) {
    vorel_text_options_t text_options = vorel_text_options_default();
    TextHandle text;
    ASSERT_EQ(vorel_text_embedding_create_from_path(fixture_path("models/table-text").c_str(), &text_options, &text.h),
              VOREL_OK)
        << vorel_last_error();
    vorel_sparse_options_t sparse_options = vorel_sparse_options_default();
    SparseHandle sparse;
    ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(fixture_path("models/table-sparse").c_str(), &sparse_options,
                                                           &sparse.h),
              VOREL_OK)
        << vorel_last_error();
    vorel_reranker_options_t rerank_options = vorel_reranker_options_default();
    RerankHandle reranker;
    ASSERT_EQ(vorel_reranker_create_from_path(fixture_path("models/table-reranker").c_str(), &rerank_options,
                                              &reranker.h),
              VOREL_OK)
        << vorel_last_error();

    const struct {
        const char* text;
        bool finite;
    } cases[] = {{"one two", true}, {"one nan", false}, {"inf two", false}, {"big", true}, {"huge one", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The well-behaved "two" comes first, so a bad row in second place must fail the whole
        // call, not just its own row.
        const char* texts[] = {"two", c.text};
        const vorel_status_t expected = c.finite ? VOREL_OK : VOREL_ERR_ONNX_RUNTIME;
        Dense dense;
        EXPECT_EQ(vorel_text_embedding_embed(text.h, texts, 2, 0, &dense.e), expected);
        if (c.finite) {
            EXPECT_NEAR(length(dense.row(1)), 1.0, 1e-6);
        } else {
            EXPECT_STREQ(vorel_last_error(), "Model output contains NaN or infinite values");
            // On failure, no partial result is handed out: the output's data stays null.
            EXPECT_EQ(dense.e.data, nullptr);
        }
        Sparse weights;
        EXPECT_EQ(vorel_sparse_text_embedding_embed(sparse.h, texts, 2, 0, nullptr, &weights.r), expected);
        if (!c.finite) {
            EXPECT_STREQ(vorel_last_error(), "Model output contains NaN or infinite values");
        }
        Ranked scores;
        EXPECT_EQ(vorel_reranker_rerank(reranker.h, "one", texts, 2, 0, &scores.r), expected);
        if (!c.finite) {
            EXPECT_STREQ(vorel_last_error(), "Reranker output contains NaN or infinite values");
        }
    }

    // "big": the mean of [CLS], the 1e30 row and [SEP] points along (1, 2, 3, 4).
    const char* big[] = {"big"};
    Dense dense;
    ASSERT_EQ(vorel_text_embedding_embed(text.h, big, 1, 0, &dense.e), VOREL_OK);
    // The direction (1, 2, 3, 4) has length sqrt(1 + 4 + 9 + 16) = sqrt(30), so component i of the
    // unit vector is (i + 1) / sqrt(30), about 0.183 for i = 0. The 1e30 magnitude must not
    // overflow to zeros on the way there.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(dense.e.data[i], (i + 1) / std::sqrt(30.0), 1e-6) << i;
}

// Batch sizes near INT_MAX overflowed the batch count (2^64-1 batches).
TEST_F(HandleReliability, BatchSizesNearIntMax) {
    const char* texts[] = {"one", "two", "big"};
    // Both sizes are far above three texts, so adding the batch size to a start index overflows
    // int unless the batching guards against it.
    for (const int batch_size : {INT_MAX, INT_MAX - 1}) {
        SCOPED_TRACE(batch_size);
        vorel_text_options_t options = vorel_text_options_default();
        TextHandle text;
        ASSERT_EQ(vorel_text_embedding_create_from_path(fixture_path("models/table-text").c_str(), &options, &text.h),
                  VOREL_OK);
        Dense out;
        // Both the plain call and the stream must take all three texts in one batch.
        ASSERT_EQ(vorel_text_embedding_embed(text.h, texts, 3, batch_size, &out.e), VOREL_OK) << vorel_last_error();
        auto ignore = [](const float*, int, void*) {};
        ASSERT_EQ(vorel_text_embedding_embed_stream(text.h, texts, 3, batch_size, ignore, nullptr), VOREL_OK);
        vorel_text_embedding_stats_t stats;
        vorel_text_embedding_stats(text.h, &stats);
        // Two calls of three texts make 6 texts. Each call is a single batch, so there are 2
        // batches, not one per text and not an overflowed count.
        EXPECT_EQ(stats.total_texts, 6u);
        EXPECT_EQ(stats.total_batches, 2u);

        vorel_sparse_options_t sparse_options = vorel_sparse_options_default();
        SparseHandle sparse;
        ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(fixture_path("models/table-sparse").c_str(),
                                                               &sparse_options, &sparse.h),
                  VOREL_OK);
        Sparse weights;
        ASSERT_EQ(vorel_sparse_text_embedding_embed(sparse.h, texts, 3, batch_size, nullptr, &weights.r), VOREL_OK);
        vorel_sparse_text_embedding_stats_t sparse_stats;
        vorel_sparse_text_embedding_stats(sparse.h, &sparse_stats);
        // The sparse and reranker handles are fresh and served one call each, so their count must
        // be exactly 1.
        EXPECT_EQ(sparse_stats.total_batches, 1u);

        vorel_reranker_options_t rerank_options = vorel_reranker_options_default();
        RerankHandle reranker;
        ASSERT_EQ(vorel_reranker_create_from_path(fixture_path("models/table-reranker").c_str(), &rerank_options,
                                                  &reranker.h),
                  VOREL_OK);
        Ranked scores;
        ASSERT_EQ(vorel_reranker_rerank(reranker.h, "one", texts, 3, batch_size, &scores.r), VOREL_OK);
        vorel_reranker_stats_t rerank_stats;
        vorel_reranker_stats(reranker.h, &rerank_stats);
        EXPECT_EQ(rerank_stats.total_batches, 1u);
    }
}

// A NaN min_weight compared false with every weight: accepted, pruning nothing.
TEST_F(HandleReliability, SparseMinWeightNaNIsRefused) {
    vorel_sparse_options_t nan_options = vorel_sparse_options_default();
    // A NaN weight must be refused at every entry point: create from a path, plain create, and
    // per-call options on an otherwise valid handle.
    nan_options.min_weight = NAN;
    const std::string dir = fixture_path("models/table-sparse");
    SparseHandle refused;
    EXPECT_EQ(vorel_sparse_text_embedding_create_from_path(dir.c_str(), &nan_options, &refused.h),
              VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorel_last_error(), "Invalid sparse options: min_weight is NaN");
    EXPECT_EQ(refused.h, nullptr);
    // refused.h is still null from the failed create above, so this create starts from the same
    // empty handle.
    EXPECT_EQ(vorel_sparse_text_embedding_create(&nan_options, &refused.h), VOREL_ERR_INVALID_ARGUMENT);

    vorel_sparse_options_t options = vorel_sparse_options_default();
    SparseHandle sparse;
    ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(dir.c_str(), &options, &sparse.h), VOREL_OK);
    const char* texts[] = {"one"};
    Sparse out;
    // Per-call options are checked before anything runs, so the bad weight is refused even though
    // the handle was created with valid defaults, and no vectors are allocated.
    EXPECT_EQ(vorel_sparse_text_embedding_embed(sparse.h, texts, 1, 0, &nan_options, &out.r), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorel_last_error(), "Invalid sparse options: min_weight is NaN");
    EXPECT_EQ(out.r.vectors, nullptr);
}

}  // namespace
