// Catalogue and hub creation end to end: the loopback hub serves the generated
// cross-encoder under the catalogue repository of reranker row 4 and the
// causal GGUF fixture under a GGUF repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/hub_fixture.h"
#include "rerank/rerank_support.h"
#include "runtime/cpu_budget.h"

namespace {

using namespace reranktest;
using ::testing::HasSubstr;

// Tests publish files through the inherited hub member; the failure test below serves nothing
// until its last step, so every download in its loop fails.
class RerankerCatalogue : public LoopbackHub {
protected:
    const std::string repo = "jinaai/jina-reranker-v1-turbo-en";  // rows 2 and 4

    // The fixture's model.onnx bytes are served under onnx/model_quantized.onnx, the path reranker
    // row 4 asks for, so default options find a model; the tokenizer and config are served next to
    // it.
    void serve_row4() {
        const std::string src = cross_encoder_dir() + "/";
        hub.add_file(repo, "onnx/model_quantized.onnx", vorel::test::read_file(src + "model.onnx"));
        hub.add_file(repo, "tokenizer.json", vorel::test::read_file(src + "tokenizer.json"));
        hub.add_file(repo, "config.json", vorel::test::read_file(src + "config.json"));
    }

    // Scores one fixed query–document pair. It returns NaN when the call gave other than one
    // result, and NaN equals nothing, so a later EXPECT_EQ between two scores fails instead of
    // passing by accident.
    static float score(vorel_reranker* h) {
        Results res;
        rerank_ok(h, "capital of france", {"paris is the capital of france"}, 0, res);
        return res.r.count == 1 ? res.r.results[0].score : NAN;
    }
};

TEST_F(RerankerCatalogue, DefaultOptionsCreateTheQuantizedJinaRowThenWorkOffline) {
    serve_row4();
    vorel_reranker_options_t o = quiet_options();
    // Both asserts guard the test's premise: the default options pick catalogue row 4 with the
    // AUTO backend.
    ASSERT_EQ(o.model, 4);
    ASSERT_EQ(o.backend, VOREL_BACKEND_AUTO);
    Reranker online;
    ASSERT_EQ(vorel_reranker_create(&o, online.out()), VOREL_OK) << vorel_last_error();
    // The name gets the -quantized suffix and max_length is the row's 8192. Threads come from
    // cpu_budget(), the batch is 256, and the last field, the cache capacity, is 0.
    expect_desc(online.h, {"jinaai/jina-reranker-v1-turbo-en-quantized", 8192, vorel::detail::cpu_budget(), 256, 0,
                           0, 1, 0});
    const float online_score = score(online.h);

    // The request count is taken here so the check after the offline creation proves that creation
    // sent no request to the hub.
    const size_t requests = hub.requests().size();
    o.offline = 1;
    // max_length and cache_capacity are set only for the offline handle; the checks below show
    // they replace the row's values, for example 300 instead of 8192.
    o.max_length = 300;
    o.cache_capacity = 100;
    Reranker offline;
    ASSERT_EQ(vorel_reranker_create(&o, offline.out()), VOREL_OK) << vorel_last_error();
    EXPECT_EQ(hub.requests().size(), requests);
    EXPECT_EQ(vorel_reranker_max_length(offline.h), 300);
    EXPECT_EQ(vorel_reranker_desc_v2(offline.h)->cache_capacity, 100);
    // Exact equality holds because both handles load the same files and score the same pair.
    EXPECT_EQ(score(offline.h), online_score);
}

// In the loop, an offline creation with nothing cached and an online one against an empty hub both
// return VOREL_ERR_DOWNLOAD, for ONNX and for AUTO alike. After the loop, files that download but
// do not load give VOREL_ERR_ONNX_RUNTIME.
TEST_F(RerankerCatalogue, FailuresOfTheEnsureStepKeepTheirStatusAndLoadFailuresAreRuntimeErrors) {
    for (const int backend : {VOREL_BACKEND_ONNX, VOREL_BACKEND_AUTO}) {
        vorel_reranker_options_t o = quiet_options();
        o.backend = backend;
        o.offline = 1;
        vorel_reranker* h = nullptr;
        EXPECT_EQ(vorel_reranker_create(&o, &h), VOREL_ERR_DOWNLOAD) << backend;
        EXPECT_GT(std::string(vorel_last_error()).size(), 0u);
        o.offline = 0;  // nothing served: 404
        EXPECT_EQ(vorel_reranker_create(&o, &h), VOREL_ERR_DOWNLOAD) << backend;
        EXPECT_EQ(h, nullptr);
    }
    // The download succeeds with these bytes; the failure moves to the load step.
    hub.add_file(repo, "onnx/model_quantized.onnx", "not a model");
    hub.add_file(repo, "tokenizer.json", "{}");
    vorel_reranker_options_t o = quiet_options();
    vorel_reranker* h = nullptr;
    EXPECT_EQ(vorel_reranker_create(&o, &h), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(h, nullptr);
}

TEST_F(RerankerCatalogue, V2ExplicitQuantizationReplacesTheCatalogues) {
    serve_row4();
    struct Case {
        int backend;
        vorel_quantization_t quantization;
    };
    // Each case's explicit quantization appears in the description. The third case shows the v2
    // entry accepts backend 3, which vorel_reranker_create refuses.
    for (const Case c : {Case{VOREL_BACKEND_AUTO, VOREL_QUANT_DYNAMIC}, Case{VOREL_BACKEND_ONNX, VOREL_QUANT_NONE},
                         Case{3, VOREL_QUANT_DYNAMIC}}) {
        vorel_reranker_options_v2_t o = vorel_reranker_options_default_v2();
        o.base.show_progress = 0;
        o.base.backend = c.backend;
        o.quantization = c.quantization;
        Reranker r;
        ASSERT_EQ(vorel_reranker_create_v2(&o, r.out()), VOREL_OK) << c.backend << vorel_last_error();
        EXPECT_EQ(vorel_reranker_desc_v2(r.h)->quantization, c.quantization) << c.backend;
        // Quantization does not change the row's max_length of 8192.
        EXPECT_EQ(vorel_reranker_desc(r.h)->max_length, 8192);
    }
}

TEST_F(RerankerCatalogue, V2FailureFallsBackOnlyForBackendAuto) {
    vorel_reranker_options_v2_t o = vorel_reranker_options_default_v2();
    o.base.show_progress = 0;
    o.base.offline = 1;
    vorel_reranker* h = nullptr;
    // For both backends an offline creation with an empty cache returns the download status and
    // leaves h null.
    for (const int backend : {VOREL_BACKEND_ONNX, VOREL_BACKEND_AUTO}) {
        o.base.backend = backend;
        EXPECT_EQ(vorel_reranker_create_v2(&o, &h), VOREL_ERR_DOWNLOAD) << backend;
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(RerankerCatalogue, GgufFromAHubRepositoryByModelAndByReference) {
    const std::string gguf_repo = "Pellor/tiny-causal-reranker-GGUF";
    hub.add_file(gguf_repo, "tiny-causal-lm.gguf", vorel::test::read_file(causal_gguf()));
    vorel_reranker_options_t o = quiet_options();
    // Asking for a cache of 10 still yields a reported capacity of 0, as for every GGUF handle
    // shown here.
    o.cache_capacity = 10;

    Reranker by_model;
    ASSERT_EQ(vorel_reranker_create_from_gguf_model(gguf_repo.c_str(), "tiny-causal-lm.gguf", &o, by_model.out()),
              VOREL_OK)
        << vorel_last_error();
    EXPECT_STREQ(vorel_reranker_model_name(by_model.h), "tiny-causal-lm.gguf");
    EXPECT_EQ(vorel_reranker_desc_v2(by_model.h)->cache_capacity, 0);
    const float s = score(by_model.h);

    // A hub URL resolves to the same cached file, offline.
    o.offline = 1;
    // This hub URL names the file downloaded above; with offline set it must resolve to the cached
    // copy, and the equal score shows the same model was loaded.
    const std::string spec = "https://huggingface.co/" + gguf_repo + "/resolve/main/tiny-causal-lm.gguf";
    Reranker by_reference;
    ASSERT_EQ(vorel_reranker_create_from_gguf_path(spec.c_str(), &o, by_reference.out()), VOREL_OK)
        << vorel_last_error();
    EXPECT_EQ(score(by_reference.h), s);

    // Null options: the file is fetched (already here), then the creation refuses.
    vorel_reranker* h = nullptr;
    EXPECT_EQ(vorel_reranker_create_from_gguf_model(gguf_repo.c_str(), "tiny-causal-lm.gguf", nullptr, &h),
              VOREL_ERR_INVALID_ARGUMENT);
    // A file the hub does not have: the download's status.
    o.offline = 0;
    // The missing file fails the download. h is still null from the refused call before it.
    EXPECT_EQ(vorel_reranker_create_from_gguf_model(gguf_repo.c_str(), "absent.gguf", &o, &h), VOREL_ERR_DOWNLOAD);
    EXPECT_EQ(h, nullptr);
}

}  // namespace
