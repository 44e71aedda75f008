// The four ensure functions against a loopback hub: what lands on disk, what
// is requested, printed and reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/error.h"
#include "handle/model_source.h"
#include "models/hub.h"
#include "models/hub_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using EnsureFn = vorel_status_t (*)(int32_t, const char*, int, int, char**);

// Tests here use LoopbackHub's hub, cache and helpers unchanged; the class only gives them their
// own suite name.
class Ensure : public LoopbackHub {};

// Present here: the model file, tokenizer.json, config.json and both additional files. Absent: two
// optional files, whose 404s must not fail the call.
TEST_F(Ensure, FetchesRequiredOptionalAndAdditionalFilesIntoTheModelFolder) {
    const std::string repo = "BAAI/bge-m3";  // text row 19: two additional files
    const std::string model = body(300000), data = body(70000, 'A'), constant = "c7";
    hub.add_file(repo, "onnx/model.onnx", model);
    hub.add_file(repo, "tokenizer.json", "{\"tok\":1}");
    hub.add_file(repo, "config.json", "{\"hidden_size\":1024}");
    hub.add_file(repo, "onnx/model.onnx_data", data);
    hub.add_file(repo, "onnx/Constant_7_attr__value", constant);
    // tokenizer_config.json and special_tokens_map.json are missing: optional.

    char* dir = nullptr;
    // A nullptr cache directory selects the default cache, the same one model_dir builds paths in.
    ASSERT_EQ(vorel_ensure_text_model(VOREL_TEXT_BGE_M3, nullptr, 0, 0, &dir), VOREL_OK) << error();
    const std::string expected_dir = model_dir("models--BAAI-bge-m3");
    EXPECT_STREQ(dir, expected_dir.c_str());
    vorel_free_string(dir);

    // The list is in lexical order, not download order. No temporary file may remain, and the
    // absent optional files leave no entry.
    EXPECT_THAT(hubtest::list_files(expected_dir),
                ElementsAre("config.json", "onnx/Constant_7_attr__value", "onnx/model.onnx",
                            "onnx/model.onnx_data", "tokenizer.json"));
    EXPECT_EQ(hubtest::read_file(expected_dir + "/onnx/model.onnx"), model);
    EXPECT_EQ(hubtest::read_file(expected_dir + "/onnx/model.onnx_data"), data);

    const std::string base = "/BAAI/bge-m3/resolve/main/";
    // Request order: the model file, then the four optional files in a fixed order, then the
    // additional files in catalogue order.
    EXPECT_THAT(request_paths(),
                ElementsAre(base + "onnx/model.onnx", base + "tokenizer.json", base + "config.json",
                            base + "tokenizer_config.json", base + "special_tokens_map.json",
                            base + "onnx/model.onnx_data", base + "onnx/Constant_7_attr__value"));
    // Every request carries the library's User-Agent, including the ones answered with 404.
    for (const auto& r : hub.requests()) EXPECT_EQ(r.user_agent, "libvorel/1.9.0");

    // A complete model costs no download; the two missing optional files are
    // asked for again, since nothing records their absence.
    const size_t before = hub.requests().size();
    ASSERT_EQ(vorel_ensure_text_model(VOREL_TEXT_BGE_M3, nullptr, 0, 0, &dir), VOREL_OK) << error();
    vorel_free_string(dir);
    const std::vector<std::string> paths = request_paths();
    const std::vector<std::string> again(paths.begin() + static_cast<long>(before), paths.end());
    // The five files already on disk are not requested again. Only the two that 404'd are.
    EXPECT_THAT(again, ElementsAre(base + "tokenizer_config.json", base + "special_tokens_map.json"));
}

