// Catalogue creation end to end: the loopback hub serves a generated model
// under a catalogue repository; the handle downloads, loads and embeds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "models/hub_fixture.h"
#include "runtime/cpu_budget.h"
#include "text/text_support.h"

namespace {

using namespace texttest;
using ::testing::HasSubstr;

// Fixture built on the loopback hub. Each test serves what it needs under repo before creating a
// handle; if nothing is served, creation fails with VOREL_ERR_DOWNLOAD.
class TextCatalogue : public LoopbackHub {
protected:
    const std::string repo = "Pellor/bge-small-en-v1.5";  // text row 9

    // Puts the model under the onnx/ folder, and the tokenizer and config at the repository root.
    // A successful default create needs these files to be in place first.
    void serve_row9() {
        const std::string src = vorel::test::fixture_path("models/bge-small-shaped/");
        hub.add_file(repo, "onnx/model.onnx", vorel::test::read_file(src + "model.onnx"));
        hub.add_file(repo, "tokenizer.json", vorel::test::read_file(src + "tokenizer.json"));
        hub.add_file(repo, "config.json", vorel::test::read_file(src + "config.json"));
    }

    // Embeds one text with batch size 0. If the call fails and leaves no data, it returns an empty
    // vector, so the caller's size assertion fails instead of reading a null buffer.
    static std::vector<float> embed_one(vorel_text_embedding* h, const char* text) {
        Embeddings e;
        EXPECT_EQ(vorel_text_embedding_embed(h, &text, 1, 0, &e.e), VOREL_OK) << vorel_last_error();
        return e.e.data ? e.vec(0) : std::vector<float>{};
    }
};

TEST_F(TextCatalogue, DefaultOptionsDownloadLoadAndEmbedThenWorkOffline) {
    serve_row9();
    vorel_text_options_t options = quiet_options();
    Handle online;
    ASSERT_EQ(vorel_text_embedding_create(&options, online.out()), VOREL_OK) << vorel_last_error();
    // The model_name checked below differs from the repository the hub serves. Both are checked as
    // they stand.
    const vorel_text_embedding_desc_v2_t* d = vorel_text_embedding_desc_v2(online.h);
    EXPECT_STREQ(d->base.model_name, "BAAI/bge-small-en-v1.5");
    EXPECT_EQ(d->base.dim, 384);
    EXPECT_EQ(d->base.max_length, 512);
    EXPECT_EQ(d->base.pooling, VOREL_POOLING_CLS);
    EXPECT_EQ(d->base.batch_size, 256);
    EXPECT_EQ(d->base.num_threads, vorel::detail::cpu_budget());  // the count the session runs with
    EXPECT_EQ(d->quantization, VOREL_QUANT_NONE);
    const auto first = embed_one(online.h, "the cat sat on the mat");
    ASSERT_EQ(first.size(), 384u);
    // Vectors come back normalised to unit length.
    EXPECT_NEAR(norm(first.data(), 384), 1.0f, 1e-5f);

    // Offline, from the cache alone: no request reaches the hub.
    const size_t requests = hub.requests().size();
    // The same options, now offline, must be served from the cache the online create filled. The
    // unchanged request count proves that no file was fetched again.
    options.offline = 1;
    Handle offline;
    ASSERT_EQ(vorel_text_embedding_create(&options, offline.out()), VOREL_OK) << vorel_last_error();
    EXPECT_EQ(hub.requests().size(), requests);
    // Exact equality is expected: the same files and the same input give bit-identical vectors.
    EXPECT_EQ(embed_one(offline.h, "the cat sat on the mat"), first);
}

// Download failures and load failures each keep their own status, and *out stays null in every
// case.
TEST_F(TextCatalogue, FailuresOfTheEnsureStepKeepTheirStatus) {
    vorel_text_options_t options = quiet_options();
    options.offline = 1;
    vorel_text_embedding* h = nullptr;
    EXPECT_EQ(vorel_text_embedding_create(&options, &h), VOREL_ERR_DOWNLOAD);
    EXPECT_GT(std::strlen(vorel_last_error()), 0u);
    EXPECT_EQ(h, nullptr);

    options.offline = 0;  // the hub has nothing: 404
    EXPECT_EQ(vorel_text_embedding_create(&options, &h), VOREL_ERR_DOWNLOAD);
    EXPECT_EQ(h, nullptr);

    // A corrupt model file arrives fine but cannot be loaded.
    hub.add_file(repo, "onnx/model.onnx", "not a model");
    // Only a corrupt model and a trivial tokenizer are served. The call reaches the load step, so
    // the status is the runtime's, not VOREL_ERR_DOWNLOAD.
    hub.add_file(repo, "tokenizer.json", "{}");
    EXPECT_EQ(vorel_text_embedding_create(&options, &h), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(h, nullptr);
}

TEST_F(TextCatalogue, V2QuantizationOnlyChangesTheBatchRule) {
    serve_row9();
    vorel_text_options_v2_t options = vorel_text_options_default_v2();
    options.base.show_progress = 0;
    options.quantization = VOREL_QUANT_DYNAMIC;
    Handle h;
    ASSERT_EQ(vorel_text_embedding_create_v2(&options, h.out()), VOREL_OK) << vorel_last_error();
    // DYNAMIC was requested, yet the description reports NONE.
    EXPECT_EQ(vorel_text_embedding_desc_v2(h.h)->quantization, VOREL_QUANT_NONE);

    std::vector<const char*> texts(10, "one two three");
    Embeddings e;
    // With dynamic quantization requested, an explicit batch size of 3 for 10 texts is rejected.
    // Batch size 0 is accepted.
    EXPECT_EQ(vorel_text_embedding_embed(h.h, texts.data(), 10, 3, &e.e), VOREL_ERR_INVALID_BATCH_SIZE);
    ASSERT_EQ(vorel_text_embedding_embed(h.h, texts.data(), 10, 0, &e.e), VOREL_OK) << vorel_last_error();
    vorel_text_embedding_stats_t s;
    vorel_text_embedding_stats(h.h, &s);
    // Batch size 0 ran all 10 texts in one batch, and the rejected call added none.
    EXPECT_EQ(s.total_batches, 1u);
}

}  // namespace
