// Text embedding handles on GGUF models: creation, both embedding paths, the
// context pool, and agreement with the ONNX twin of the same weights.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "models/hub_fixture.h"
#include "runtime/cpu_budget.h"
#include "text/text_handle.h"
#include "text/text_support.h"

namespace {

using namespace texttest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kModelDir = vorel::test::fixture_path("models/tiny-bert-full-vocab");
const std::string kF32 = kModelDir + "/model-f32.gguf";

// Lower-case ASCII, as both tokenizers agree on it.
const std::vector<std::string> kTexts = {
    "hello world.",
    "the quick brown fox jumps over the lazy dog",
    "what is the capital of france?",
    "embeddings turn text into vectors for semantic search",
    "a",
    "it's 42 degrees, isn't it?",
};

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
    return vorel_cosine_similarity(a.data(), b.data(), static_cast<int>(a.size()));
}

Handle open_gguf(const std::string& path, vorel_text_options_t options = quiet_options()) {
    Handle h;
    EXPECT_EQ(vorel_text_embedding_create_from_gguf_path(path.c_str(), &options, h.out()), VOREL_OK)
        << vorel_last_error();
    return h;
}

TEST(TextGguf, AgreesWithTheOnnxModelOfTheSameWeights) {
    const struct {
        const char* gguf;
        int mean_pooling;
        float min_cosine;
    } cases[] = {
        {"model-f32.gguf", 1, 0.999f},
        {"model-cls-f32.gguf", 0, 0.999f},
        {"model-q8_0.gguf", 1, 0.99f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gguf);
        vorel_text_options_t options = quiet_options();
        options.mean_pooling = c.mean_pooling;
        Handle onnx;
        ASSERT_EQ(vorel_text_embedding_create_from_path(kModelDir.c_str(), &options, onnx.out()), VOREL_OK)
            << vorel_last_error();
        Handle gguf = open_gguf(kModelDir + "/" + c.gguf);
        ASSERT_NE(gguf.h, nullptr);
        const auto a = embed_rows(onnx.h, kTexts);
        const auto b = embed_rows(gguf.h, kTexts);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_GE(cosine(a[i], b[i]), c.min_cosine) << kTexts[i];
            EXPECT_NEAR(norm(b[i].data(), 32), 1.0f, 1e-5f);
        }
    }
}

TEST(TextGguf, HandleFieldsAndDescription) {
    vorel_text_options_t options = quiet_options();
    options.reserved0 = 1;
    options.reserved1 = 9;
    options.batch_size = 0;
    options.cache_capacity = 8;
    Handle h = open_gguf(kF32, options);
    ASSERT_NE(h.h, nullptr);
    const vorel_text_embedding_desc_v2_t* d = vorel_text_embedding_desc_v2(h.h);
    EXPECT_STREQ(d->base.model_name, "model-f32.gguf");
    EXPECT_EQ(d->base.dim, 32);
    EXPECT_EQ(d->base.max_length, 128);  // the model's training context
    EXPECT_EQ(d->base.pooling, VOREL_POOLING_MEAN);
    EXPECT_EQ(d->base.num_threads, vorel::detail::cpu_budget());  // every processor the process may use
    EXPECT_EQ(d->base.batch_size, 256);
    EXPECT_EQ(d->base.reserved0, 5);
    EXPECT_EQ(d->base.reserved1, 9);
    EXPECT_EQ(d->quantization, 0);
    EXPECT_EQ(d->cache_capacity, 8);

    // Null options count as all zeros; a ".gguf" path given as a directory lands here too.
    Handle bare;
    ASSERT_EQ(vorel_text_embedding_create_from_gguf_path(kF32.c_str(), nullptr, bare.out()), VOREL_OK);
    EXPECT_EQ(vorel_text_embedding_desc(bare.h)->num_threads, vorel::detail::cpu_budget());
    EXPECT_EQ(vorel_text_embedding_desc(bare.h)->reserved1, 0);
    Handle routed;
    ASSERT_EQ(vorel_text_embedding_create_from_path(kF32.c_str(), &options, routed.out()), VOREL_OK);
    EXPECT_EQ(vorel_text_embedding_desc(routed.h)->reserved0, 5);
}

