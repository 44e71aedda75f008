// Reranker creation from directories and GGUF files, argument checks, the
// backend rule, accessors and statistics of fresh handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "frame/error.h"
#include "rerank/rerank_support.h"
#include "runtime/cpu_budget.h"
#include "support/hub_server.h"
#include "text/text_support.h"

namespace {

using namespace reranktest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The ONNX files only (the GGUF twin stays behind).
std::string copy_cross_encoder(const std::string& dir, const std::string& name,
                               std::vector<std::string> leave_out = {}) {
    // The GGUF twin is always added to the exclusions, so every copy is an ONNX-only directory.
    // leave_out is taken by value, so the caller's list is not changed.
    leave_out.push_back("model-rank-f32.gguf");
    return texttest::copy_model("tiny-cross-encoder", dir, name, leave_out);
}

// Emptying the last error before a call lets a test see whether that call wrote one.
void clear_error() { vorel::detail::set_last_error(""); }

TEST(RerankerCreate, NullOrEmptyArgumentsAreRefusedWithoutTouchingOut) {
    const vorel_reranker_options_t o = quiet_options();
    const vorel_reranker_options_v2_t o2 = vorel_reranker_options_default_v2();
    const std::string dir = cross_encoder_dir();
    const std::string gguf = causal_gguf();
    // A non-null sentinel that is only compared, never dereferenced. Its survival shows that no
    // refused call wrote to the out pointer.
    vorel_reranker* const sentinel = reinterpret_cast<vorel_reranker*>(0x1);
    vorel_reranker* h = sentinel;
    clear_error();
    struct Case {
        const char* name;
        vorel_status_t status;
    };
    // Every call runs while the array is built, before any check. The cases cover null and empty
    // values for each string argument, and a null options or out pointer for each entry point.
    const Case cases[] = {
        {"create null options", vorel_reranker_create(nullptr, &h)},
        {"create null out", vorel_reranker_create(&o, nullptr)},
        {"create_v2 null options", vorel_reranker_create_v2(nullptr, &h)},
        {"create_v2 null out", vorel_reranker_create_v2(&o2, nullptr)},
        {"path null", vorel_reranker_create_from_path(nullptr, &o, &h)},
        {"path empty", vorel_reranker_create_from_path("", &o, &h)},
        {"path null options", vorel_reranker_create_from_path(dir.c_str(), nullptr, &h)},
        {"path null out", vorel_reranker_create_from_path(dir.c_str(), &o, nullptr)},
        {"gguf path null", vorel_reranker_create_from_gguf_path(nullptr, &o, &h)},
        {"gguf path empty", vorel_reranker_create_from_gguf_path("", &o, &h)},
        {"gguf path null options", vorel_reranker_create_from_gguf_path(gguf.c_str(), nullptr, &h)},
        {"gguf path null out", vorel_reranker_create_from_gguf_path(gguf.c_str(), &o, nullptr)},
        {"gguf model null repo", vorel_reranker_create_from_gguf_model(nullptr, "f.gguf", &o, &h)},
        {"gguf model empty repo", vorel_reranker_create_from_gguf_model("", "f.gguf", &o, &h)},
        {"gguf model null file", vorel_reranker_create_from_gguf_model("a/b", nullptr, &o, &h)},
        {"gguf model empty file", vorel_reranker_create_from_gguf_model("a/b", "", &o, &h)},
        {"gguf model null out", vorel_reranker_create_from_gguf_model("a/b", "f.gguf", &o, nullptr)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, VOREL_ERR_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(h, sentinel);
    // Argument refusals leave the last error empty; the backend refusal below is the contrast,
    // since it sets a text.
    EXPECT_STREQ(vorel_last_error(), "");
}

TEST(RerankerCreate, BackendOutsideZeroToTwoIsRefusedWithItsText) {
    // Three values outside the valid range 0 to 2: just above it, just below it, and far above it.
    for (const int backend : {3, -1, 1000}) {
        vorel_reranker_options_t o = quiet_options();
        o.backend = backend;
        vorel_reranker* h = nullptr;
        clear_error();
        EXPECT_EQ(vorel_reranker_create(&o, &h), VOREL_ERR_INVALID_ARGUMENT) << backend;
        EXPECT_STREQ(vorel_last_error(), "Invalid backend value in reranker options");
        EXPECT_EQ(h, nullptr);
    }
}

// Models 0 to 4 are all the catalogue rows, and none has a GGUF row for the llama backend. Offline
// mode keeps the test off the network, and v2 with the same base options gives the same status.
TEST(RerankerCreate, LlamaBackendFindsNoGgufRowForAnyCatalogueModel) {
    for (int model = 0; model < 5; ++model) {
        vorel_reranker_options_t o = quiet_options();
        o.model = model;
        o.backend = VOREL_BACKEND_LLAMA;
        o.offline = 1;
        vorel_reranker* h = nullptr;
        clear_error();
        EXPECT_EQ(vorel_reranker_create(&o, &h), VOREL_ERR_MODEL_NOT_FOUND) << model;
        EXPECT_STREQ(vorel_last_error(), "No GGUF model found for reranker and llama.cpp backend requested");
        EXPECT_EQ(h, nullptr);
        vorel_reranker_options_v2_t o2 = vorel_reranker_options_default_v2();
        o2.base = o;
        EXPECT_EQ(vorel_reranker_create_v2(&o2, &h), VOREL_ERR_MODEL_NOT_FOUND) << model;
    }
}

TEST(RerankerCreate, InvalidCatalogueModelIsAnArgumentError) {
    for (const int backend : {VOREL_BACKEND_ONNX, VOREL_BACKEND_AUTO}) {
        // -1 and 5 lie just outside the rows 0 to 4. The result is VOREL_ERR_INVALID_ARGUMENT with
        // an empty message, for both ONNX and AUTO.
        for (const int model : {-1, 5}) {
            vorel_reranker_options_t o = quiet_options();
            o.model = model;
            o.backend = backend;
            vorel_reranker* h = nullptr;
            clear_error();
            EXPECT_EQ(vorel_reranker_create(&o, &h), VOREL_ERR_INVALID_ARGUMENT) << backend << " " << model;
            EXPECT_STREQ(vorel_last_error(), "");
        }
    }
}

// max_length of a directory reranker: config.json's max_position_embeddings,
// else the options', else 512.
TEST(RerankerCreate, DirectoryMaxLengthRule) {
    hubtest::TempDir tmp;
    struct Case {
        const char* name;
        const char* config;  // nullptr: no config.json
        int option;
        int expected;
    };
    // In the third case the config holds 0 and the option is 0, and the result is 512. A zero in
    // config.json therefore counts as absent, and so does a zero option.
    const Case cases[] = {
        {"config wins over options", R"({"max_position_embeddings": 514})", 256, 514},
        {"config without the key", R"({"hidden_size": 32})", 256, 256},
        {"config with zero", R"({"max_position_embeddings": 0})", 0, 512},
        {"no config, options", nullptr, 256, 256},
        {"no config, no options", nullptr, 0, 512},
    };
    for (const Case& c : cases) {
        // Each case gets its own directory, case0 to case4, named from its offset in the array.
        // config.json is left out of the copy, so only the case's own config is present, or none.
        const std::string dir = copy_cross_encoder(tmp.path(), "case" + std::to_string(&c - cases), {"config.json"});
        if (c.config != nullptr) hubtest::write_file(dir + "/config.json", c.config);
        vorel_reranker_options_t o = quiet_options();
        o.max_length = c.option;
        Reranker r;
        ASSERT_EQ(vorel_reranker_create_from_path(dir.c_str(), &o, r.out()), VOREL_OK) << c.name << vorel_last_error();
        EXPECT_EQ(vorel_reranker_max_length(r.h), c.expected) << c.name;
        EXPECT_EQ(vorel_reranker_desc(r.h)->max_length, c.expected) << c.name;
    }
}

// Zero threads and zero batch come back as cpu_budget() and 256, so zero picks the default. The
// reserved fields 7 and 9 and the cache capacity 100 are echoed unchanged.
TEST(RerankerCreate, DirectoryDescriptionEchoesOptions) {
    vorel_reranker_options_t o = quiet_options();
    o.num_threads = 0;
    o.batch_size = 0;
    o.reserved0 = 7;
    o.reserved1 = 9;
    o.cache_capacity = 100;
    const std::string dir = cross_encoder_dir();
    Reranker r;
    ASSERT_EQ(vorel_reranker_create_from_path(dir.c_str(), &o, r.out()), VOREL_OK) << vorel_last_error();
    expect_desc(r.h, {dir, 512, vorel::detail::cpu_budget(), 256, 7, 9, 0, 100});

    vorel_reranker_stats_v2_t s2;
    vorel_reranker_stats_v2(r.h, &s2);
    EXPECT_EQ(s2.total_documents, 0u);
    // The stats are filled with nonzero values first, so the zeros read afterwards must have been
    // written by the call.
    vorel_reranker_stats_t s{1, 1, 1.0};
    vorel_reranker_stats(r.h, &s);
    EXPECT_EQ(s.total_documents, 0u);
    EXPECT_EQ(s.total_batches, 0u);
    EXPECT_EQ(s.avg_latency_ms, 0.0);
}

TEST(RerankerCreate, DirectoryFailuresAreIoErrorsWithTheirMessage) {
    hubtest::TempDir tmp;
    vorel_reranker_options_t o = quiet_options();

    // Here model.onnx exists and the message names the missing tokenizer. For the missing
    // directory the message names model.onnx, so the model file is opened before the tokenizer.
    const std::string no_tokenizer = copy_cross_encoder(tmp.path(), "no-tokenizer", {"tokenizer.json"});
    vorel_reranker* h = nullptr;
    EXPECT_EQ(vorel_reranker_create_from_path(no_tokenizer.c_str(), &o, &h), VOREL_ERR_IO);
    EXPECT_EQ(std::string(vorel_last_error()), "Cannot open file: " + no_tokenizer + "/tokenizer.json");
    EXPECT_EQ(h, nullptr);

    const std::string missing = tmp.path() + "/missing";
    EXPECT_EQ(vorel_reranker_create_from_path(missing.c_str(), &o, &h), VOREL_ERR_IO);
    EXPECT_EQ(std::string(vorel_last_error()), "Cannot open file: " + missing + "/model.onnx");

    // A model ONNX Runtime rejects and a tokenizer that does not parse are I/O failures too.
    const std::string bad_model = copy_cross_encoder(tmp.path(), "bad-model");
    // Through this directory route a rejected model is VOREL_ERR_IO. The catalogue route returns
    // VOREL_ERR_ONNX_RUNTIME for the same bytes.
    hubtest::write_file(bad_model + "/model.onnx", "not a model");
    EXPECT_EQ(vorel_reranker_create_from_path(bad_model.c_str(), &o, &h), VOREL_ERR_IO);
    EXPECT_GT(std::string(vorel_last_error()).size(), 0u);
    const std::string bad_tokenizer = copy_cross_encoder(tmp.path(), "bad-tokenizer");
    hubtest::write_file(bad_tokenizer + "/tokenizer.json", "{ not json");
    EXPECT_EQ(vorel_reranker_create_from_path(bad_tokenizer.c_str(), &o, &h), VOREL_ERR_IO);
    EXPECT_EQ(h, nullptr);
}

TEST(RerankerCreate, GgufFileReportsItsOwnSettingsAndNoCache) {
    vorel_reranker_options_t o = quiet_options();
    o.num_threads = 0;
    // A max_length of 0 gives 512. The name is the file's base name. reserved0 is reported as 5
    // instead of the requested 1, while reserved1 stays 3. The requested cache of 100 is reported
    // as 0.
    o.max_length = 0;
    o.reserved0 = 1;
    o.reserved1 = 3;
    o.cache_capacity = 100;
    Reranker r;
    ASSERT_EQ(vorel_reranker_create_from_gguf_path(causal_gguf().c_str(), &o, r.out()), VOREL_OK)
        << vorel_last_error();
    expect_desc(r.h, {"tiny-causal-lm.gguf", 512, vorel::detail::cpu_budget(), 256, 5, 3, 0, 0});
}

TEST(RerankerCreate, PathEndingInGgufInAnyCaseTakesTheGgufRoute) {
    hubtest::TempDir tmp;
    // The upper-case extension still selects the GGUF loader. The reported name keeps the file
    // name as given, and the reserved0 of 5 matches what GGUF handles report.
    const std::string upper = tmp.path() + "/Reranker.GGUF";
    fs::copy_file(causal_gguf(), upper);
    vorel_reranker_options_t o = quiet_options();
    Reranker r;
    ASSERT_EQ(vorel_reranker_create_from_path(upper.c_str(), &o, r.out()), VOREL_OK) << vorel_last_error();
    EXPECT_STREQ(vorel_reranker_model_name(r.h), "Reranker.GGUF");
    EXPECT_EQ(vorel_reranker_desc(r.h)->reserved0, 5);
}

TEST(RerankerCreate, GgufFailuresKeepTheirStatus) {
    hubtest::TempDir tmp;
    vorel_reranker_options_t o = quiet_options();
    o.offline = 1;
    // With offline set and the cache in the temporary directory, the absent path cannot be
    // fetched, so its resolution fails.
    o.cache_dir = tmp.path().c_str();
    vorel_reranker* h = nullptr;

    // Not a file, not a table name, offline: the resolution's own failure.
    const std::string absent = tmp.path() + "/absent.gguf";
    const vorel_status_t unresolved = vorel_reranker_create_from_gguf_path(absent.c_str(), &o, &h);
    EXPECT_NE(unresolved, VOREL_OK);
    // The only requirement is a failure that is not VOREL_ERR_LLAMA: resolution stops before any
    // model load.
    EXPECT_NE(unresolved, VOREL_ERR_LLAMA);

    const std::string broken = tmp.path() + "/broken.gguf";
    // This file exists, so resolution succeeds and the load fails with VOREL_ERR_LLAMA and a
    // message that begins with the path. vorel_reranker_create_from_path sends the .gguf name down
    // the same route.
    hubtest::write_file(broken, "GGUF but not really");
    EXPECT_EQ(vorel_reranker_create_from_gguf_path(broken.c_str(), &o, &h), VOREL_ERR_LLAMA);
    EXPECT_THAT(vorel_last_error(), StartsWith("Failed to load GGUF model: " + broken));
    EXPECT_EQ(vorel_reranker_create_from_path(broken.c_str(), &o, &h), VOREL_ERR_LLAMA);
    EXPECT_EQ(h, nullptr);
}

TEST(RerankerCreate, AccessorsOfANullHandle) {
    EXPECT_EQ(vorel_reranker_desc(nullptr), nullptr);
    EXPECT_EQ(vorel_reranker_desc_v2(nullptr), nullptr);
    EXPECT_EQ(vorel_reranker_model_name(nullptr), nullptr);
    EXPECT_EQ(vorel_reranker_max_length(nullptr), 0);
    vorel_reranker_stats_t s{5, 5, 5.0};
    vorel_reranker_stats(nullptr, &s);
    EXPECT_EQ(s.total_documents, 0u);
    EXPECT_EQ(s.total_batches, 0u);
    EXPECT_EQ(s.avg_latency_ms, 0.0);
    vorel_reranker_stats_v2_t s2;
    // The 0xff fill makes the zeros read afterwards proof that the call cleared the struct for a
    // null handle. The calls that follow show a null out pointer and freeing a null handle are
    // accepted.
    std::memset(&s2, 0xff, sizeof s2);
    vorel_reranker_stats_v2(nullptr, &s2);
    EXPECT_EQ(s2.cache_hits, 0u);
    EXPECT_EQ(s2.cache_capacity, 0);
    vorel_reranker_stats(nullptr, nullptr);
    vorel_reranker_stats_v2(nullptr, nullptr);
    vorel_reranker_free(nullptr);
}

}  // namespace
