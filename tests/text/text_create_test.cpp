// Creating text embedding handles from directories and from memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "text/text_support.h"

namespace {

using namespace texttest;
using ::testing::HasSubstr;

// A fresh temporary directory and quiet options for each test. Tests change options in place
// before creating handles.
class TextFromDirectory : public ::testing::Test {
protected:
    hubtest::TempDir tmp;
    vorel_text_options_t options = quiet_options();

    // Overwrites a file in a copied model so that one part of it is broken.
    void write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
};

TEST_F(TextFromDirectory, PoolingFollowsTheDirectoryNameOnlyWithAConfig) {
    const struct {
        const char* name;
        bool with_config;
        int mean_pooling;
        vorel_pooling_t expected;
    } cases[] = {
        {"bge-small-en-v1.5", true, 1, VOREL_POOLING_CLS},
        {"all-MiniLM-L6-v2", true, 1, VOREL_POOLING_MEAN},
        {"all-MiniLM-L6-v2", true, 0, VOREL_POOLING_CLS},
        {"Snowflake-Arctic-Embed-XS", true, 1, VOREL_POOLING_CLS},  // compared without case
        {"my-GTE-model", true, 1, VOREL_POOLING_CLS},
        {"mxbai-large", true, 1, VOREL_POOLING_CLS},
        {"bge-small-no-config", false, 1, VOREL_POOLING_MEAN},
        {"bge-small-no-config-cls", false, 0, VOREL_POOLING_CLS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies the tiny-bert fixture into a directory named after the case. It drops config.json
        // when the case has no config.
        const std::string dir =
            copy_model("tiny-bert", tmp.path(), c.name, c.with_config ? std::vector<std::string>{} : std::vector<std::string>{"config.json"});
        options.mean_pooling = c.mean_pooling;
        // With a config, dim 0 lets the width come from it (32). Without one, the options must
        // supply 32 or creation fails.
        options.dim = c.with_config ? 0 : 32;
        Handle h;
        ASSERT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &options, h.out()), VOREL_OK) << vorel_last_error();
        const vorel_text_embedding_desc_t* desc = vorel_text_embedding_desc(h.h);
        EXPECT_EQ(desc->pooling, c.expected);
        // The reported name is the directory's last path component.
        EXPECT_STREQ(desc->model_name, c.name);
        EXPECT_STREQ(vorel_text_embedding_model_name(h.h), c.name);
        EXPECT_EQ(desc->dim, 32);
        // The configuration's length wins over the options; without it 0 becomes 512.
        EXPECT_EQ(desc->max_length, c.with_config ? 128 : 512);
    }
}

TEST_F(TextFromDirectory, SettingsReportedInTheDescriptions) {
    const std::string dir = copy_model("tiny-bert", tmp.path(), "tiny");
    // A batch size of 0 is reported as 256.
    options.batch_size = 0;
    options.num_threads = 1;
    // reserved0 is reported back unchanged, while reserved1 is not (see below).
    options.reserved0 = 7;
    options.reserved1 = 9;
    options.cache_capacity = 16;
    options.max_length = 64;  // the configuration's 128 wins
    Handle h;
    ASSERT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &options, h.out()), VOREL_OK) << vorel_last_error();
    const vorel_text_embedding_desc_v2_t* d = vorel_text_embedding_desc_v2(h.h);
    EXPECT_EQ(d->base.batch_size, 256);
    EXPECT_EQ(d->base.num_threads, 1);
    EXPECT_EQ(d->base.reserved0, 7);
    EXPECT_EQ(d->base.reserved1, 0);  // directory handles report 0, like memory ones
    EXPECT_EQ(d->base.max_length, 128);
    // Directory handles report no quantization.
    EXPECT_EQ(d->quantization, 0);
    EXPECT_EQ(d->cache_capacity, 16);
    EXPECT_EQ(vorel_text_embedding_dim(h.h), 32);
    EXPECT_EQ(vorel_text_embedding_max_length(h.h), 128);
}