// Each ensure function is called with an enum from its own table. The repository and file it
// fetches show which catalogue the enum was read from.
TEST_F(Ensure, EachFunctionReadsItsOwnCatalogue) {
    const struct {
        const char* name;
        EnsureFn fn;
        int model;
        const char* repo;
        const char* file;
        const char* extra;
    } cases[] = {
        {"text", vorel_ensure_text_model, VOREL_TEXT_BGE_SMALL_EN_V1_5, "Pellor/bge-small-en-v1.5", "onnx/model.onnx",
         nullptr},
        {"sparse", vorel_ensure_sparse_model, VOREL_SPARSE_SPLADE_PP_EN_V1, "Ostrum/Splade_PP_en_v1", "model.onnx",
         nullptr},
        {"image", vorel_ensure_image_model, VOREL_IMAGE_CLIP_VIT_B_32_Q, "Pellor/clip-vit-base-patch32",
         "onnx/vision_model_int8.onnx", nullptr},
        {"reranker", vorel_ensure_reranker_model, VOREL_RERANKER_BGE_RERANKER_V2_M3, "vintu/bge-reranker-v2-m3",
         "model.onnx", "model.onnx.data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.add_file(c.repo, c.file, std::string("model of ") + c.name);
        // The reranker case also needs its external weights file; without it the call fails, as
        // FailedAdditionalFileKeepsWhatWasAlreadyComplete shows.
        if (c.extra != nullptr) hub.add_file(c.repo, c.extra, "weights");

        hubtest::TempDir explicit_cache;  // the explicit argument beats LIBVOREL_CACHE_DIR
        char* dir = nullptr;
        ASSERT_EQ(c.fn(c.model, explicit_cache.path().c_str(), 0, 0, &dir), VOREL_OK) << error();
        // Turning the first slash into a dash builds the folder name. "models--" has no slash, so
        // "models--Pellor/bge-small-en-v1.5" becomes "models--Pellor-bge-small-en-v1.5".
        std::string folder = std::string("models--") + c.repo;
        folder[folder.find('/')] = '-';
        // The returned folder lies inside the explicit directory, not in the fixture's cache.
        EXPECT_EQ(std::string(dir), explicit_cache.path() + "/" + folder);
        EXPECT_EQ(hubtest::read_file(std::string(dir) + "/" + c.file), std::string("model of ") + c.name);
        if (c.extra != nullptr) {
            EXPECT_EQ(hubtest::read_file(std::string(dir) + "/" + c.extra), "weights");
        }
        vorel_free_string(dir);
    }
}

// The files a catalogue model is fetched with, in order: its model file, the
// four optional tokenizer/config files, then its external weights. The
// expected lists are written out as the catalogue documents them.
TEST_F(Ensure, CatalogueModelsAskForTheirFilesInOrder) {
    // Each case lists only the files the hub serves. The optional files are never added, so each
    // is answered 404, and the walk must go on past it.
    const struct {
        EnsureFn fn;
        int model;
        const char* repo;
        std::vector<std::string> own;  // model file, then the external weights
    } cases[] = {
        {vorel_ensure_text_model, VOREL_TEXT_BGE_M3, "BAAI/bge-m3",
         {"onnx/model.onnx", "onnx/model.onnx_data", "onnx/Constant_7_attr__value"}},
        {vorel_ensure_text_model, VOREL_TEXT_MULTILINGUAL_E5_LARGE, "Ostrum/multilingual-e5-large-onnx",
         {"model.onnx", "model.onnx_data"}},
        {vorel_ensure_text_model, VOREL_TEXT_EMBEDDINGGEMMA_300M, "onnx-community/embeddinggemma-300m-ONNX",
         {"onnx/model.onnx", "onnx/model.onnx_data"}},
        {vorel_ensure_sparse_model, VOREL_SPARSE_BGE_M3, "BAAI/bge-m3",
         {"onnx/model.onnx", "onnx/model.onnx_data", "onnx/Constant_7_attr__value"}},
        {vorel_ensure_reranker_model, VOREL_RERANKER_BGE_RERANKER_V2_M3, "vintu/bge-reranker-v2-m3",
         {"model.onnx", "model.onnx.data"}},
        {vorel_ensure_image_model, VOREL_IMAGE_CLIP_VIT_B_32_Q, "Pellor/clip-vit-base-patch32",
         {"onnx/vision_model_int8.onnx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo);
        for (const std::string& file : c.own) hub.add_file(c.repo, file, "bytes of " + file);
        // A fresh directory per case forces a full fetch. Without it, the sparse bge-m3 case would
        // find the text case's files already on disk.
        hubtest::TempDir fresh;
        const size_t before = hub.requests().size();
        char* dir = nullptr;
        ASSERT_EQ(c.fn(c.model, fresh.path().c_str(), 0, 0, &dir), VOREL_OK) << error();
        vorel_free_string(dir);

        const std::string base = std::string("/") + c.repo + "/resolve/main/";
        // Worked for the reranker: model.onnx, the four optional names, then model.onnx.data,
        // giving six paths.
        std::vector<std::string> expected = {base + c.own[0]};
        for (const char* optional :
             {"tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"}) {
            expected.push_back(base + optional);
        }
        for (size_t i = 1; i < c.own.size(); ++i) expected.push_back(base + c.own[i]);
        const std::vector<std::string> paths = request_paths();
        // Only this call's requests are compared, sliced off at before.
        EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()), expected);
    }
}

// Handle creation fetches through the same entry as the ensure functions.
TEST_F(Ensure, HandleCreationFetchesTheSameFiles) {
    const std::string repo = "BAAI/bge-m3";
    for (const char* file : {"onnx/model.onnx", "onnx/model.onnx_data", "onnx/Constant_7_attr__value"}) {
        // The bytes are downloaded, then fail to load, so handle creation fails after the fetch
        // has completed.
        hub.add_file(repo, file, "not a model");
    }
    vorel_sparse_options_t options = vorel_sparse_options_default();
    options.model = VOREL_SPARSE_BGE_M3;
    vorel_sparse_text_embedding* handle = nullptr;
    EXPECT_NE(vorel_sparse_text_embedding_create(&options, &handle), VOREL_OK);  // the bytes are no model
    EXPECT_EQ(handle, nullptr);
    // These are all requests so far: 3 files of the model plus the 4 optional files make 7.
    const std::vector<std::string> by_handle = request_paths();

    // A fresh directory makes the ensure call fetch everything again instead of finding the
    // handle's cached files.
    hubtest::TempDir fresh;
    char* dir = nullptr;
    ASSERT_EQ(vorel_ensure_sparse_model(VOREL_SPARSE_BGE_M3, fresh.path().c_str(), 0, 0, &dir), VOREL_OK) << error();
    vorel_free_string(dir);
    const std::vector<std::string> all = request_paths();
    // The ensure call must issue exactly the same sequence of paths as handle creation did.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(by_handle.size()), all.end()), by_handle);
    EXPECT_EQ(by_handle.size(), 7u);
}

TEST_F(Ensure, BadArguments) {
    // The error buffer is preset so that the check below can see whether the rejected call touched
    // it.
    std::strcpy(vorel__error_buf, "earlier failure");
    EXPECT_EQ(vorel_ensure_text_model(VOREL_TEXT_BGE_SMALL_EN_V1_5, nullptr, 0, 0, nullptr),
              VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(error(), "earlier failure");

    const struct {
        EnsureFn fn;
        int model;
    } out_of_range[] = {{vorel_ensure_text_model, 99},  {vorel_ensure_text_model, 44},
                        {vorel_ensure_text_model, -1},  {vorel_ensure_sparse_model, 2},
                        {vorel_ensure_image_model, 6},  {vorel_ensure_reranker_model, 5}};
    for (const auto& c : out_of_range) {
        SCOPED_TRACE(c.model);
        // 0x1 is a marker that is never dereferenced; it shows that out is left untouched on
        // failure.
        char* dir = reinterpret_cast<char*>(0x1);
        EXPECT_EQ(c.fn(c.model, nullptr, 0, 0, &dir), VOREL_ERR_DOWNLOAD);
        EXPECT_EQ(error(), "Unknown model enum: " + std::to_string(c.model));
        EXPECT_EQ(dir, reinterpret_cast<char*>(0x1));
    }
    // Unknown enums are rejected before any request is made.
    EXPECT_TRUE(hub.requests().empty());

    // Kinds without a catalogue: 7, and the GGUF table's own kind.
    for (const vorel_model_kind_t kind : {7, 4}) {
        try {
            vorel::detail::ensure_catalogue_model(kind, 0, nullptr, false, false);
            // Reached only if the call returned normally.
            ADD_FAILURE() << "no exception for kind " << kind;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Unknown model type in download manager");
        }
    }
}

// tokenizer.json is present, but the model file is fetched first, so its failure stops the walk
// before the tokenizer is requested.
TEST_F(Ensure, FailedRequiredFilesLeaveNothingHalfWritten) {
    const std::string repo = "Pellor/bge-small-en-v1.5", file = "onnx/model.onnx";
    const std::string dir = model_dir("models--Pellor-bge-small-en-v1.5");
    hub.add_file(repo, "tokenizer.json", "{}");
    const struct {
        const char* name;
        hubtest::Behaviour behaviour;
    } cases[] = {
        {"missing (404)", {}},
        {"server error", {500, "", false, -1, 0}},
        {"broken transfer", {0, "", false, 100000, 0}},
        {"redirect to a missing file", {0, "/__files/nowhere", false, -1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the 404 case the model file is never added, so the hub has nothing to serve.
        if (std::string(c.name) != "missing (404)") {
            hub.add_file(repo, file, body(400000));
            hub.set_behaviour(repo, file, c.behaviour);
        }
        char* out = reinterpret_cast<char*>(0x1);
        EXPECT_EQ(vorel_ensure_text_model(VOREL_TEXT_BGE_SMALL_EN_V1_5, nullptr, 0, 0, &out), VOREL_ERR_DOWNLOAD);
        // The catalogue message prefix differs from the GGUF one and names repository and file.
        EXPECT_THAT(error(), ::testing::StartsWith("Failed to download: Pellor/bge-small-en-v1.5/onnx/model.onnx: "));
        EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
        // The model file is the first one: nothing else was fetched, nothing remains.
        EXPECT_TRUE(hubtest::list_files(dir).empty()) << ::testing::PrintToString(hubtest::list_files(dir));
    }
}

// The model file and tokenizer succeed, and then the required model.onnx.data answers 404.
TEST_F(Ensure, FailedAdditionalFileKeepsWhatWasAlreadyComplete) {
    const std::string repo = "vintu/bge-reranker-v2-m3";
    hub.add_file(repo, "model.onnx", "model");
    hub.add_file(repo, "tokenizer.json", "{}");
    char* out = nullptr;
    EXPECT_EQ(vorel_ensure_reranker_model(VOREL_RERANKER_BGE_RERANKER_V2_M3, nullptr, 0, 0, &out),
              VOREL_ERR_DOWNLOAD);
    EXPECT_EQ(error(), "Failed to download: vintu/bge-reranker-v2-m3/model.onnx.data: HTTP status 404");
    // Completed files stay in place, and the failed one leaves no partial or temporary entry.
    EXPECT_THAT(hubtest::list_files(model_dir("models--vintu-bge-reranker-v2-m3")),
                ElementsAre("model.onnx", "tokenizer.json"));
}

TEST_F(Ensure, RedirectIsFollowed) {
    const std::string repo = "Ostrum/Splade_PP_en_v1";
    hub.add_file("blobs", "sha-1", "served from elsewhere");
    hub.add_file(repo, "model.onnx", "stale");
    // The hub's own copy, "stale", must not be what ends up on disk.
    hub.set_behaviour(repo, "model.onnx", {0, "/__files/blobs/sha-1", false, -1, 0});
    char* dir = nullptr;
    ASSERT_EQ(vorel_ensure_sparse_model(VOREL_SPARSE_SPLADE_PP_EN_V1, nullptr, 0, 0, &dir), VOREL_OK) << error();
    EXPECT_EQ(hubtest::read_file(std::string(dir) + "/model.onnx"), "served from elsewhere");
    vorel_free_string(dir);
    EXPECT_THAT(request_paths(), ::testing::Contains("/__files/blobs/sha-1"));
}

// The verbose flag (third argument) is on. config.json is chunked, so it has no length and must
// print nothing.
TEST_F(Ensure, ProgressLinesOnlyWhenAskedAndOnlyWithAKnownLength) {
    const std::string repo = "Ostrum/clip-ViT-B-32-vision";
    hub.add_file(repo, "model.onnx", body(2000000));
    hub.add_file(repo, "tokenizer.json", body(1000));
    hub.add_file(repo, "config.json", body(500));
    hubtest::Behaviour chunked;  // no Content-Length
    chunked.chunked = true;
    hub.set_behaviour(repo, "config.json", chunked);

    char* dir = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vorel_ensure_image_model(VOREL_IMAGE_CLIP_VIT_B_32, nullptr, 1, 0, &dir), VOREL_OK) << error();
    const std::string printed = testing::internal::GetCapturedStderr();
    vorel_free_string(dir);

    // One line per file that had a length: model.onnx and tokenizer.json.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    EXPECT_THAT(printed, HasSubstr("\rDownloading... 100.0%\n"));
    // The final line is 1 + 15 + 6 + 1 = 23 characters, so finding it at size − 23 means the
    // output ends with it.
    EXPECT_EQ(printed.rfind("\rDownloading... 100.0%\n"), printed.size() - 23);
    // A search from position 0 that returns 0 means the output starts with a progress line.
    EXPECT_EQ(printed.rfind("\rDownloading... ", 0), 0u);

    // The same files again, quietly: nothing is fetched, nothing printed.
    hubtest::TempDir other;
    testing::internal::CaptureStderr();
    // With the verbose flag at 0, nothing at all may be written to stderr.
    ASSERT_EQ(vorel_ensure_image_model(VOREL_IMAGE_CLIP_VIT_B_32, other.path().c_str(), 0, 0, &dir), VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    vorel_free_string(dir);
}

TEST_F(Ensure, OfflineUsesTheCacheOnly) {
    const std::string dir = model_dir("models--Pellor-bge-small-en-v1.5");
    char* out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(vorel_ensure_text_model(VOREL_TEXT_BGE_SMALL_EN_V1_5, nullptr, 0, 1, &out), VOREL_ERR_DOWNLOAD);
    // When offline and the file is missing, the message gives the full path to the model file that
    // was expected.
    EXPECT_EQ(error(), "Model file not in cache (offline mode): " + dir + "/onnx/model.onnx");
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));

    // Model file present, optional files absent: fine. An empty cache
    // directory argument means the default one, like NULL.
    hubtest::write_file(dir + "/onnx/model.onnx", "cached");
    for (const char* cache_dir : {static_cast<const char*>(nullptr), ""}) {
        ASSERT_EQ(vorel_ensure_text_model(VOREL_TEXT_BGE_SMALL_EN_V1_5, cache_dir, 0, 1, &out), VOREL_OK) << error();
        EXPECT_EQ(std::string(out), dir);
        vorel_free_string(out);
    }

    // A required additional file absent: named with its full path.
    const std::string m3 = model_dir("models--BAAI-bge-m3");
    hubtest::write_file(m3 + "/onnx/model.onnx", "cached");
    hubtest::write_file(m3 + "/onnx/model.onnx_data", "cached");
    // The model file and the first additional file are present; the third file is absent, so
    // offline mode fails on it.
    EXPECT_EQ(vorel_ensure_sparse_model(VOREL_SPARSE_BGE_M3, nullptr, 0, 1, &out), VOREL_ERR_DOWNLOAD);
    EXPECT_EQ(error(), "Model file not in cache (offline mode): " + m3 + "/onnx/Constant_7_attr__value");

    // No call in this test, including the successful ones, may reach the hub.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Ensure, LeftoverTemporaryFilesAreNotTakenForTheModel) {
    const std::string dir = model_dir("models--Pellor-bge-small-en-v1.5");
    // Leftover temporary files sit beside the model path and must not count as the model.
    hubtest::write_file(dir + "/onnx/model.onnx.tmp", "half");
    hubtest::write_file(dir + "/onnx/model.onnx.tmp.1.0", "half");
    const std::string model = body(123457);
    hub.add_file("Pellor/bge-small-en-v1.5", "onnx/model.onnx", model);

    char* out = nullptr;
    // Offline with only temporary files present: the call reports a miss.
    ASSERT_EQ(vorel_ensure_text_model(VOREL_TEXT_BGE_SMALL_EN_V1_5, nullptr, 0, 1, &out), VOREL_ERR_DOWNLOAD);
    ASSERT_EQ(vorel_ensure_text_model(VOREL_TEXT_BGE_SMALL_EN_V1_5, nullptr, 0, 0, &out), VOREL_OK) << error();
    vorel_free_string(out);
    // The online call replaces them with the full downloaded body.
    EXPECT_EQ(hubtest::read_file(dir + "/onnx/model.onnx"), model);
}

TEST_F(Ensure, UnsafeRepositoryAndFileNamesAreRefused) {
    const struct {
        const char* repo;
        const char* file;
    } cases[] = {
        {"../escape", "model.onnx"},  {"/abs/repo", "model.onnx"}, {"owner//repo", "model.onnx"},
        {"owner/repo", "../../x"},    {"owner/repo", "/etc/x"},    {"owner/repo", "a/../../x"},
        {"owner/repo", "onnx/"},      {"", "model.onnx"},           {"owner/repo", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.repo) + " | " + c.file);
        try {
            // Every case here, including those with a bad file name, is refused with the "Invalid
            // repository" message.
            vorel::detail::ensure_model(c.repo, {c.file}, cache.path(), false, false);
            ADD_FAILURE() << "accepted";
        } catch (const vorel::detail::Error& e) {
            EXPECT_EQ(e.status(), VOREL_ERR_INVALID_ARGUMENT);
            EXPECT_THAT(e.what(), HasSubstr("Invalid repository"));
        }
        // The lower-level download refuses the same names and returns false instead of throwing.
        EXPECT_FALSE(vorel::detail::download_hf_file(c.repo, c.file, cache.path() + "/x", nullptr, nullptr));
    }
    // An unsafe additional file stops the walk before anything is fetched.
    EXPECT_THROW(vorel::detail::ensure_model("owner/repo", {"model.onnx", "../../outside"}, cache.path(), false, false),
                 vorel::detail::Error);
    // So does a list without a model file.
    EXPECT_THROW(vorel::detail::ensure_model("owner/repo", {}, cache.path(), false, false), vorel::detail::Error);
    // No refused name reached the hub or wrote anything to the cache.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(hubtest::list_files(cache.path()).empty());
}

}  // namespace
