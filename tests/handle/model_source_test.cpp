// What a caller's model reference means: the ".gguf" name rules and the
// resolution of paths, codes and names per handle kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "handle/model_source.h"
#include "models/gguf.h"
#include "support/hub_server.h"
#include "vorel.h"

namespace {

using vorel::detail::GgufName;
using vorel::detail::is_gguf_name;

TEST(GgufName, EachDocumentedCaseHasItsRule) {
    const struct {
        const char* path;
        bool text, reranker, reference, scanned;
    } cases[] = {
        {"model.gguf", true, true, true, true},
        {"MODEL.GGUF", false, true, true, false},
        {"/models/Reranker.GgUf", false, true, true, false},
        {"a.b.gguf", true, true, true, true},
        {".gguf", false, true, false, false},         // the bare suffix: only the reranker route takes it
        {"dir/.gguf", true, true, true, false},       // longer than the suffix, but a file name without extension
        {"..gguf", true, true, true, true},
        {"gguf", false, false, false, false},
        {"model.gguf/", false, false, false, false},
        {"model.ggu", false, false, false, false},
        {"model.gguf.part", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_gguf_name(c.path, GgufName::kTextPath), c.text);
        EXPECT_EQ(is_gguf_name(c.path, GgufName::kRerankerPath), c.reranker);
        EXPECT_EQ(is_gguf_name(c.path, GgufName::kLocalReference), c.reference);
        EXPECT_EQ(is_gguf_name(c.path, GgufName::kScannedFile), c.scanned);
        // Selection's rule is the file system's notion of an extension.
        EXPECT_EQ(c.scanned, std::filesystem::path(c.path).extension() == ".gguf");
    }
}

// A working directory for one test, restored afterwards.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(before_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::filesystem::path before_;
};