// Each case is a copy of tiny-bert with one defect. Every failed create must leave *out untouched
// and set an error text.
TEST_F(TextFromDirectory, Failures) {
    const std::string full = copy_model("tiny-bert", tmp.path(), "full");
    const std::string no_model = copy_model("tiny-bert", tmp.path(), "no-model", {"model.onnx"});
    const std::string no_tokenizer = copy_model("tiny-bert", tmp.path(), "no-tokenizer", {"tokenizer.json"});
    const std::string no_config = copy_model("tiny-bert", tmp.path(), "no-config", {"config.json"});
    const std::string bad_config = copy_model("tiny-bert", tmp.path(), "bad-config");
    write(bad_config + "/config.json", "{ not json");
    // Result arrays are sized by the width before the model runs.
    const std::string huge_config = copy_model("tiny-bert", tmp.path(), "huge-config");
    // A hidden_size of 2147483647 is far above the 65536 limit, so it is rejected as an argument
    // error before anything is allocated.
    write(huge_config + "/config.json", R"({"hidden_size": 2147483647})");
    const std::string corrupt = copy_model("tiny-bert", tmp.path(), "corrupt");
    write(corrupt + "/model.onnx", "this is not an ONNX model");
    const std::string bad_tokenizer = copy_model("tiny-bert", tmp.path(), "bad-tokenizer");
    write(bad_tokenizer + "/tokenizer.json", "[1, 2");

    const struct {
        std::string dir;
        vorel_status_t status;
        std::string message;  // substring; empty: any
    } cases[] = {
        {no_model, VOREL_ERR_IO, "Cannot open file: " + no_model + "/model.onnx"},
        {no_tokenizer, VOREL_ERR_IO, "Cannot open file: " + no_tokenizer + "/tokenizer.json"},
        {no_config, VOREL_ERR_INVALID_ARGUMENT, "Cannot determine model dimension"},
        {bad_config, VOREL_ERR_INVALID_ARGUMENT, "Cannot determine model dimension"},
        {huge_config, VOREL_ERR_INVALID_ARGUMENT,
         "Model dimension 2147483647 (config.json hidden_size or options.dim) is above the widest supported, 65536"},
        {corrupt, VOREL_ERR_ONNX_RUNTIME, ""},
        {bad_tokenizer, VOREL_ERR_ONNX_RUNTIME, "Failed to parse tokenizer.json"},
        {tmp.path() + "/missing", VOREL_ERR_IO, "Cannot open file: " + tmp.path() + "/missing/model.onnx"},
        {".gguf", VOREL_ERR_IO, "Cannot open file: .gguf/model.onnx"},  // too short to be a GGUF file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // A non-null sentinel, never dereferenced. It lets the check below tell whether a failed
        // create wrote *out.
        vorel_text_embedding* h = reinterpret_cast<vorel_text_embedding*>(0x1);
        EXPECT_EQ(vorel_text_embedding_create_from_path(c.dir.c_str(), &options, &h), c.status);
        EXPECT_EQ(h, reinterpret_cast<vorel_text_embedding*>(0x1)) << "a failed create must not write *out";
        EXPECT_THAT(vorel_last_error(), HasSubstr(c.message));
        // Messages that start with "Cannot" must match exactly, not merely contain the expected
        // text. An empty expected message matches anything, because every string contains "".
        if (!c.message.empty() && c.message.rfind("Cannot", 0) == 0) {
            EXPECT_EQ(vorel_last_error(), c.message);
        }
    }

    // A bad configuration falls back on the options' dimension.
    options.dim = 32;
    Handle h;
    // The same broken config that failed above now succeeds. "Cannot determine model dimension"
    // therefore means that neither the config nor the options gave a width.
    EXPECT_EQ(vorel_text_embedding_create_from_path(bad_config.c_str(), &options, h.out()), VOREL_OK) << vorel_last_error();
}

TEST_F(TextFromDirectory, TrailingSeparatorGivesAnEmptyNameAndMeanPooling) {
    // With a trailing '/', the text after the last separator is empty. The handle gets an empty
    // name, and an empty name falls to mean pooling rather than the CLS chosen for bge names.
    const std::string dir = copy_model("tiny-bert", tmp.path(), "bge-small") + "/";
    Handle h;
    ASSERT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &options, h.out()), VOREL_OK) << vorel_last_error();
    EXPECT_STREQ(vorel_text_embedding_model_name(h.h), "");
    EXPECT_EQ(vorel_text_embedding_desc(h.h)->pooling, VOREL_POOLING_MEAN);
}

