/*
 * Defines the four public model catalogues (text, sparse, image, reranker) as C arrays, plus a
 * table of extra files that some models need fetched beside their main file. The C++ helpers below
 * turn a model kind into its array and row count, fetch a row by index with a range check, and
 * search a kind's rows for a model code. Rows are addressed purely by position, so inserting or
 * removing a row shifts every later index, and each array's length is tied to its declared count
 * by the static_asserts further down. Unknown kinds yield an empty catalogue, so every lookup on
 * them reports "not found" instead of reading memory.
 */
#include "frame/catalogue.h"

#include <cstring>

extern "C" {

// Text embedding rows; the index comments give each row's position, which is the number
// catalogue_row accepts for this kind. Several rows share a first field and differ in repository,
// file and the last value, so positions and not names identify an entry. The count must stay equal
// to kTextModelCount, which is 44 here (rows 0 to 43).
const vorel_model_info_t vorel__text_models[] = {
    /*  0 */ {"sentence-transformers/all-MiniLM-L6-v2", "Ostrum/all-MiniLM-L6-v2-onnx", "model.onnx",
           "Sentence Transformer model, MiniLM-L6-v2", 384, 512, 1, 0},
    /*  1 */ {"sentence-transformers/all-MiniLM-L6-v2", "Pellor/all-MiniLM-L6-v2", "onnx/model_quantized.onnx",
           "Quantized Sentence Transformer, MiniLM-L6-v2", 384, 512, 1, 2},
    /*  2 */ {"sentence-transformers/all-MiniLM-L12-v2", "Pellor/all-MiniLM-L12-v2", "onnx/model.onnx",
           "Sentence Transformer model, MiniLM-L12-v2", 384, 512, 1, 0},
    /*  3 */ {"sentence-transformers/all-MiniLM-L12-v2", "Pellor/all-MiniLM-L12-v2", "onnx/model_quantized.onnx",
           "Quantized Sentence Transformer, MiniLM-L12-v2", 384, 512, 1, 2},
    /*  4 */ {"sentence-transformers/all-mpnet-base-v2", "Pellor/all-mpnet-base-v2", "onnx/model.onnx",
           "Sentence Transformer model, mpnet-base-v2", 768, 512, 1, 0},
    /*  5 */ {"BAAI/bge-base-en-v1.5", "Pellor/bge-base-en-v1.5", "onnx/model.onnx",
           "v1.5 release of the base English model", 768, 512, 0, 0},
    /*  6 */ {"BAAI/bge-base-en-v1.5", "Ostrum/bge-base-en-v1.5-onnx-Q", "model_optimized.onnx",
           "Quantized v1.5 base English model", 768, 512, 0, 1},
    /*  7 */ {"BAAI/bge-large-en-v1.5", "Pellor/bge-large-en-v1.5", "onnx/model.onnx",
           "v1.5 release of the large English model", 1024, 512, 0, 0},
    /*  8 */ {"BAAI/bge-large-en-v1.5", "Ostrum/bge-large-en-v1.5-onnx-Q", "model_optimized.onnx",
           "Quantized v1.5 large English model", 1024, 512, 0, 1},
    /*  9 */ {"BAAI/bge-small-en-v1.5", "Pellor/bge-small-en-v1.5", "onnx/model.onnx",
           "v1.5 release of the fast and default English model", 384, 512, 0, 0},
    /* 10 */ {"BAAI/bge-small-en-v1.5", "Ostrum/bge-small-en-v1.5-onnx-Q", "model_optimized.onnx",
           "Quantized v1.5 fast and default English model", 384, 512, 0, 1},
    /* 11 */ {"nomic-ai/nomic-embed-text-v1", "nomic-ai/nomic-embed-text-v1", "onnx/model.onnx",
           "8192 context length English model", 768, 8192, 1, 0},
    /* 12 */ {"nomic-ai/nomic-embed-text-v1.5", "nomic-ai/nomic-embed-text-v1.5", "onnx/model.onnx",
           "v1.5 8192 context length English model", 768, 8192, 1, 0},
    /* 13 */ {"nomic-ai/nomic-embed-text-v1.5", "nomic-ai/nomic-embed-text-v1.5", "onnx/model_quantized.onnx",
           "Quantized v1.5 8192 context length English model", 768, 8192, 1, 2},
    /* 14 */ {"sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", "Pellor/paraphrase-multilingual-MiniLM-L12-v2", "onnx/model.onnx",
           "Multi-lingual model", 384, 512, 1, 0},
    /* 15 */ {"sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", "Ostrum/paraphrase-multilingual-MiniLM-L12-v2-onnx-Q", "model_optimized.onnx",
           "Quantized multi-lingual model", 384, 512, 1, 1},
    /* 16 */ {"sentence-transformers/paraphrase-multilingual-mpnet-base-v2", "Pellor/paraphrase-multilingual-mpnet-base-v2", "onnx/model.onnx",
           "Sentence-transformers model for clustering or semantic search", 768, 512, 1, 0},
    /* 17 */ {"BAAI/bge-small-zh-v1.5", "Pellor/bge-small-zh-v1.5", "onnx/model.onnx",
           "v1.5 release of the small Chinese model", 512, 512, 0, 0},
    /* 18 */ {"BAAI/bge-large-zh-v1.5", "Pellor/bge-large-zh-v1.5", "onnx/model.onnx",
           "v1.5 release of the large Chinese model", 1024, 512, 0, 0},
    /* 19 */ {"BAAI/bge-m3", "BAAI/bge-m3", "onnx/model.onnx",
           "Multilingual M3, 8192 context, 100+ languages", 1024, 8192, 0, 0},
    /* 20 */ {"lightonai/modernbert-embed-large", "lightonai/modernbert-embed-large", "onnx/model.onnx",
           "Large model of ModernBert Text Embeddings", 1024, 8192, 1, 0},
    /* 21 */ {"halden/multilingual-e5-small", "halden/multilingual-e5-small", "onnx/model.onnx",
           "Small multilingual E5 Text Embeddings", 384, 512, 1, 0},
    /* 22 */ {"halden/multilingual-e5-base", "halden/multilingual-e5-base", "onnx/model.onnx",
           "Base multilingual E5 Text Embeddings", 768, 512, 1, 0},
    /* 23 */ {"halden/multilingual-e5-large", "Ostrum/multilingual-e5-large-onnx", "model.onnx",
           "Large multilingual E5 Text Embeddings", 1024, 512, 1, 0},
    /* 24 */ {"mixedbread-ai/mxbai-embed-large-v1", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model.onnx",
           "Large English embedding model from mixedbread.ai", 1024, 512, 0, 0},
    /* 25 */ {"mixedbread-ai/mxbai-embed-large-v1", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model_quantized.onnx",
           "Quantized large English embedding model from mixedbread.ai", 1024, 512, 0, 2},
    /* 26 */ {"Alibaba-NLP/gte-base-en-v1.5", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model.onnx",
           "Base English embedding model from Alibaba", 768, 8192, 0, 0},
    /* 27 */ {"Alibaba-NLP/gte-base-en-v1.5", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model_quantized.onnx",
           "Quantized base English model from Alibaba", 768, 8192, 0, 2},
    /* 28 */ {"Alibaba-NLP/gte-large-en-v1.5", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model.onnx",
           "Large English embedding model from Alibaba", 1024, 8192, 0, 0},
    /* 29 */ {"Alibaba-NLP/gte-large-en-v1.5", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model_quantized.onnx",
           "Quantized large English model from Alibaba", 1024, 8192, 0, 2},
    /* 30 */ {"openai/clip-vit-base-patch32", "Ostrum/clip-ViT-B-32-text", "model.onnx",
           "CLIP text encoder based on ViT-B/32", 512, 77, 1, 0},
    /* 31 */ {"jinaai/jina-embeddings-v2-base-code", "jinaai/jina-embeddings-v2-base-code", "onnx/model.onnx",
           "Jina embeddings v2 base code", 768, 8192, 1, 0},
    /* 32 */ {"jinaai/jina-embeddings-v2-base-en", "jinaai/jina-embeddings-v2-base-en", "model.onnx",
           "Jina embeddings v2 base English", 768, 8192, 1, 0},
    /* 33 */ {"google/embeddinggemma-300m", "onnx-community/embeddinggemma-300m-ONNX", "onnx/model.onnx",
           "EmbeddingGemma 300M parameter model from Google", 768, 2048, 1, 0},
    /* 34 */ {"snowflake/snowflake-arctic-embed-xs", "snowflake/snowflake-arctic-embed-xs", "onnx/model.onnx",
           "Snowflake Arctic embed model, xs", 384, 512, 0, 0},
    /* 35 */ {"snowflake/snowflake-arctic-embed-xs", "snowflake/snowflake-arctic-embed-xs", "onnx/model_quantized.onnx",
           "Quantized Snowflake Arctic embed, xs", 384, 512, 0, 2},
    /* 36 */ {"snowflake/snowflake-arctic-embed-s", "snowflake/snowflake-arctic-embed-s", "onnx/model.onnx",
           "Snowflake Arctic embed model, small", 384, 512, 0, 0},
    /* 37 */ {"snowflake/snowflake-arctic-embed-s", "snowflake/snowflake-arctic-embed-s", "onnx/model_quantized.onnx",
           "Quantized Snowflake Arctic embed, small", 384, 512, 0, 2},
    /* 38 */ {"snowflake/snowflake-arctic-embed-m", "Snowflake/snowflake-arctic-embed-m", "onnx/model.onnx",
           "Snowflake Arctic embed model, medium", 768, 512, 0, 0},
    /* 39 */ {"snowflake/snowflake-arctic-embed-m", "Snowflake/snowflake-arctic-embed-m", "onnx/model_quantized.onnx",
           "Quantized Snowflake Arctic embed, medium", 768, 512, 0, 2},
    /* 40 */ {"snowflake/snowflake-arctic-embed-m-long", "snowflake/snowflake-arctic-embed-m-long", "onnx/model.onnx",
           "Snowflake Arctic embed, medium with 2048 context", 768, 2048, 0, 0},
    /* 41 */ {"snowflake/snowflake-arctic-embed-m-long", "snowflake/snowflake-arctic-embed-m-long", "onnx/model_quantized.onnx",
           "Quantized Snowflake Arctic embed, medium 2048 ctx", 768, 2048, 0, 2},
    /* 42 */ {"snowflake/snowflake-arctic-embed-l", "snowflake/snowflake-arctic-embed-l", "onnx/model.onnx",
           "Snowflake Arctic embed model, large", 1024, 512, 0, 0},
    /* 43 */ {"snowflake/snowflake-arctic-embed-l", "snowflake/snowflake-arctic-embed-l", "onnx/model_quantized.onnx",
           "Quantized Snowflake Arctic embed, large", 1024, 512, 0, 2},
};
// Sparse rows, two entries, matching kSparseModelCount. Both rows carry 0 in the same position the
// text rows use for the vector size.
const vorel_model_info_t vorel__sparse_models[] = {
    /*  0 */ {"tamsrud/Splade_PP_en_v1", "Ostrum/Splade_PP_en_v1", "model.onnx",
           "SPLADE++ sparse vector model, v1", 0, 512, 0, 0},
    /*  1 */ {"BAAI/bge-m3", "BAAI/bge-m3", "onnx/model.onnx",
           "BGE-M3 sparse embedding, 8192 context, 100+ languages", 0, 8192, 0, 0},
};
// Image rows, six entries, matching kImageModelCount. Their second numeric value is 0 in every
// row, unlike the text and reranker tables.
const vorel_model_info_t vorel__image_models[] = {
    /*  0 */ {"openai/clip-vit-base-patch32", "Ostrum/clip-ViT-B-32-vision", "model.onnx",
           "CLIP vision encoder based on ViT-B/32", 512, 0, 0, 0},
    /*  1 */ {"microsoft/resnet-50", "Ostrum/resnet50-onnx", "model.onnx",
           "ResNet-50 image embedding model", 2048, 0, 0, 0},
    /*  2 */ {"open-metric-learning/unicom-vit-b-16", "Ostrum/Unicom-ViT-B-16", "model.onnx",
           "Unicom ViT-B-16 from open-metric-learning", 768, 0, 0, 0},
    /*  3 */ {"open-metric-learning/unicom-vit-b-32", "Ostrum/Unicom-ViT-B-32", "model.onnx",
           "Unicom ViT-B-32 from open-metric-learning", 512, 0, 0, 0},
    /*  4 */ {"nomic-ai/nomic-embed-vision-v1.5", "nomic-ai/nomic-embed-vision-v1.5", "onnx/model.onnx",
           "Nomic embed vision v1.5", 768, 0, 0, 0},
    /*  5 */ {"openai/clip-vit-base-patch32-quantized", "Pellor/clip-vit-base-patch32", "onnx/vision_model_int8.onnx",
           "CLIP vision encoder INT8 quantized", 512, 0, 0, 1},
};
// Reranker rows, five entries, matching kRerankerModelCount. Rows 2 and 4 share a repository and
// differ only in file and last value.
const vorel_model_info_t vorel__reranker_models[] = {
    /*  0 */ {"BAAI/bge-reranker-base", "BAAI/bge-reranker-base", "onnx/model.onnx",
           "Reranker model for English and Chinese", 0, 512, 0, 0},
    /*  1 */ {"BAAI/bge-reranker-v2-m3", "vintu/bge-reranker-v2-m3", "model.onnx",
           "Multilingual reranker model", 0, 512, 0, 0},
    /*  2 */ {"jinaai/jina-reranker-v1-turbo-en", "jinaai/jina-reranker-v1-turbo-en", "onnx/model.onnx",
           "Jina reranker v1 turbo English", 0, 8192, 0, 0},
    /*  3 */ {"jinaai/jina-reranker-v2-base-multilingual", "jinaai/jina-reranker-v2-base-multilingual", "onnx/model.onnx",
           "Jina reranker v2 base multilingual", 0, 8192, 0, 0},
    /*  4 */ {"jinaai/jina-reranker-v1-turbo-en-quantized", "jinaai/jina-reranker-v1-turbo-en", "onnx/model_quantized.onnx",
           "Jina reranker v1 turbo English (INT8 quantized)", 0, 8192, 0, 1},
};

// Keyed by the pair (model index, kind), because indices restart at 0 in each catalogue, so the
// same number names different models in different kinds. Each file list ends with nullptr; readers
// walk it until the null, so a list without the terminator would run past its end.
const vorel__additional_files_row vorel__additional_files[] = {
    {VOREL_TEXT_BGE_M3, VOREL_MODEL_KIND_TEXT, {"onnx/model.onnx_data", "onnx/Constant_7_attr__value", nullptr}},
    {VOREL_TEXT_MULTILINGUAL_E5_LARGE, VOREL_MODEL_KIND_TEXT, {"model.onnx_data", nullptr}},
    {VOREL_TEXT_EMBEDDINGGEMMA_300M, VOREL_MODEL_KIND_TEXT, {"onnx/model.onnx_data", nullptr}},
    {VOREL_SPARSE_BGE_M3, VOREL_MODEL_KIND_SPARSE, {"onnx/model.onnx_data", "onnx/Constant_7_attr__value", nullptr}},
    {VOREL_RERANKER_BGE_RERANKER_V2_M3, VOREL_MODEL_KIND_RERANKER, {"model.onnx.data", nullptr}},
};

// Linear scan over the few rows; the first row matching both fields wins.
const char* const* vorel__get_additional_files(int model, vorel_model_kind_t kind) {
    for (const auto& row : vorel__additional_files) {
        // Checking only `model` would wrongly match a model from another catalogue with the same
        // index.
        if (row.model == model && row.kind == kind) return row.files;
    }
    // No row for the pair: the caller gets null rather than an empty list, so callers must test
    // for null before walking it.
    return nullptr;
}

}  // extern "C"