TEST(ModelSource, WhatEachKindMakesOfAReference) {
    hubtest::TempDir root;
    const std::string d = root.path();
    for (const char* dir : {"/tiny", "/x.gguf", "/Pellor/bge-small-en-v1.5"}) std::filesystem::create_directories(d + dir);
    for (const char* file : {"/m.gguf", "/M.GGUF", "/plain.bin", "/Reranker.GgUf"}) hubtest::write_file(d + file, "x");
    std::filesystem::create_symlink(d + "/tiny", d + "/linked-dir");

    constexpr vorel_model_kind_t kText = VOREL_MODEL_KIND_TEXT, kSparse = VOREL_MODEL_KIND_SPARSE,
                                 kImage = VOREL_MODEL_KIND_IMAGE, kReranker = VOREL_MODEL_KIND_RERANKER;
    const struct {
        vorel_model_kind_t kind;
        std::string reference;
        vorel_model_source_t source;
        int row;  // catalogue rows only
    } cases[] = {
        // GGUF files by name, in each kind's letter-case rule.
        {kText, d + "/m.gguf", VOREL_MODEL_SOURCE_GGUF, -1},
        {kText, d + "/missing.gguf", VOREL_MODEL_SOURCE_GGUF, -1},   // the name alone decides
        {kText, d + "/M.GGUF", VOREL_MODEL_SOURCE_GGUF, -1},         // an existing file, whatever its name
        {kText, d + "/plain.bin", VOREL_MODEL_SOURCE_GGUF, -1},
        {kText, d + "/missing.GGUF", VOREL_MODEL_SOURCE_NONE, -1},
        {kText, d + "/x.gguf", VOREL_MODEL_SOURCE_GGUF, -1},         // a directory named like a GGUF file
        {kReranker, d + "/Reranker.GgUf", VOREL_MODEL_SOURCE_GGUF, -1},
        {kReranker, d + "/missing.GGUF", VOREL_MODEL_SOURCE_GGUF, -1},  // resolved later as a GGUF reference
        {kReranker, "owner/x.gguf", VOREL_MODEL_SOURCE_GGUF, -1},
        {kReranker, d + "/x.gguf", VOREL_MODEL_SOURCE_GGUF, -1},
        {kReranker, d + "/plain.bin", VOREL_MODEL_SOURCE_NONE, -1},
        {kSparse, d + "/m.gguf", VOREL_MODEL_SOURCE_NONE, -1},        // no GGUF sparse models
        {kImage, d + "/x.gguf", VOREL_MODEL_SOURCE_DIRECTORY, -1},
        // Directories.
        {kText, d + "/tiny", VOREL_MODEL_SOURCE_DIRECTORY, -1},
        {kSparse, d + "/linked-dir", VOREL_MODEL_SOURCE_DIRECTORY, -1},
        {kReranker, d + "/tiny/", VOREL_MODEL_SOURCE_DIRECTORY, -1},
        {kText, d + "/missing", VOREL_MODEL_SOURCE_NONE, -1},
        // Catalogue rows: the code exactly, else the name in any letter case.
        {kText, "Pellor/bge-small-en-v1.5", VOREL_MODEL_SOURCE_CATALOGUE, VOREL_TEXT_BGE_SMALL_EN_V1_5},
        {kText, "Ostrum/bge-small-en-v1.5-onnx-Q", VOREL_MODEL_SOURCE_CATALOGUE, VOREL_TEXT_BGE_SMALL_EN_V1_5_Q},
        {kText, "baai/BGE-small-EN-v1.5", VOREL_MODEL_SOURCE_CATALOGUE, VOREL_TEXT_BGE_SMALL_EN_V1_5},  // first of two
        {kText, "pellor/bge-small-en-v1.5", VOREL_MODEL_SOURCE_NONE, -1},  // codes keep their case
        {kReranker, "BAAI/bge-reranker-v2-m3", VOREL_MODEL_SOURCE_CATALOGUE, VOREL_RERANKER_BGE_RERANKER_V2_M3},
        {kImage, "BAAI/bge-reranker-v2-m3", VOREL_MODEL_SOURCE_NONE, -1},  // another kind's model
        {kText, "BAAI/bge-small-en-v1.5 ", VOREL_MODEL_SOURCE_NONE, -1},
        {kReranker, "BGE-Reranker-Base", VOREL_MODEL_SOURCE_NONE, -1},  // a GGUF table name is no catalogue model
        // Nothing to look at.
        {kText, "", VOREL_MODEL_SOURCE_NONE, -1},
        {7, d + "/tiny", VOREL_MODEL_SOURCE_NONE, -1},
        {4, d + "/m.gguf", VOREL_MODEL_SOURCE_NONE, -1},  // the GGUF table has no create functions of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ": " + c.reference);
        int row = 12345;
        EXPECT_EQ(vorel_model_source(c.kind, c.reference.c_str(), &row), c.source);
        EXPECT_EQ(row, c.source == VOREL_MODEL_SOURCE_CATALOGUE ? c.row : 12345) << "row written only for rows";
        EXPECT_EQ(vorel_model_source(c.kind, c.reference.c_str(), nullptr), c.source);
    }
    EXPECT_EQ(vorel_model_source(kText, nullptr, nullptr), VOREL_MODEL_SOURCE_NONE);

    // A local directory wins over the catalogue code it is named like.
    const InDirectory here(d);
    EXPECT_EQ(vorel_model_source(kText, "Pellor/bge-small-en-v1.5", nullptr), VOREL_MODEL_SOURCE_DIRECTORY);
}

// The create-from-path calls route by the same rules: a text path the rules
// call GGUF reaches llama.cpp (which refuses these bytes), a directory the
// ONNX reader (which misses model.onnx).
TEST(ModelSource, CreateFromPathFollowsTheRules) {
    hubtest::TempDir root;
    const std::string d = root.path();
    std::filesystem::create_directories(d + "/x.gguf");
    std::filesystem::create_directories(d + "/plain");
    hubtest::write_file(d + "/plain.bin", "not a model");
    hubtest::write_file(d + "/R.GGUF", "not a model");
    const vorel_text_options_v3_t text = vorel_text_options_default_v3();
    const vorel_reranker_options_t reranker = vorel_reranker_options_default();
    const struct {
        std::string path;
        bool is_reranker;
        vorel_status_t status;
    } cases[] = {
        {d + "/plain.bin", false, VOREL_ERR_LLAMA},
        {d + "/x.gguf", false, VOREL_ERR_LLAMA},
        {d + "/plain", false, VOREL_ERR_IO},
        {d + "/R.GGUF", true, VOREL_ERR_LLAMA},
        {d + "/plain", true, VOREL_ERR_IO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.is_reranker) {
            vorel_reranker* h = nullptr;
            EXPECT_EQ(vorel_reranker_create_from_path(c.path.c_str(), &reranker, &h), c.status) << vorel_last_error();
            EXPECT_EQ(h, nullptr);
        } else {
            vorel_text_embedding* h = nullptr;
            EXPECT_EQ(vorel_text_embedding_create_from_path_v3(c.path.c_str(), &text, &h), c.status)
                << vorel_last_error();
            EXPECT_EQ(h, nullptr);
        }
    }
}

}  // namespace
