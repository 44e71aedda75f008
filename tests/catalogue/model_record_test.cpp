// The model record and its views: the public rows, the GGUF table and the
// selection list are read from the entries, presets agree with the option
// defaults, and the facts other work adds (prompts, Matryoshka sizes) stay
// well formed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/model_record.h"
#include "vorel.h"

namespace {

using namespace vorel::detail;

// Gives gtest comparable text for a C string that may be null; null becomes the literal "(null)".
std::string text_or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// For each public kind, every row of catalogue_of must match its record field by field, and rows
// -1 and count must give null.
TEST(ModelRecord, PublicTablesAreViewsOfTheEntries) {
    const struct {
        vorel_model_kind_t kind;
        int count;
    } kinds[] = {{VOREL_MODEL_KIND_TEXT, kTextModelCount},
                 {VOREL_MODEL_KIND_SPARSE, kSparseModelCount},
                 {VOREL_MODEL_KIND_IMAGE, kImageModelCount},
                 {VOREL_MODEL_KIND_RERANKER, kRerankerModelCount}};
    for (const auto& k : kinds) {
        const Catalogue table = catalogue_of(k.kind);
        ASSERT_EQ(table.count, k.count);
        for (int row = 0; row < k.count; ++row) {
            SCOPED_TRACE(testing::Message() << "kind " << k.kind << " row " << row);
            const ModelRecord* r = model_record(k.kind, row);
            ASSERT_NE(r, nullptr);
            const vorel_model_info_t& info = table.rows[row];
            // Both sides are C strings, so EXPECT_EQ compares addresses: each public row must
            // point at the record's own text, not a copy.
            EXPECT_EQ(info.model_name, r->name);
            EXPECT_EQ(info.model_code, r->repository);
            EXPECT_EQ(info.model_file, r->file);
            EXPECT_EQ(info.description, r->description);
            EXPECT_EQ(info.dim, r->dim);
            EXPECT_EQ(info.max_length, r->max_length);
            EXPECT_EQ(info.pooling, r->pooling);
            EXPECT_EQ(info.quantization, r->quantization);
            // The extra files reported per row must be the record's own extra_files.
            EXPECT_EQ(vorel__get_additional_files(row, k.kind), r->extra_files);
        }
        for (int bad : {-1, k.count}) EXPECT_EQ(model_record(k.kind, bad), nullptr);
    }
    // Kind 7 matches no catalogue, so the lookup gives null.
    EXPECT_EQ(model_record(7, 0), nullptr);
    EXPECT_EQ(catalogue_of(kModelKindGguf).rows, nullptr);  // not a public catalogue kind

    const vorel_gguf_model_info_t* gguf = nullptr;
    int count = 0;
    ASSERT_EQ(vorel_list_gguf_models(&gguf, &count), VOREL_OK);
    ASSERT_EQ(count, kGgufModelCount);
    for (int row = 0; row < count; ++row) {
        const ModelRecord* r = model_record(kModelKindGguf, row);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(gguf[row].name, r->name);
        EXPECT_EQ(gguf[row].url, r->url);
        // The download URL must be the fixed host prefix, then the repository, then
        // "/resolve/main/", then the file, so a record cannot list one file and download another.
        EXPECT_EQ(std::string(r->url), std::string("https://huggingface.co/") + r->repository + "/resolve/main/" + r->file);
        EXPECT_EQ(gguf[row].base_model, r->base_model);
        EXPECT_EQ(gguf[row].size_mb, r->size_mb);
        EXPECT_EQ(gguf[row].reserved, 4);
    }

    // Every selection rank from 0 to kSelectableModelCount - 1 must belong to exactly one record,
    // and g_models at that rank must mirror its code, name, quality and dimension.
    for (int rank = 0; rank < kSelectableModelCount; ++rank) {
        const SelectableModel& s = g_models[rank];
        int found = 0;
        for (const ModelRecord& r : model_records()) {
            if (r.selection_rank != rank) continue;
            ++found;
            EXPECT_EQ(s.model_code, r.repository);
            EXPECT_EQ(s.name, r.selection_name);
            EXPECT_EQ(s.quality, r.selection_quality);
            EXPECT_EQ(s.dim, r.dim);
        }
        EXPECT_EQ(found, 1) << rank;
    }
}

TEST(ModelRecord, PresetsAgreeWithTheDefaultsAndTheModeRecommendations) {
    // Maps a preset to its record's row, or -1 when the kind has no model for that preset, as for
    // the image fast preset below.
    const auto row_of = [](vorel_model_kind_t kind, ModelPreset preset) {
        const ModelRecord* r = preset_model(kind, preset);
        return r != nullptr ? r->row : -1;
    };
    EXPECT_EQ(row_of(VOREL_MODEL_KIND_TEXT, kPresetDefault), vorel_text_options_default().model);
    EXPECT_EQ(row_of(VOREL_MODEL_KIND_SPARSE, kPresetDefault), vorel_sparse_options_default().model);
    EXPECT_EQ(row_of(VOREL_MODEL_KIND_IMAGE, kPresetDefault), vorel_image_options_default().model);
    EXPECT_EQ(row_of(VOREL_MODEL_KIND_RERANKER, kPresetDefault), vorel_reranker_options_default().model);
    // Compares addresses: the default GGUF model must be the element of vorel__gguf_models at the
    // default preset's row.
    EXPECT_EQ(vorel_default_gguf_model(), &vorel__gguf_models[row_of(kModelKindGguf, kPresetDefault)]);

    const struct {
        vorel_autotune_mode_t mode;
        ModelPreset preset;
        vorel_text_model_t model;
    } modes[] = {{VOREL_AUTOTUNE_FAST, kPresetFast, VOREL_TEXT_PARAPHRASE_MULTILINGUAL_MINILM_L12_V2_Q},
                 {VOREL_AUTOTUNE_BALANCED, kPresetBalanced, VOREL_TEXT_BGE_SMALL_EN_V1_5},
                 {VOREL_AUTOTUNE_QUALITY, kPresetQuality, VOREL_TEXT_BGE_BASE_EN_V1_5}};
    // Each autotune mode must reach the same text model through its preset and through the public
    // recommendation.
    for (const auto& m : modes) {
        EXPECT_EQ(row_of(VOREL_MODEL_KIND_TEXT, m.preset), m.model);
        EXPECT_EQ(vorel_recommended_model_for_mode(m.mode), m.model);
    }
    EXPECT_EQ(row_of(VOREL_MODEL_KIND_IMAGE, kPresetFast), -1);
}

TEST(ModelRecord, DownloadsTwinsAndOutputs) {
    const struct {
        vorel_model_kind_t kind;
        int row;
        std::string repository;
        std::vector<std::string> files;
    } downloads[] = {
        {VOREL_MODEL_KIND_TEXT, VOREL_TEXT_BGE_M3, "BAAI/bge-m3",
         {"onnx/model.onnx", "onnx/model.onnx_data", "onnx/Constant_7_attr__value"}},
        {VOREL_MODEL_KIND_TEXT, VOREL_TEXT_BGE_SMALL_EN_V1_5, "Pellor/bge-small-en-v1.5", {"onnx/model.onnx"}},
        {VOREL_MODEL_KIND_RERANKER, VOREL_RERANKER_BGE_RERANKER_V2_M3, "vintu/bge-reranker-v2-m3",
         {"model.onnx", "model.onnx.data"}},
        {kModelKindGguf, 0, "BrennaKolt/snowflake-arctic-embed-xs-gguf", {"snowflake-arctic-embed-xs--Q4_K_M.GGUF"}},
    };
    // repository_files must give each record's repository and its ordered file list, the main file
    // first and its extra files after.
    for (const auto& d : downloads) {
        const RepositoryFiles files = repository_files(*model_record(d.kind, d.row));
        EXPECT_EQ(files.repository, d.repository);
        EXPECT_EQ(files.files, d.files);
    }

    const struct {
        int row;
        const char* twin;
    } twins[] = {{VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_XS, "Snowflake-XS-Q4"},
                 {VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_S_Q, "Snowflake-S-Q4"},
                 {VOREL_TEXT_ALL_MINILM_L6_V2_Q, "MiniLM-L6-Q4"},
                 {VOREL_TEXT_BGE_SMALL_EN_V1_5, nullptr}};
    for (const auto& t : twins) {
        // A text model's twin is the GGUF record reached from it; some text models have none, and
        // a GGUF record has no twin of its own.
        const ModelRecord* twin = gguf_twin(*model_record(VOREL_MODEL_KIND_TEXT, t.row));
        EXPECT_EQ(text_or_null(twin != nullptr ? twin->name : nullptr), text_or_null(t.twin)) << t.row;
    }
    EXPECT_EQ(gguf_twin(*model_record(kModelKindGguf, 0)), nullptr);

    // Only EmbeddingGemma's handle asks for an output by name.
    for (const ModelRecord& r : model_records()) {
        const bool gemma = r.kind == VOREL_MODEL_KIND_TEXT && r.row == VOREL_TEXT_EMBEDDINGGEMMA_300M;
        EXPECT_EQ(text_or_null(r.output_name), gemma ? "sentence_embedding" : "(null)") << r.name;
    }
}

// Facts filled per model by later work: prompts only on text models, and
// Matryoshka sizes positive, strictly decreasing, within the dimension and
// 0-terminated.
TEST(ModelRecord, PromptsAndMatryoshkaSizesAreWellFormed) {
    // Non-text records carry no prompts or sizes. For text records previous starts at dim + 1, so
    // the first size may equal dim; the scan stops at 0 or after 64 entries, and reaching 64 means
    // no terminator was found.
    for (const ModelRecord& r : model_records()) {
        SCOPED_TRACE(text_or_null(r.name));
        if (r.kind != VOREL_MODEL_KIND_TEXT) {
            EXPECT_EQ(r.query_prompt, nullptr);
            EXPECT_EQ(r.passage_prompt, nullptr);
            EXPECT_EQ(r.matryoshka_dims, nullptr);
            continue;
        }
        if (r.matryoshka_dims == nullptr) continue;
        int previous = r.dim + 1;
        int n = 0;
        for (; r.matryoshka_dims[n] != 0 && n < 64; ++n) {
            EXPECT_GT(r.matryoshka_dims[n], 0);
            EXPECT_LT(r.matryoshka_dims[n], previous);
            previous = r.matryoshka_dims[n];
        }
        EXPECT_LT(n, 64) << "no terminating 0";
    }
}

}  // namespace
