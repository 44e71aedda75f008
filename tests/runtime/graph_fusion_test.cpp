// The rewrite applied at load (residual norms, self-attention): what it fuses
// in the generated models, that handles on fused models give the results of
// the models as written, that attentions computing something else are left
// alone, and that bytes it does not understand are left alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/graph_fusion.h"
#include "support/hub_server.h"
#include "support/model_fixtures.h"
#include "vorel.h"

namespace {

using vorel::detail::fuse_encoder_graph;
using vorel::detail::GraphFusionReport;
using vorel::test::fixture_path;
using vorel::test::read_file;

// VOREL_GRAPH_REWRITE for one scope; handles read it when they load.
class RewriteSetting {
public:
    explicit RewriteSetting(bool on) { setenv("VOREL_GRAPH_REWRITE", on ? "1" : "0", 1); }
    ~RewriteSetting() { unsetenv("VOREL_GRAPH_REWRITE"); }
    RewriteSetting(const RewriteSetting&) = delete;
    RewriteSetting& operator=(const RewriteSetting&) = delete;
};

enum class Kind { Text, Sparse, Rerank };

const char* kTexts[] = {"hello world", "a much longer sentence about the stock market and music", "x",
                              "music"};
constexpr int kTextCount = 4;

// Every number a handle of this kind returns for kTexts, flattened.
std::vector<float> results(Kind kind, const std::string& dir) {
    std::vector<float> values;
    if (kind == Kind::Text) {
        vorel_text_options_t o = vorel_text_options_default();
        o.show_progress = 0;
        o.num_threads = 1;
        vorel_text_embedding* h = nullptr;
        EXPECT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &o, &h), VOREL_OK) << vorel_last_error();
        vorel_embeddings_t out{};
        EXPECT_EQ(vorel_text_embedding_embed(h, kTexts, kTextCount, 0, &out), VOREL_OK) << vorel_last_error();
        if (out.data != nullptr) values.assign(out.data, out.data + static_cast<size_t>(out.count) * out.dim);
        vorel_embeddings_free(&out);
        vorel_text_embedding_free(h);
    } else if (kind == Kind::Sparse) {
        vorel_sparse_options_t o = vorel_sparse_options_default();
        o.show_progress = 0;
        o.num_threads = 1;
        vorel_sparse_text_embedding* h = nullptr;
        EXPECT_EQ(vorel_sparse_text_embedding_create_from_path(dir.c_str(), &o, &h), VOREL_OK) << vorel_last_error();
        vorel_sparse_embeddings_t out{};
        EXPECT_EQ(vorel_sparse_text_embedding_embed(h, kTexts, kTextCount, 0, nullptr, &out), VOREL_OK);
        for (int i = 0; i < out.count; ++i) {
            for (int k = 0; k < out.vectors[i].nnz; ++k) {
                values.push_back(static_cast<float>(out.vectors[i].indices[k]));
                values.push_back(out.vectors[i].values[k]);
            }
        }
        vorel_sparse_embeddings_free(&out);
        vorel_sparse_text_embedding_free(h);
    } else {
        vorel_reranker_options_t o = vorel_reranker_options_default();
        o.show_progress = 0;
        o.num_threads = 1;
        vorel_reranker* h = nullptr;
        EXPECT_EQ(vorel_reranker_create_from_path(dir.c_str(), &o, &h), VOREL_OK) << vorel_last_error();
        vorel_rerank_results_t out{};
        EXPECT_EQ(vorel_reranker_rerank(h, "music", kTexts, kTextCount, 0, &out), VOREL_OK) << vorel_last_error();
        for (int i = 0; i < out.count; ++i) {
            values.push_back(static_cast<float>(out.results[i].index));
            values.push_back(out.results[i].score);
        }
        vorel_rerank_results_free(&out);
        vorel_reranker_free(h);
    }
    return values;
}

struct FusionCase {
    const char* model;
    Kind kind;
    size_t fused;  // residual sums and norms in the model: two per layer
    size_t attentions;
};