TEST_F(TextFromDirectory, GgufPathsAreNotReadAsDirectories) {
    const std::string path = tmp.path() + "/model.gguf";
    Handle h;
    // The file does not exist, yet the status is not VOREL_ERR_IO. A path ending in .gguf goes to
    // the GGUF loader, not the directory reader that opens model.onnx.
    const vorel_status_t status = vorel_text_embedding_create_from_path(path.c_str(), &options, h.out());
    EXPECT_NE(status, VOREL_OK);
    EXPECT_NE(status, VOREL_ERR_IO);
    EXPECT_THAT(vorel_last_error(), ::testing::Not(HasSubstr("model.gguf/model.onnx")));
}

// Argument checks that fail early return VOREL_ERR_INVALID_ARGUMENT and leave the last error text
// as it was.
TEST(TextArguments, EarlyChecksLeaveTheErrorTextAlone) {
    vorel_text_options_t options = quiet_options();
    vorel_text_embedding* h = nullptr;
    vorel_custom_model_t custom{};
    custom.model_data = "x";
    custom.tokenizer_json = "{}";
    vorel_custom_model_t no_model = custom;
    no_model.model_data = nullptr;
    vorel_custom_model_t no_tokenizer = custom;
    no_tokenizer.tokenizer_json = nullptr;
    vorel_text_options_t bad_model = options;
    bad_model.model = 44;
    vorel_text_options_t negative_model = options;
    negative_model.model = -1;

    // Leave a known text in the buffer; none of these calls may change it.
    vorel_text_options_t bad_backend = options;
    bad_backend.backend = 3;
    // Backend 3 is out of range. This call sets the known text that the later calls must not
    // change.
    ASSERT_EQ(vorel_text_embedding_create(&bad_backend, &h), VOREL_ERR_INVALID_ARGUMENT);
    ASSERT_STREQ(vorel_last_error(), "Invalid backend value in text embedding options");
    bad_backend.backend = -1;
    ASSERT_EQ(vorel_text_embedding_create(&bad_backend, &h), VOREL_ERR_INVALID_ARGUMENT);

    // All the calls run in order while the array is initialised. The cases cover null or empty
    // paths, null options, null outputs, models 44 and -1, and custom models lacking data or a
    // tokenizer.
    const vorel_status_t statuses[] = {
        vorel_text_embedding_create(nullptr, &h),
        vorel_text_embedding_create(&options, nullptr),
        vorel_text_embedding_create(&bad_model, &h),
        vorel_text_embedding_create(&negative_model, &h),
        vorel_text_embedding_create_v2(nullptr, &h),
        vorel_text_embedding_create_from_path(nullptr, &options, &h),
        vorel_text_embedding_create_from_path("", &options, &h),
        vorel_text_embedding_create_from_path("/tmp", nullptr, &h),
        vorel_text_embedding_create_from_path("/tmp", &options, nullptr),
        vorel_text_embedding_create_custom(nullptr, 0, 0, &h),
        vorel_text_embedding_create_custom(&custom, 0, 0, nullptr),
        vorel_text_embedding_create_custom(&no_model, 0, 0, &h),
        vorel_text_embedding_create_custom(&no_tokenizer, 0, 0, &h),
        vorel_text_embedding_create_from_gguf_path(nullptr, &options, &h),
        vorel_text_embedding_create_from_gguf_path("", &options, &h),
        vorel_text_embedding_create_from_gguf_path("x.gguf", &options, nullptr),
        vorel_text_embedding_create_from_gguf_model(nullptr, "f.gguf", &options, &h),
        vorel_text_embedding_create_from_gguf_model("org/repo", "", &options, &h),
        vorel_text_embedding_create_from_gguf_model("org/repo", "f.gguf", &options, nullptr),
    };
    for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) {
        EXPECT_EQ(statuses[i], VOREL_ERR_INVALID_ARGUMENT) << "case " << i;
    }
    // None of the failing calls wrote the handle.
    EXPECT_EQ(h, nullptr);
    EXPECT_STREQ(vorel_last_error(), "Invalid backend value in text embedding options");

    // Accessors of a null handle.
    EXPECT_EQ(vorel_text_embedding_dim(nullptr), 0);
    EXPECT_EQ(vorel_text_embedding_max_length(nullptr), 0);
    EXPECT_EQ(vorel_text_embedding_model_name(nullptr), nullptr);
    EXPECT_EQ(vorel_text_embedding_desc(nullptr), nullptr);
    EXPECT_EQ(vorel_text_embedding_desc_v2(nullptr), nullptr);
    vorel_text_embedding_stats_t s;
    // Filled with 0xFF so the checks can see that a null handle makes the call zero the output,
    // not just leave it alone.
    std::memset(&s, 0xFF, sizeof s);
    vorel_text_embedding_stats(nullptr, &s);
    EXPECT_EQ(s.total_texts, 0u);
    EXPECT_EQ(s.avg_latency_ms, 0.0);
    vorel_text_embedding_stats_v2_t s2;
    std::memset(&s2, 0xFF, sizeof s2);
    vorel_text_embedding_stats_v2(nullptr, &s2);
    const vorel_text_embedding_stats_v2_t zero{};
    EXPECT_EQ(std::memcmp(&s2, &zero, sizeof s2), 0);
    // A null output pointer and freeing a null handle are both accepted without crashing.
    vorel_text_embedding_stats(nullptr, nullptr);
    vorel_text_embedding_free(nullptr);
}