// A handle holds the session of the runtime that runs its model and no
// other: a GGUF handle loads nothing of ONNX Runtime, an ONNX handle nothing
// of llama.cpp; failures report that runtime's status.
TEST(TextGguf, HandleHoldsOnlyTheSessionOfItsRuntime) {
    using vorel::detail::LlamaSession;
    using vorel::detail::LlamaSessionPool;
    using vorel::detail::OnnxSession;
    const struct {
        const char* name;
        std::string path;
        int pool;
        bool onnx, single, pooled;
        vorel_status_t failure;
    } cases[] = {
        {"onnx", kModelDir, 0, true, false, false, VOREL_ERR_ONNX_RUNTIME},
        {"gguf", kF32, 0, false, true, false, VOREL_ERR_LLAMA},
        {"gguf pool", kF32, 1, false, false, true, VOREL_ERR_LLAMA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorel_text_options_t options = quiet_options();
        options.num_threads = 1;
        options.llama_pool = c.pool;
        Handle h;
        ASSERT_EQ(vorel_text_embedding_create_from_path(c.path.c_str(), &options, h.out()), VOREL_OK)
            << vorel_last_error();
        EXPECT_EQ(h.h->session_as<OnnxSession>() != nullptr, c.onnx);
        EXPECT_EQ(h.h->session_as<LlamaSession>() != nullptr, c.single);
        EXPECT_EQ(h.h->session_as<LlamaSessionPool>() != nullptr, c.pooled);
        EXPECT_EQ(h.h->failure_status(), c.failure);
        const char* texts[] = {"x", nullptr};
        vorel_embeddings_t out{};
        EXPECT_EQ(vorel_text_embedding_embed(h.h, texts, 2, 0, &out), c.failure);
        EXPECT_STREQ(vorel_last_error(), "texts[1] is NULL");
    }
}

TEST(TextGguf, PoolOfContextsGivesTheSameVectors) {
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) texts.push_back(kTexts[static_cast<size_t>(i) % kTexts.size()] + " " + std::to_string(i));
    Handle single = open_gguf(kF32);
    vorel_text_options_t options = quiet_options();
    options.llama_pool = 1;
    Handle pooled = open_gguf(kF32, options);
    ASSERT_NE(pooled.h, nullptr);
    const auto* pool = pooled.h->session_as<vorel::detail::LlamaSessionPool>();
    ASSERT_NE(pool, nullptr);
    EXPECT_GE(pool->size(), 2u);
    EXPECT_EQ(vorel_text_embedding_dim(pooled.h), 32);
    EXPECT_EQ(vorel_text_embedding_max_length(pooled.h), 128);
    const auto a = embed_rows(single.h, texts);
    const auto b = embed_rows(pooled.h, texts);
    ASSERT_EQ(b.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_LT(max_abs_diff(a[i], b[i]), 1e-5f) << texts[i];
}

// One call packs several texts into each llama.cpp encode; every text still
// gets the vector it gets alone.
TEST(TextGguf, SeveralTextsPerEncodeGiveTheVectorsOfOneAtATime) {
    std::vector<std::string> texts = {"", "a"};
    for (int i = 0; i < 30; ++i) {
        std::string text = kTexts[static_cast<size_t>(i) % kTexts.size()];
        for (int k = 0; k < i % 7; ++k) text += " and some more words";
        texts.push_back(text);
    }
    for (const char* file : {"model-f32.gguf", "model-q8_0.gguf"}) {
        SCOPED_TRACE(file);
        Handle h = open_gguf(kModelDir + "/" + file);
        ASSERT_NE(h.h, nullptr);
        const auto together = embed_rows(h.h, texts);
        ASSERT_EQ(together.size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_LT(max_abs_diff(together[i], embed_rows(h.h, {texts[i]})[0]), 1e-5f) << "text " << i;
        }
    }
}

TEST(TextGguf, StreamMatchesTheBatchCall) {
    Handle h = open_gguf(kF32);
    const auto expected = embed_rows(h.h, kTexts);
    std::vector<std::vector<float>> got;
    auto collect = [](const float* v, int dim, void* user) {
        static_cast<std::vector<std::vector<float>>*>(user)->emplace_back(v, v + dim);
    };
    auto p = pointers(kTexts);
    ASSERT_EQ(vorel_text_embedding_embed_stream(h.h, p.data(), static_cast<int>(p.size()), 2, collect, &got),
              VOREL_OK);
    ASSERT_EQ(got.size(), expected.size());
    // The stream encodes two texts at a time, the batch call all of them:
    // the same vectors up to float rounding.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_LT(max_abs_diff(got[i], expected[i]), 1e-5f);
    vorel_text_embedding_stats_t s;
    vorel_text_embedding_stats(h.h, &s);
    EXPECT_EQ(s.total_texts, 2 * kTexts.size());
    EXPECT_EQ(s.total_batches, 1u + 3u);  // the stream's batches of two, as on ONNX handles
}

TEST(TextGguf, RepeatsEmptyTextsAndTheCache) {
    vorel_text_options_t options = quiet_options();
    options.cache_capacity = 16;
    Handle h = open_gguf(kF32, options);
    const auto rows = embed_rows(h.h, {"same text", "", "same text"});
    EXPECT_EQ(rows[0], rows[2]);  // memory is cleared before every encode
    EXPECT_NEAR(norm(rows[1].data(), 32), 1.0f, 1e-5f);  // [CLS] [SEP] is a text like any other
    embed_rows(h.h, {"same text", ""});
    vorel_text_embedding_stats_v2_t s;
    vorel_text_embedding_stats_v2(h.h, &s);
    EXPECT_EQ(s.cache_misses, 3u);
    EXPECT_EQ(s.cache_hits, 2u);
    EXPECT_EQ(s.total_batches, 1u);  // the second call never reached the model
}

// Texts longer than the context are cut to it, keeping the final [SEP], as
// the ONNX path cuts them: the vectors agree with the ONNX twin's.
TEST(TextGguf, TextLongerThanTheContextIsCut) {
    std::string long_text;
    for (int i = 0; i < 200; ++i) long_text += "word ";
    const std::vector<std::string> texts = {"short", long_text};
    vorel_text_options_t onnx_options = quiet_options();
    // One runtime thread: this test also runs under ThreadSanitizer, which
    // cannot see how ONNX Runtime's own thread pool locks its mutexes.
    onnx_options.num_threads = 1;
    Handle onnx;
    ASSERT_EQ(vorel_text_embedding_create_from_path(kModelDir.c_str(), &onnx_options, onnx.out()), VOREL_OK);
    const auto expected = embed_rows(onnx.h, texts);
    for (int pool : {0, 1}) {
        SCOPED_TRACE(pool ? "pool" : "session");
        vorel_text_options_t options = quiet_options();
        options.llama_pool = pool;
        Handle h = open_gguf(kF32, options);
        auto p = pointers(texts);
        vorel_text_embed_params_t params = vorel_text_embed_params_default();
        int32_t truncated = -1;
        Embeddings e;
        ASSERT_EQ(vorel_text_embedding_embed_v2(h.h, p.data(), 2, &params, &e.e, &truncated), VOREL_OK)
            << vorel_last_error();
        EXPECT_EQ(truncated, 1);
        for (int i = 0; i < 2; ++i) EXPECT_GE(cosine(e.vec(i), expected[i]), 0.999f) << i;

        std::vector<std::vector<float>> streamed;
        auto collect = [](const float* v, int dim, void* user) {
            static_cast<std::vector<std::vector<float>>*>(user)->emplace_back(v, v + dim);
        };
        ASSERT_EQ(vorel_text_embedding_embed_stream(h.h, p.data(), 2, 0, collect, &streamed), VOREL_OK);
        ASSERT_EQ(streamed.size(), 2u);
        EXPECT_GE(cosine(streamed[1], expected[1]), 0.999f);
    }
    // max_length bounds the cut too: the first 15 tokens and [SEP].
    vorel_text_options_t options = quiet_options();
    options.max_length = 16;
    Handle h = open_gguf(kF32, options);
    std::string fourteen;
    for (int i = 0; i < 14; ++i) fourteen += "word ";
    const auto rows = embed_rows(h.h, {long_text, fourteen});
    EXPECT_LT(max_abs_diff(rows[0], rows[1]), 1e-6f);
}

// A causal language model has no pooled embedding: each path fails the call
// with the runtime's status. (Encoding it the encoder way crashed inside
// llama.cpp.)
TEST(TextGguf, CausalLanguageModelFailsInsteadOfCrashing) {
    for (int pool : {0, 1}) {
        SCOPED_TRACE(pool ? "pool" : "session");
        vorel_text_options_t options = vorel_text_options_default();
        options.llama_pool = pool;
        Handle h = open_gguf(vorel::test::fixture_path("models/tiny-causal-lm.gguf"), options);
        for (int count : {1, 2}) {
            const char* texts[] = {"hello world", "a second text"};
            Embeddings e;
            EXPECT_EQ(vorel_text_embedding_embed(h.h, texts, count, 0, &e.e), VOREL_ERR_LLAMA);
            EXPECT_EQ(e.e.data, nullptr);
        }
    }
}

TEST(TextGguf, LoadFailures) {
    hubtest::TempDir tmp;
    const std::string not_gguf = tmp.path() + "/plain.gguf";
    std::ofstream(not_gguf) << "this is not a GGUF file";
    const std::string truncated = tmp.path() + "/truncated.gguf";
    {
        const std::string full = vorel::test::read_file(kF32);
        std::ofstream(truncated, std::ios::binary) << full.substr(0, full.size() / 2);
    }
    const std::string missing = tmp.path() + "/missing.gguf";
    for (const std::string& path : {missing, not_gguf, truncated}) {
        SCOPED_TRACE(path);
        vorel_text_embedding* h = nullptr;
        vorel_text_options_t options = quiet_options();
        EXPECT_EQ(vorel_text_embedding_create_from_gguf_path(path.c_str(), &options, &h), VOREL_ERR_LLAMA);
        EXPECT_THAT(vorel_last_error(), StartsWith("Failed to load GGUF model: " + path));
        EXPECT_EQ(h, nullptr);
    }
}

class TextGgufHub : public LoopbackHub {};

TEST_F(TextGgufHub, FromAHubRepositoryFile) {
    hub.add_file("org/tiny-bert", "gguf/model-f32.gguf", vorel::test::read_file(kF32));
    vorel_text_options_t options = quiet_options();
    Handle h;
    ASSERT_EQ(vorel_text_embedding_create_from_gguf_model("org/tiny-bert", "gguf/model-f32.gguf", &options, h.out()),
              VOREL_OK)
        << vorel_last_error();
    EXPECT_STREQ(vorel_text_embedding_model_name(h.h), "model-f32.gguf");

    vorel_text_embedding* none = nullptr;
    EXPECT_EQ(vorel_text_embedding_create_from_gguf_model("org/tiny-bert", "gguf/absent.gguf", &options, &none),
              VOREL_ERR_DOWNLOAD);
    EXPECT_EQ(none, nullptr);
    const size_t before = hub.requests().size();
    EXPECT_EQ(vorel_text_embedding_create_from_gguf_model("org/tiny-bert", "", &options, &none),
              VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(hub.requests().size(), before);
}

}  // namespace