TEST(GraphFusion, FusedModelsGiveTheResultsOfTheModelsAsWritten) {
    const FusionCase cases[] = {
        {"tiny-bert", Kind::Text, 4, 2},
        {"tiny-bert-exporter-layout", Kind::Text, 4, 2},
        {"tiny-bert-int8", Kind::Text, 4, 2},
        {"tiny-bert-sentence-embedding", Kind::Text, 4, 2},
        {"bge-small-shaped", Kind::Text, 2, 1},
        {"tiny-splade", Kind::Sparse, 2, 1},
        {"tiny-cross-encoder", Kind::Rerank, 4, 2},
        // Attentions that compute something else than the exported pattern
        // (padding widened over queries, softmax over queries, the real
        // tokens masked): their residual norms fuse, their attention stays.
        {"attention-keys-masked-as-queries", Kind::Text, 4, 0},
        {"attention-softmax-over-queries", Kind::Text, 4, 0},
        {"attention-tokens-masked-instead-of-padding", Kind::Text, 4, 0},
    };
    for (const FusionCase& c : cases) {
        SCOPED_TRACE(c.model);
        const std::string dir = fixture_path(std::string("models/") + c.model);
        GraphFusionReport report;
        const std::string fused = fuse_encoder_graph(read_file(dir + "/model.onnx"), &report);
        EXPECT_FALSE(fused.empty());
        EXPECT_EQ(report.fused, c.fused);
        EXPECT_EQ(report.biases, c.fused);  // every sublayer ends in MatMul + bias
        EXPECT_EQ(report.attentions, c.attentions);

        std::vector<float> as_written, rewritten;
        {
            RewriteSetting off(false);
            as_written = results(c.kind, dir);
        }
        {
            RewriteSetting on(true);
            rewritten = results(c.kind, dir);
        }
        // The fused bytes themselves, loaded without rewriting from a copy of
        // the directory (same name: pooling may follow it): the runtime takes
        // them, so the handle above did not fall back to the model as written.
        std::vector<float> fused_as_is;
        {
            hubtest::TempDir tmp;
            const std::string copy = tmp.path() + "/" + c.model;
            std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
            std::ofstream(copy + "/model.onnx", std::ios::binary | std::ios::trunc) << fused;
            RewriteSetting off(false);
            fused_as_is = results(c.kind, copy);
        }
        ASSERT_FALSE(as_written.empty());
        ASSERT_EQ(as_written.size(), rewritten.size());
        ASSERT_EQ(as_written.size(), fused_as_is.size());
        for (size_t i = 0; i < as_written.size(); ++i) {
            ASSERT_NEAR(as_written[i], rewritten[i], 1e-5f) << "value " << i;
            ASSERT_NEAR(as_written[i], fused_as_is[i], 1e-5f) << "value " << i;
        }
    }
}

// A residual sum whose operands differ in shape (a per-width offset) matches
// the pattern, but the fused node cannot take it: the load keeps the model as
// written, which broadcasts.
TEST(GraphFusion, AFusedModelThatDoesNotRunIsNotKept) {
    const std::string dir = fixture_path("models/table-text-broadcast-residual");
    const std::string model = read_file(dir + "/model.onnx");
    GraphFusionReport report;
    const std::string fused = fuse_encoder_graph(model, &report);
    ASSERT_EQ(report.fused, 1u);

    // The fused bytes alone fail, at creation or at the first run.
    const std::string tokenizer = read_file(dir + "/tokenizer.json");
    vorel_custom_model_t custom{};
    custom.model_data = fused.data();
    custom.model_size = fused.size();
    custom.tokenizer_json = tokenizer.data();
    custom.tokenizer_size = tokenizer.size();
    custom.pooling = VOREL_POOLING_MEAN;
    custom.dim = 4;
    {
        RewriteSetting off(false);
        vorel_text_embedding* h = nullptr;
        vorel_status_t status = vorel_text_embedding_create_custom(&custom, 0, 1, &h);
        if (status == VOREL_OK) {
            vorel_embeddings_t out{};
            status = vorel_text_embedding_embed(h, kTexts, 1, 0, &out);
            vorel_embeddings_free(&out);
            vorel_text_embedding_free(h);
        }
        EXPECT_NE(status, VOREL_OK);
    }

    std::vector<float> as_written, loaded;
    {
        RewriteSetting off(false);
        as_written = results(Kind::Text, dir);
    }
    {
        RewriteSetting on(true);
        loaded = results(Kind::Text, dir);
    }
    ASSERT_EQ(as_written.size(), static_cast<size_t>(kTextCount) * 4);
    EXPECT_EQ(as_written, loaded);
}

TEST(GraphFusion, ModelsWithoutResidualNormsAreLeftAsTheyAre) {
    for (const char* model : {"table-text", "table-reranker", "tiny-vision", "clip-shaped-vision"}) {
        SCOPED_TRACE(model);
        GraphFusionReport report;
        report.fused = 99;
        EXPECT_TRUE(fuse_encoder_graph(read_file(fixture_path(std::string("models/") + model +
                                                                      "/model.onnx")),
                                              &report)
                        .empty());
        EXPECT_EQ(report.fused, 0u);
    }
}

// Cut, flipped or random bytes: an empty result (the plain load then reports
// what is wrong), never a crash or a half-written model.
TEST(GraphFusion, BytesItDoesNotUnderstandGiveNoRewrite) {
    const std::string model = read_file(fixture_path("models/tiny-bert/model.onnx"));
    ASSERT_FALSE(fuse_encoder_graph(model).empty());
    EXPECT_TRUE(fuse_encoder_graph("").empty());
    EXPECT_TRUE(fuse_encoder_graph("this is not an ONNX model").empty());
    for (const size_t cut : {size_t{1}, size_t{17}, model.size() / 3, model.size() / 2, model.size() - 1}) {
        EXPECT_TRUE(fuse_encoder_graph(std::string_view(model).substr(0, cut)).empty()) << cut;
    }
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string damaged = model.substr(0, 4096);
        for (int k = 0; k < 8; ++k) damaged[random() % damaged.size()] = static_cast<char>(random());
        fuse_encoder_graph(damaged);  // any result, no crash (the sanitizer builds watch)
    }
}

}  // namespace