TEST(TextFromMemory, DefaultsAndFailures) {
    const std::string model = vorel::test::read_file(vorel::test::fixture_path("models/tiny-bert/model.onnx"));
    const std::string tokenizer = vorel::test::read_file(vorel::test::fixture_path("models/tiny-bert/tokenizer.json"));
    vorel_custom_model_t custom{};
    custom.model_data = model.data();
    custom.model_size = model.size();
    custom.tokenizer_json = tokenizer.data();
    custom.tokenizer_size = tokenizer.size();
    custom.pooling = VOREL_POOLING_CLS;
    custom.dim = 32;
    // A max_length of 0 is reported as 512 below.
    custom.max_length = 0;

    Handle h;
    // The second argument shows up as reserved0 (3) and the third as num_threads (1) in the
    // description.
    ASSERT_EQ(vorel_text_embedding_create_custom(&custom, 3, 1, h.out()), VOREL_OK) << vorel_last_error();
    const vorel_text_embedding_desc_v2_t* d = vorel_text_embedding_desc_v2(h.h);
    EXPECT_STREQ(d->base.model_name, "custom-model");
    EXPECT_EQ(d->base.max_length, 512);
    EXPECT_EQ(d->base.pooling, VOREL_POOLING_CLS);
    EXPECT_EQ(d->base.num_threads, 1);
    EXPECT_EQ(d->base.batch_size, 256);
    EXPECT_EQ(d->base.reserved0, 3);
    EXPECT_EQ(d->base.reserved1, 0);
    EXPECT_EQ(d->cache_capacity, 0);

    // The tokenizer text is taken by its size, not up to a terminator.
    custom.tokenizer_size = tokenizer.size() / 2;
    vorel_text_embedding* bad = nullptr;
    // Half the tokenizer's bytes cut its JSON short, so parsing fails with the exact message below
    // and no handle is written.
    EXPECT_EQ(vorel_text_embedding_create_custom(&custom, 0, 0, &bad), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_STREQ(vorel_last_error(), "Failed to parse tokenizer.json");
    EXPECT_EQ(bad, nullptr);

    custom.tokenizer_size = tokenizer.size();
    // A width must be in 1..65536: 0, -1 and 65537 are each rejected as arguments.
    for (const int32_t dim : {0, -1, 65537}) {
        custom.dim = dim;
        EXPECT_EQ(vorel_text_embedding_create_custom(&custom, 0, 0, &bad), VOREL_ERR_INVALID_ARGUMENT) << dim;
        EXPECT_EQ(bad, nullptr);
    }
    custom.dim = 32;

    // A third of the model's bytes loads as a runtime failure with a non-empty message.
    custom.model_size = model.size() / 3;
    EXPECT_EQ(vorel_text_embedding_create_custom(&custom, 0, 0, &bad), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_GT(std::strlen(vorel_last_error()), 0u);
    EXPECT_EQ(bad, nullptr);
}

TEST(Workers, AtMostEightAndTwicePerProcessor) {
    const vorel_worker_config_t w = vorel_detect_optimal_workers();
    EXPECT_GE(w.cores_online, 1);
    EXPECT_GE(w.cores_configured, w.cores_online);
    // Twice the online cores, capped at 8: 2 cores give 4 workers, and 6 cores give 8, not 12.
    EXPECT_EQ(w.workers, std::min(2 * w.cores_online, 8));
    EXPECT_EQ(w.threads_per_worker, 1);
    // The model name has no effect on the recommendation, even when it is null.
    EXPECT_EQ(vorel_recommended_workers_for_model("anything"), w.workers);
    EXPECT_EQ(vorel_recommended_workers_for_model(nullptr), w.workers);
}

}  // namespace