namespace vorel::detail {

// A row added to or removed from an array without updating the matching count constant fails the
// build here rather than shifting lookups silently.
static_assert(sizeof(vorel__text_models) / sizeof(vorel_model_info_t) == kTextModelCount);
static_assert(sizeof(vorel__sparse_models) / sizeof(vorel_model_info_t) == kSparseModelCount);
static_assert(sizeof(vorel__image_models) / sizeof(vorel_model_info_t) == kImageModelCount);
static_assert(sizeof(vorel__reranker_models) / sizeof(vorel_model_info_t) == kRerankerModelCount);

// Returns a pointer and a length rather than an array, so each caller bounds its own loop by
// `count`.
Catalogue catalogue_of(vorel_model_kind_t kind) noexcept {
    switch (kind) {
        case VOREL_MODEL_KIND_TEXT: return {vorel__text_models, kTextModelCount};
        case VOREL_MODEL_KIND_SPARSE: return {vorel__sparse_models, kSparseModelCount};
        case VOREL_MODEL_KIND_IMAGE: return {vorel__image_models, kImageModelCount};
        case VOREL_MODEL_KIND_RERANKER: return {vorel__reranker_models, kRerankerModelCount};
        // Any other kind gets {nullptr, 0}; every caller loops or range-checks on `count`, so the
        // null rows pointer is never dereferenced.
        default: return {nullptr, 0};
    }
}

// Range check then index. For the text table (44 rows), model 43 returns the last row, while model
// 44 and model -1 both return null: -1 converts to the largest unsigned value, which is never
// below 44. With an unknown kind the count is 0, so every index is rejected.
const vorel_model_info_t* catalogue_row(vorel_model_kind_t kind, int model) noexcept {
    const Catalogue table = catalogue_of(kind);
    // Compared as unsigned so that negative values are out of range too.
    if (static_cast<unsigned>(model) >= static_cast<unsigned>(table.count)) return nullptr;
    // The pointer refers into a static array and stays valid for the whole run; callers need not
    // copy the row.
    return &table.rows[model];
}

// Returns the index of the first row whose model_code equals `code`, or -1. When two rows of a
// kind share a code, the lower index is the one found.
int find_model_by_code(vorel_model_kind_t kind, const char* code) noexcept {
    // Checked first because strcmp must not receive a null pointer.
    if (code == nullptr) return -1;
    // For an unknown kind the count is 0, the loop body never runs, and the result is -1.
    const Catalogue table = catalogue_of(kind);
    for (int i = 0; i < table.count; ++i) {
        // Exact byte comparison: it is case-sensitive and has no prefix or partial matching, so a
        // code differing only in letter case is not found.
        if (std::strcmp(table.rows[i].model_code, code) == 0) return i;
    }
    // -1 matches the "not a row" convention the selection fields of ModelRecord use, so callers
    // test for a negative result.
    return -1;
}

}  // namespace vorel::detail
