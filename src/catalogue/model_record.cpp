// The model record table and its views. Each published model is one entry;
// the public catalogue rows, the GGUF table, the candidates of automatic
// selection and the recommended models are computed from the entries at
// compile time, so they cannot drift apart.
#include <array>
#include <cstring>

#include "catalogue/catalogue.h"
#include "catalogue/model_record.h"

// repository, file and the download URL on the default hub, from one spelling.
#define VOREL_HUB_FILE(repo, file) repo, file, "https://huggingface.co/" repo "/resolve/main/" file

namespace vorel::detail {

namespace {

// Short names for the pooling and quantization enumerators keep each table entry below within a
// few columns.
constexpr vorel_pooling_t kCls = VOREL_POOLING_CLS;
constexpr vorel_pooling_t kMean = VOREL_POOLING_MEAN;
constexpr vorel_quantization_t kNone = VOREL_QUANT_NONE;
constexpr vorel_quantization_t kStatic = VOREL_QUANT_STATIC;
constexpr vorel_quantization_t kDynamic = VOREL_QUANT_DYNAMIC;

// Builds a record from the ten fields that every kind shares. The rest, such as the GGUF figures,
// presets, prompts and selection data, start from ModelRecord's own initialisers. They are set
// afterwards by gguf() or by the with_ calls chained on the result.
constexpr ModelRecord onnx(vorel_model_kind_t kind, int32_t row, const char* name, const char* repository,
                           const char* file, const char* description, int32_t dim, int32_t max_length,
                           vorel_pooling_t pooling, vorel_quantization_t quantization) {
    ModelRecord r{kind, row, name, repository, file, description, dim, max_length, pooling, quantization};
    return r;
}
// Fixes the kind to text. The row is the catalogue index, and the static_assert further down
// checks it against kTextModelCount.
constexpr ModelRecord text(int32_t row, const char* name, const char* repository, const char* file,
                           const char* description, int32_t dim, int32_t max_length, vorel_pooling_t pooling,
                           vorel_quantization_t quantization) {
    return onnx(VOREL_MODEL_KIND_TEXT, row, name, repository, file, description, dim, max_length, pooling,
                quantization);
}
// Sparse models and rerankers have no fixed vector length and no pooling.
constexpr ModelRecord sparse(int32_t row, const char* name, const char* repository, const char* file,
                             const char* description, int32_t max_length, vorel_quantization_t quantization) {
    // The 0 dim and kCls are passed only so that the shared fields are filled; these entries get
    // no pooling from them.
    return onnx(VOREL_MODEL_KIND_SPARSE, row, name, repository, file, description, 0, max_length, kCls, quantization);
}
constexpr ModelRecord reranker(int32_t row, const char* name, const char* repository, const char* file,
                               const char* description, int32_t max_length, vorel_quantization_t quantization) {
    return onnx(VOREL_MODEL_KIND_RERANKER, row, name, repository, file, description, 0, max_length, kCls,
                quantization);
}
// Image models read no tokens.
constexpr ModelRecord image(int32_t row, const char* name, const char* repository, const char* file,
                            const char* description, int32_t dim, vorel_quantization_t quantization) {
    // Passes max_length 0 and kCls for the same reason: every record has these fields whatever its
    // kind.
    return onnx(VOREL_MODEL_KIND_IMAGE, row, name, repository, file, description, dim, 0, kCls, quantization);
}
// Called with VOREL_HUB_FILE in place of repository, file and url. VOREL_HUB_FILE("a/b", "c.gguf")
// expands to "a/b", "c.gguf" and a URL joined by literal concatenation from the hub prefix, "a/b",
// "/resolve/main/" and "c.gguf". The three fields therefore cannot disagree.
constexpr ModelRecord gguf(int32_t row, const char* name, const char* repository, const char* file, const char* url,
                           const char* base_model, const char* description, int32_t dim, int32_t params_m,
                           int32_t size_mb, float mteb_score) {
    // GGUF entries keep max_length 0, pooling kCls and quantization kNone. The public GGUF row
    // built in gguf_view reads none of these fields, nor the repository and file.
    ModelRecord r = onnx(kModelKindGguf, row, name, repository, file, description, dim, 0, kCls, kNone);
    // These four fields serve only the GGUF table. gguf_twin also matches base_model against
    // another record's name.
    r.url = url;
    r.base_model = base_model;
    r.params_m = params_m;
    r.size_mb = size_mb;
    r.mteb_score = mteb_score;
    return r;
}

// External weights beside the ONNX file.
constexpr const char* kBgeM3WeightFiles[] = {"onnx/model.onnx_data", "onnx/Constant_7_attr__value", nullptr};
// Each list ends in nullptr, which repository_files uses to stop and which
// vorel__get_additional_files hands out unchanged. The kBgeM3WeightFiles list above is shared by
// the text and sparse BGE-M3 entries.
constexpr const char* kE5LargeWeightFiles[] = {"model.onnx_data", nullptr};
constexpr const char* kEmbeddingGemmaWeightFiles[] = {"onnx/model.onnx_data", nullptr};
constexpr const char* kRerankerV2M3WeightFiles[] = {"model.onnx.data", nullptr};

// Prompts and Matryoshka sizes of the model cards.
constexpr const char* kRetrievalQueryPrompt = "Represent this sentence for searching relevant passages: ";
constexpr const char* kChineseRetrievalQueryPrompt = "为这个句子生成表示以用于检索相关文章：";
constexpr const char* kSearchQueryPrompt = "search_query: ";
constexpr const char* kSearchDocumentPrompt = "search_document: ";
// Each size list starts with the model's full dim and ends in 0. For example, 768 here matches the
// dim of both nomic v1.5 entries, and 1024 below matches the mxbai and ModernBert large entries.
constexpr int32_t kNomicV15Dims[] = {768, 512, 256, 128, 64, 0};
constexpr int32_t kMxbaiLargeDims[] = {1024, 512, 256, 128, 64, 0};
constexpr int32_t kModernBertLargeDims[] = {1024, 256, 0};
constexpr int32_t kEmbeddingGemmaDims[] = {768, 512, 256, 128, 0};

// Entry order matters only where a lookup takes the first match. preset_model returns the first
// entry of a kind with the preset bit, and gguf_twin the first GGUF entry with a matching base
// model. Catalogue rows, GGUF rows and selection ranks come from each entry's own fields, so
// moving an entry does not move its row. Example: all-MiniLM-L6-v2 matches GGUF rows 1 and 2, and
// row 1 wins because it comes first.
constexpr ModelRecord kModels[] = {
    // text catalogue
    text(VOREL_TEXT_ALL_MINILM_L6_V2, "sentence-transformers/all-MiniLM-L6-v2", "Ostrum/all-MiniLM-L6-v2-onnx", "model.onnx",
         "Sentence Transformer model, MiniLM-L6-v2", 384, 512, kMean, kNone)
        .with_selection(0, "all-MiniLM-L6-v2", 7.0),
    text(VOREL_TEXT_ALL_MINILM_L6_V2_Q, "sentence-transformers/all-MiniLM-L6-v2", "Pellor/all-MiniLM-L6-v2", "onnx/model_quantized.onnx",
         "Quantized Sentence Transformer, MiniLM-L6-v2", 384, 512, kMean, kDynamic)
        .with_selection(1, "all-MiniLM-L6-v2-Q", 6.5),
    text(VOREL_TEXT_ALL_MINILM_L12_V2, "sentence-transformers/all-MiniLM-L12-v2", "Pellor/all-MiniLM-L12-v2", "onnx/model.onnx",
         "Sentence Transformer model, MiniLM-L12-v2", 384, 512, kMean, kNone),
    text(VOREL_TEXT_ALL_MINILM_L12_V2_Q, "sentence-transformers/all-MiniLM-L12-v2", "Pellor/all-MiniLM-L12-v2", "onnx/model_quantized.onnx",
         "Quantized Sentence Transformer, MiniLM-L12-v2", 384, 512, kMean, kDynamic),
    text(VOREL_TEXT_ALL_MPNET_BASE_V2, "sentence-transformers/all-mpnet-base-v2", "Pellor/all-mpnet-base-v2", "onnx/model.onnx",
         "Sentence Transformer model, mpnet-base-v2", 768, 512, kMean, kNone),
    text(VOREL_TEXT_BGE_BASE_EN_V1_5, "BAAI/bge-base-en-v1.5", "Pellor/bge-base-en-v1.5", "onnx/model.onnx",
         "v1.5 release of the base English model", 768, 512, kCls, kNone)
        .with_presets(kPresetQuality)
        .with_selection(4, "bge-base-en-v1.5", 9.0)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_BGE_BASE_EN_V1_5_Q, "BAAI/bge-base-en-v1.5", "Ostrum/bge-base-en-v1.5-onnx-Q", "model_optimized.onnx",
         "Quantized v1.5 base English model", 768, 512, kCls, kStatic)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_BGE_LARGE_EN_V1_5, "BAAI/bge-large-en-v1.5", "Pellor/bge-large-en-v1.5", "onnx/model.onnx",
         "v1.5 release of the large English model", 1024, 512, kCls, kNone)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_BGE_LARGE_EN_V1_5_Q, "BAAI/bge-large-en-v1.5", "Ostrum/bge-large-en-v1.5-onnx-Q", "model_optimized.onnx",
         "Quantized v1.5 large English model", 1024, 512, kCls, kStatic)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_BGE_SMALL_EN_V1_5, "BAAI/bge-small-en-v1.5", "Pellor/bge-small-en-v1.5", "onnx/model.onnx",
         "v1.5 release of the fast and default English model", 384, 512, kCls, kNone)
        .with_presets(kPresetDefault | kPresetBalanced)
        .with_selection(3, "bge-small-en-v1.5", 8.5)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_BGE_SMALL_EN_V1_5_Q, "BAAI/bge-small-en-v1.5", "Ostrum/bge-small-en-v1.5-onnx-Q", "model_optimized.onnx",
         "Quantized v1.5 fast and default English model", 384, 512, kCls, kStatic)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_NOMIC_EMBED_TEXT_V1, "nomic-ai/nomic-embed-text-v1", "nomic-ai/nomic-embed-text-v1", "onnx/model.onnx",
         "8192 context length English model", 768, 8192, kMean, kNone)
        .with_prompts(kSearchQueryPrompt, kSearchDocumentPrompt),
    text(VOREL_TEXT_NOMIC_EMBED_TEXT_V1_5, "nomic-ai/nomic-embed-text-v1.5", "nomic-ai/nomic-embed-text-v1.5", "onnx/model.onnx",
         "v1.5 8192 context length English model", 768, 8192, kMean, kNone)
        .with_prompts(kSearchQueryPrompt, kSearchDocumentPrompt)
        .with_matryoshka_dims(kNomicV15Dims),
    text(VOREL_TEXT_NOMIC_EMBED_TEXT_V1_5_Q, "nomic-ai/nomic-embed-text-v1.5", "nomic-ai/nomic-embed-text-v1.5", "onnx/model_quantized.onnx",
         "Quantized v1.5 8192 context length English model", 768, 8192, kMean, kDynamic)
        .with_prompts(kSearchQueryPrompt, kSearchDocumentPrompt)
        .with_matryoshka_dims(kNomicV15Dims),
    text(VOREL_TEXT_PARAPHRASE_MULTILINGUAL_MINILM_L12_V2, "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", "Pellor/paraphrase-multilingual-MiniLM-L12-v2", "onnx/model.onnx",
         "Multi-lingual model", 384, 512, kMean, kNone)
        .with_selection(5, "paraphrase-multilingual-MiniLM-L12-v2", 7.0),
    text(VOREL_TEXT_PARAPHRASE_MULTILINGUAL_MINILM_L12_V2_Q, "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", "Ostrum/paraphrase-multilingual-MiniLM-L12-v2-onnx-Q", "model_optimized.onnx",
         "Quantized multi-lingual model", 384, 512, kMean, kStatic)
        .with_presets(kPresetFast),
    text(VOREL_TEXT_PARAPHRASE_MULTILINGUAL_MPNET_BASE_V2, "sentence-transformers/paraphrase-multilingual-mpnet-base-v2", "Pellor/paraphrase-multilingual-mpnet-base-v2", "onnx/model.onnx",
         "Sentence-transformers model for clustering or semantic search", 768, 512, kMean, kNone),
    text(VOREL_TEXT_BGE_SMALL_ZH_V1_5, "BAAI/bge-small-zh-v1.5", "Pellor/bge-small-zh-v1.5", "onnx/model.onnx",
         "v1.5 release of the small Chinese model", 512, 512, kCls, kNone)
        .with_prompts(kChineseRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_BGE_LARGE_ZH_V1_5, "BAAI/bge-large-zh-v1.5", "Pellor/bge-large-zh-v1.5", "onnx/model.onnx",
         "v1.5 release of the large Chinese model", 1024, 512, kCls, kNone)
        .with_prompts(kChineseRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_BGE_M3, "BAAI/bge-m3", "BAAI/bge-m3", "onnx/model.onnx",
         "Multilingual M3, 8192 context, 100+ languages", 1024, 8192, kCls, kNone)
        .with_extra_files(kBgeM3WeightFiles),
    text(VOREL_TEXT_MODERNBERT_EMBED_LARGE, "lightonai/modernbert-embed-large", "lightonai/modernbert-embed-large", "onnx/model.onnx",
         "Large model of ModernBert Text Embeddings", 1024, 8192, kMean, kNone)
        .with_prompts(kSearchQueryPrompt, kSearchDocumentPrompt)
        .with_matryoshka_dims(kModernBertLargeDims),
    text(VOREL_TEXT_MULTILINGUAL_E5_SMALL, "halden/multilingual-e5-small", "halden/multilingual-e5-small", "onnx/model.onnx",
         "Small multilingual E5 Text Embeddings", 384, 512, kMean, kNone)
        .with_selection(6, "multilingual-e5-small", 8.0)
        .with_prompts("query: ", "passage: "),
    text(VOREL_TEXT_MULTILINGUAL_E5_BASE, "halden/multilingual-e5-base", "halden/multilingual-e5-base", "onnx/model.onnx",
         "Base multilingual E5 Text Embeddings", 768, 512, kMean, kNone)
        .with_prompts("query: ", "passage: "),
    text(VOREL_TEXT_MULTILINGUAL_E5_LARGE, "halden/multilingual-e5-large", "Ostrum/multilingual-e5-large-onnx", "model.onnx",
         "Large multilingual E5 Text Embeddings", 1024, 512, kMean, kNone)
        .with_extra_files(kE5LargeWeightFiles)
        .with_prompts("query: ", "passage: "),
    text(VOREL_TEXT_MXBAI_EMBED_LARGE_V1, "mixedbread-ai/mxbai-embed-large-v1", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model.onnx",
         "Large English embedding model from mixedbread.ai", 1024, 512, kCls, kNone)
        .with_prompts(kRetrievalQueryPrompt, nullptr)
        .with_matryoshka_dims(kMxbaiLargeDims),
    text(VOREL_TEXT_MXBAI_EMBED_LARGE_V1_Q, "mixedbread-ai/mxbai-embed-large-v1", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model_quantized.onnx",
         "Quantized large English embedding model from mixedbread.ai", 1024, 512, kCls, kDynamic)
        .with_prompts(kRetrievalQueryPrompt, nullptr)
        .with_matryoshka_dims(kMxbaiLargeDims),
    text(VOREL_TEXT_GTE_BASE_EN_V1_5, "Alibaba-NLP/gte-base-en-v1.5", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model.onnx",
         "Base English embedding model from Alibaba", 768, 8192, kCls, kNone),
    text(VOREL_TEXT_GTE_BASE_EN_V1_5_Q, "Alibaba-NLP/gte-base-en-v1.5", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model_quantized.onnx",
         "Quantized base English model from Alibaba", 768, 8192, kCls, kDynamic),
    text(VOREL_TEXT_GTE_LARGE_EN_V1_5, "Alibaba-NLP/gte-large-en-v1.5", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model.onnx",
         "Large English embedding model from Alibaba", 1024, 8192, kCls, kNone),
    text(VOREL_TEXT_GTE_LARGE_EN_V1_5_Q, "Alibaba-NLP/gte-large-en-v1.5", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model_quantized.onnx",
         "Quantized large English model from Alibaba", 1024, 8192, kCls, kDynamic),
    text(VOREL_TEXT_CLIP_VIT_B_32_TEXT, "openai/clip-vit-base-patch32", "Ostrum/clip-ViT-B-32-text", "model.onnx",
         "CLIP text encoder based on ViT-B/32", 512, 77, kMean, kNone),
    text(VOREL_TEXT_JINA_EMBEDDINGS_V2_BASE_CODE, "jinaai/jina-embeddings-v2-base-code", "jinaai/jina-embeddings-v2-base-code", "onnx/model.onnx",
         "Jina embeddings v2 base code", 768, 8192, kMean, kNone),
    text(VOREL_TEXT_JINA_EMBEDDINGS_V2_BASE_EN, "jinaai/jina-embeddings-v2-base-en", "jinaai/jina-embeddings-v2-base-en", "model.onnx",
         "Jina embeddings v2 base English", 768, 8192, kMean, kNone),
    text(VOREL_TEXT_EMBEDDINGGEMMA_300M, "google/embeddinggemma-300m", "onnx-community/embeddinggemma-300m-ONNX", "onnx/model.onnx",
         "EmbeddingGemma 300M parameter model from Google", 768, 2048, kMean, kNone)
        .with_extra_files(kEmbeddingGemmaWeightFiles)
        .with_output("sentence_embedding")
        .with_prompts("task: search result | query: ", "title: none | text: ")
        .with_matryoshka_dims(kEmbeddingGemmaDims),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_XS, "snowflake/snowflake-arctic-embed-xs", "snowflake/snowflake-arctic-embed-xs", "onnx/model.onnx",
         "Snowflake Arctic embed model, xs", 384, 512, kCls, kNone)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_XS_Q, "snowflake/snowflake-arctic-embed-xs", "snowflake/snowflake-arctic-embed-xs", "onnx/model_quantized.onnx",
         "Quantized Snowflake Arctic embed, xs", 384, 512, kCls, kDynamic)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_S, "snowflake/snowflake-arctic-embed-s", "snowflake/snowflake-arctic-embed-s", "onnx/model.onnx",
         "Snowflake Arctic embed model, small", 384, 512, kCls, kNone)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_S_Q, "snowflake/snowflake-arctic-embed-s", "snowflake/snowflake-arctic-embed-s", "onnx/model_quantized.onnx",
         "Quantized Snowflake Arctic embed, small", 384, 512, kCls, kDynamic)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_M, "snowflake/snowflake-arctic-embed-m", "Snowflake/snowflake-arctic-embed-m", "onnx/model.onnx",
         "Snowflake Arctic embed model, medium", 768, 512, kCls, kNone)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_M_Q, "snowflake/snowflake-arctic-embed-m", "Snowflake/snowflake-arctic-embed-m", "onnx/model_quantized.onnx",
         "Quantized Snowflake Arctic embed, medium", 768, 512, kCls, kDynamic)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_M_LONG, "snowflake/snowflake-arctic-embed-m-long", "snowflake/snowflake-arctic-embed-m-long", "onnx/model.onnx",
         "Snowflake Arctic embed, medium with 2048 context", 768, 2048, kCls, kNone)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_M_LONG_Q, "snowflake/snowflake-arctic-embed-m-long", "snowflake/snowflake-arctic-embed-m-long", "onnx/model_quantized.onnx",
         "Quantized Snowflake Arctic embed, medium 2048 ctx", 768, 2048, kCls, kDynamic)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_L, "snowflake/snowflake-arctic-embed-l", "snowflake/snowflake-arctic-embed-l", "onnx/model.onnx",
         "Snowflake Arctic embed model, large", 1024, 512, kCls, kNone)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    text(VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_L_Q, "snowflake/snowflake-arctic-embed-l", "snowflake/snowflake-arctic-embed-l", "onnx/model_quantized.onnx",
         "Quantized Snowflake Arctic embed, large", 1024, 512, kCls, kDynamic)
        .with_prompts(kRetrievalQueryPrompt, nullptr),
    // sparse catalogue
    sparse(VOREL_SPARSE_SPLADE_PP_EN_V1, "tamsrud/Splade_PP_en_v1", "Ostrum/Splade_PP_en_v1", "model.onnx",
         "SPLADE++ sparse vector model, v1", 512, kNone)
        .with_presets(kPresetDefault),
    sparse(VOREL_SPARSE_BGE_M3, "BAAI/bge-m3", "BAAI/bge-m3", "onnx/model.onnx",
         "BGE-M3 sparse embedding, 8192 context, 100+ languages", 8192, kNone)
        .with_extra_files(kBgeM3WeightFiles),
    // image catalogue
    image(VOREL_IMAGE_CLIP_VIT_B_32, "openai/clip-vit-base-patch32", "Ostrum/clip-ViT-B-32-vision", "model.onnx",
          "CLIP vision encoder based on ViT-B/32", 512, kNone)
        .with_presets(kPresetDefault),
    image(VOREL_IMAGE_RESNET50, "microsoft/resnet-50", "Ostrum/resnet50-onnx", "model.onnx",
          "ResNet-50 image embedding model", 2048, kNone),
    image(VOREL_IMAGE_UNICOM_VIT_B_16, "open-metric-learning/unicom-vit-b-16", "Ostrum/Unicom-ViT-B-16", "model.onnx",
          "Unicom ViT-B-16 from open-metric-learning", 768, kNone),
    image(VOREL_IMAGE_UNICOM_VIT_B_32, "open-metric-learning/unicom-vit-b-32", "Ostrum/Unicom-ViT-B-32", "model.onnx",
          "Unicom ViT-B-32 from open-metric-learning", 512, kNone),
    image(VOREL_IMAGE_NOMIC_EMBED_VISION_V1_5, "nomic-ai/nomic-embed-vision-v1.5", "nomic-ai/nomic-embed-vision-v1.5", "onnx/model.onnx",
          "Nomic embed vision v1.5", 768, kNone),
    image(VOREL_IMAGE_CLIP_VIT_B_32_Q, "openai/clip-vit-base-patch32-quantized", "Pellor/clip-vit-base-patch32", "onnx/vision_model_int8.onnx",
          "CLIP vision encoder INT8 quantized", 512, kStatic),
    // reranker catalogue
    reranker(VOREL_RERANKER_BGE_RERANKER_BASE, "BAAI/bge-reranker-base", "BAAI/bge-reranker-base", "onnx/model.onnx",
         "Reranker model for English and Chinese", 512, kNone),
    reranker(VOREL_RERANKER_BGE_RERANKER_V2_M3, "BAAI/bge-reranker-v2-m3", "vintu/bge-reranker-v2-m3", "model.onnx",
         "Multilingual reranker model", 512, kNone)
        .with_extra_files(kRerankerV2M3WeightFiles),
    reranker(VOREL_RERANKER_JINA_RERANKER_V1_TURBO_EN, "jinaai/jina-reranker-v1-turbo-en", "jinaai/jina-reranker-v1-turbo-en", "onnx/model.onnx",
         "Jina reranker v1 turbo English", 8192, kNone),
    reranker(VOREL_RERANKER_JINA_RERANKER_V2_BASE_MULTILINGUAL, "jinaai/jina-reranker-v2-base-multilingual", "jinaai/jina-reranker-v2-base-multilingual", "onnx/model.onnx",
         "Jina reranker v2 base multilingual", 8192, kNone),
    reranker(VOREL_RERANKER_JINA_RERANKER_V1_TURBO_EN_Q, "jinaai/jina-reranker-v1-turbo-en-quantized", "jinaai/jina-reranker-v1-turbo-en", "onnx/model_quantized.onnx",
         "Jina reranker v1 turbo English (INT8 quantized)", 8192, kStatic)
        .with_presets(kPresetDefault),
    // GGUF table
    gguf(0, "Snowflake-XS-Q4", VOREL_HUB_FILE("BrennaKolt/snowflake-arctic-embed-xs-gguf", "snowflake-arctic-embed-xs--Q4_K_M.GGUF"), "snowflake/snowflake-arctic-embed-xs",
         "Best overall: fast (6 layers) with excellent retrieval quality (MTEB 50.2)", 384, 22, 20, 50.2f)
        .with_presets(kPresetDefault),
    gguf(1, "MiniLM-L6-Q4", VOREL_HUB_FILE("second-state/All-MiniLM-L6-v2-Embedding-GGUF", "all-MiniLM-L6-v2-Q4_K_M.gguf"), "sentence-transformers/all-MiniLM-L6-v2",
         "Fastest small model (6 layers), good for throughput-critical apps", 384, 22, 20, 41.9f),
    gguf(2, "MiniLM-L6-Q8", VOREL_HUB_FILE("second-state/All-MiniLM-L6-v2-Embedding-GGUF", "all-MiniLM-L6-v2-Q8_0.gguf"), "sentence-transformers/all-MiniLM-L6-v2",
         "Fast with better quality than Q4 (8-bit quantization)", 384, 22, 24, 41.9f),
    gguf(3, "Snowflake-S-Q4", VOREL_HUB_FILE("BrennaKolt/snowflake-arctic-embed-s-gguf", "snowflake-arctic-embed-s--Q4_K_M.GGUF"), "snowflake/snowflake-arctic-embed-s",
         "Higher quality (MTEB 52.0) for quality-critical applications", 384, 33, 28, 52.0f),
    gguf(4, "E5-small-Q4", VOREL_HUB_FILE("BrennaKolt/e5-small-v2-gguf", "e5-small-v2.Q4_K_M.gguf"), "halden/e5-small-v2",
         "Multilingual embedding model, good cross-lingual retrieval", 384, 33, 28, 46.0f),
    gguf(5, "GIST-small-Q4", VOREL_HUB_FILE("BrennaKolt/gist-small-embedding-v0-gguf", "gist-small-embedding-v0.Q4_K_M.gguf"), "quelmar/GIST-small-Embedding-v0",
         "Quality-focused small model, good for semantic search", 384, 33, 28, 48.0f),
    gguf(6, "BGE-Reranker-v2-M3", VOREL_HUB_FILE("feldquist/bge-reranker-v2-m3-GGUF", "bge-reranker-v2-m3-Q4_K_M.gguf"), "BAAI/bge-reranker-v2-m3",
         "Default multilingual reranker GGUF (Q4_K_M), 438 MB, validated by Feldquist", 0, 560, 438, 0.0f),
    gguf(7, "BGE-Reranker-Base", VOREL_HUB_FILE("dorrik/bge-reranker-base-Q4_K_M-GGUF", "bge-reranker-base-Q4_K_M.gguf"), "BAAI/bge-reranker-base",
         "Fast lightweight reranker GGUF (Q4_K_M), 219 MB, English/Chinese", 0, 110, 219, 0.0f),
    gguf(8, "BGE-Reranker-Large", VOREL_HUB_FILE("dorrik/bge-reranker-large-Q4_K_M-GGUF", "bge-reranker-large-Q4_K_M.gguf"), "BAAI/bge-reranker-large",
         "High-accuracy reranker GGUF (Q4_K_M), 407 MB, English/Chinese", 0, 560, 407, 0.0f),
    gguf(9, "Qwen3-Reranker-0.6B", VOREL_HUB_FILE("dorrik/Qwen3-Reranker-0.6B-Q4_K_M-GGUF", "Qwen3-Reranker-0.6B-Q4_K_M.gguf"), "Qwen/Qwen3-Reranker-0.6B",
         "Qwen3 reranker GGUF (Q4_K_M), ~396 MB, modern architecture", 0, 600, 396, 0.0f),
    gguf(10, "Jina-Reranker-v1-Turbo-En", VOREL_HUB_FILE("dorrik/jina-reranker-v1-turbo-en-Q8_0-GGUF", "jina-reranker-v1-turbo-en-Q8_0.gguf"), "jinaai/jina-reranker-v1-turbo-en",
         "Edge tiny reranker GGUF (Q8_0), ~36 MB, 6-layer JinaBERT, 8192 ctx", 0, 38, 36, 0.0f),
    // Listed by no public table: a candidate of automatic selection whose
    // repository the text catalogue does not hold, so its tuning always fails.
    onnx(VOREL_MODEL_KIND_TEXT, -1, "sentence-transformers/all-MiniLM-L12-v2", "Ostrum/all-MiniLM-L12-v2-onnx",
         nullptr, "Sentence Transformer model, MiniLM-L12-v2", 384, 512, kMean, kNone)
        .with_selection(2, "all-MiniLM-L12-v2", 7.5),
};
// Counts every entry, including the GGUF ones and the row -1 candidate: 44 + 2 + 6 + 5 + 11 + 1 =
// 69.
constexpr std::size_t kModelCount = sizeof kModels / sizeof kModels[0];

// True when rows 0 .. count - 1 of a kind each appear exactly once.
constexpr bool rows_complete(vorel_model_kind_t kind, int count) {
    // For each expected row, counts the entries of this kind that claim it. Zero means a gap and
    // two a duplicate, and either fails the static_assert at compile time. The work is quadratic
    // but runs only in the compiler.
    for (int row = 0; row < count; ++row) {
        int seen = 0;
        for (const ModelRecord& r : kModels) seen += (r.kind == kind && r.row == row) ? 1 : 0;
        if (seen != 1) return false;
    }
    // Rows at or past the count have no slot in the fixed-size views built below. Negative rows
    // are not rejected here, which lets the unlisted text candidate keep row -1.
    for (const ModelRecord& r : kModels)
        if (r.kind == kind && r.row >= count) return false;
    return true;
}
// Adding a text entry without raising kTextModelCount, or reusing an enumerator value, stops the
// build here instead of leaving a zeroed or overwritten catalogue row.
static_assert(rows_complete(VOREL_MODEL_KIND_TEXT, kTextModelCount));
static_assert(rows_complete(VOREL_MODEL_KIND_SPARSE, kSparseModelCount));
static_assert(rows_complete(VOREL_MODEL_KIND_IMAGE, kImageModelCount));
static_assert(rows_complete(VOREL_MODEL_KIND_RERANKER, kRerankerModelCount));
static_assert(rows_complete(kModelKindGguf, kGgufModelCount));

// Applies the same check to selection ranks across all kinds: ranks 0 to 6 must each appear once.
// Negative ranks are allowed and mark entries that are not candidates, since selection_view skips
// them.
constexpr bool selection_complete() {
    for (int rank = 0; rank < kSelectableModelCount; ++rank) {
        int seen = 0;
        for (const ModelRecord& r : kModels) seen += r.selection_rank == rank ? 1 : 0;
        if (seen != 1) return false;
    }
    for (const ModelRecord& r : kModels)
        if (r.selection_rank >= kSelectableModelCount) return false;
    return true;
}
static_assert(selection_complete());

// A kind's entries in row order, as the public row record.
template <int N>
constexpr std::array<vorel_model_info_t, N> catalogue_view(vorel_model_kind_t kind) {
    // The array is value-initialised first. The static_asserts above guarantee that each index is
    // then written exactly once, so no row stays zero-filled.
    std::array<vorel_model_info_t, N> rows{};
    for (const ModelRecord& r : kModels) {
        // The row >= 0 test skips the unlisted candidate, whose -1 would otherwise index before
        // the array.
        if (r.kind == kind && r.row >= 0) {
            // The public row takes only the shared fields. Prompts, presets, extra files and
            // selection data stay in the record, where model_record and preset_model reach them.
            rows[static_cast<std::size_t>(r.row)] = {r.name,       r.repository, r.file,    r.description,
                                                     r.dim,        r.max_length, r.pooling, r.quantization};
        }
    }
    return rows;
}

// Unlike catalogue_view this has no row >= 0 test. rows_complete has checked GGUF rows 0 to 10,
// and the table's GGUF entries use only those.
constexpr std::array<vorel_gguf_model_info_t, kGgufModelCount> gguf_view() {
    std::array<vorel_gguf_model_info_t, kGgufModelCount> rows{};
    for (const ModelRecord& r : kModels) {
        if (r.kind == kModelKindGguf) {
            // The GGUF row carries the url instead of repository and file, and copies the name,
            // base model, description, dim and the three GGUF figures. The last field is the
            // constant 4 in every row.
            rows[static_cast<std::size_t>(r.row)] = {r.name, r.url,       r.base_model, r.description, r.dim,
                                                     r.params_m, r.size_mb, r.mteb_score, 4};
        }
    }
    return rows;
}

// Gathers candidates from every kind by rank, so the array order is the order in which selection
// tries them. That order is all-MiniLM-L6-v2, its quantized form, the unlisted MiniLM-L12 entry,
// bge-small, bge-base, the multilingual paraphrase model, then multilingual-e5-small.
constexpr std::array<SelectableModel, kSelectableModelCount> selection_view() {
    std::array<SelectableModel, kSelectableModelCount> rows{};
    for (const ModelRecord& r : kModels) {
        if (r.selection_rank >= 0) {
            // model_code is filled from the entry's repository. The name comes from the selection
            // name given to with_selection, not from the record name.
            rows[static_cast<std::size_t>(r.selection_rank)] = {r.repository,   r.selection_name, r.dim,
                                                                r.max_length,   r.quantization,   r.selection_quality};
        }
    }
    return rows;
}

// These tables are computed at compile time into static storage. The pointers handed out by
// catalogue_of, g_models and vorel__gguf_models therefore stay valid for the whole program.
constexpr auto kTextRows = catalogue_view<kTextModelCount>(VOREL_MODEL_KIND_TEXT);
constexpr auto kSparseRows = catalogue_view<kSparseModelCount>(VOREL_MODEL_KIND_SPARSE);
constexpr auto kImageRows = catalogue_view<kImageModelCount>(VOREL_MODEL_KIND_IMAGE);
constexpr auto kRerankerRows = catalogue_view<kRerankerModelCount>(VOREL_MODEL_KIND_RERANKER);
constexpr auto kGgufRows = gguf_view();
constexpr auto kSelectionRows = selection_view();

}  // namespace

// Points at rank 0, with the other six candidates following in rank order.
const SelectableModel* const g_models = kSelectionRows.data();

// Exposes every entry, including the GGUF ones and the row -1 candidate that no catalogue shows,
// for callers that need fields the public rows drop.
ModelRecordList model_records() noexcept { return {kModels, kModelCount}; }

// Searches the entries linearly by kind and row. Unlike catalogue_row it also answers for the GGUF
// kind, because it reads the entries directly.
const ModelRecord* model_record(vorel_model_kind_t kind, int row) noexcept {
    // Rejecting negative rows up front means row -1 never finds the unlisted candidate.
    if (row < 0) return nullptr;
    for (const ModelRecord& r : kModels)
        if (r.kind == kind && r.row == row) return &r;
    return nullptr;
}

// Returns the first matching entry in table order. With kPresetDefault, text gives
// bge-small-en-v1.5, sparse the SPLADE entry, image the CLIP vision encoder, reranker the
// quantized Jina turbo, and GGUF gives row 0. The preset is tested as a bit mask, so bge-small,
// flagged kPresetDefault | kPresetBalanced, answers both.
const ModelRecord* preset_model(vorel_model_kind_t kind, ModelPreset preset) noexcept {
    for (const ModelRecord& r : kModels)
        if (r.kind == kind && r.row >= 0 && (r.presets & preset) != 0) return &r;
    return nullptr;
}

// Finds the first GGUF entry whose base_model equals this record's name. Both
// snowflake-arctic-embed-xs text entries map to GGUF row 0, all-MiniLM-L6-v2 to row 1 rather than
// row 2, and the bge-reranker-v2-m3 reranker to row 6. A GGUF record, or one without a name, gets
// nullptr.
const ModelRecord* gguf_twin(const ModelRecord& record) noexcept {
    if (record.kind == kModelKindGguf || record.name == nullptr) return nullptr;
    for (const ModelRecord& r : kModels)
        if (r.kind == kModelKindGguf && std::strcmp(r.base_model, record.name) == 0) return &r;
    return nullptr;
}

// Lists what to fetch from the record's repository: the main file first, then the extra files in
// their listed order. BGE-M3 yields onnx/model.onnx followed by its two weight files. The row -1
// candidate's null file is skipped, not stored.
RepositoryFiles repository_files(const ModelRecord& record) {
    RepositoryFiles out{record.repository, {}};
    if (record.file != nullptr) out.files.emplace_back(record.file);
    for (const char* const* extra = record.extra_files; extra != nullptr && *extra != nullptr; ++extra)
        out.files.emplace_back(*extra);
    return out;
}

// Only the four public kinds have a table. The GGUF kind falls to default and gets {nullptr, 0},
// so catalogue_row and the find functions treat it as empty.
Catalogue catalogue_of(vorel_model_kind_t kind) noexcept {
    switch (kind) {
        case VOREL_MODEL_KIND_TEXT: return {kTextRows.data(), kTextModelCount};
        case VOREL_MODEL_KIND_SPARSE: return {kSparseRows.data(), kSparseModelCount};
        case VOREL_MODEL_KIND_IMAGE: return {kImageRows.data(), kImageModelCount};
        case VOREL_MODEL_KIND_RERANKER: return {kRerankerRows.data(), kRerankerModelCount};
        default: return {nullptr, 0};
    }
}

const vorel_model_info_t* catalogue_row(vorel_model_kind_t kind, int model) noexcept {
    // An unknown kind gives count 0, so every model index fails the range test below.
    const Catalogue table = catalogue_of(kind);
    // Compared as unsigned so that negative values are out of range too.
    if (static_cast<unsigned>(model) >= static_cast<unsigned>(table.count)) return nullptr;
    // Example: text model 43 is the last row returned, and 44 gives nullptr.
    return &table.rows[model];
}

int find_model_by_code(vorel_model_kind_t kind, const char* code) noexcept {
    // A null code finds nothing and never reaches strcmp.
    if (code == nullptr) return -1;
    const Catalogue table = catalogue_of(kind);
    // Scans in row order and returns the lowest matching index, so with duplicate codes the
    // earlier row wins. An unknown kind has count 0 and returns -1 at once.
    for (int i = 0; i < table.count; ++i) {
        if (std::strcmp(table.rows[i].model_code, code) == 0) return i;
    }
    return -1;
}

int find_model_by_name_any_case(vorel_model_kind_t kind, const char* name) noexcept {
    if (name == nullptr) return -1;
    // ASCII only: the host's locale must not change which row a name finds.
    const auto same_letters = [](const char* a, const char* b) {
        // Maps only 'A' to 'Z'. Every other byte, including each byte of a UTF-8 sequence, is
        // compared unchanged.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        for (; *a != '\0' && *b != '\0'; ++a, ++b) {
            if (lower(*a) != lower(*b)) return false;
        }
        // Reached when either string ends, and equal only if both end together. "abc" against
        // "ABCD" stops with a at the terminator and b at 'D', so it fails: a prefix never matches.
        return *a == *b;
    };
    const Catalogue table = catalogue_of(kind);
    for (int i = 0; i < table.count; ++i) {
        // The first row whose name matches wins, so a name shared by several rows returns the
        // lowest index.
        if (same_letters(table.rows[i].model_name, name)) return i;
    }
    return -1;
}

int find_model_by_name_or_code(vorel_model_kind_t kind, const char* text) noexcept {
    // A null text finds nothing.
    if (text == nullptr) return -1;
    const Catalogue table = catalogue_of(kind);
    for (int i = 0; i < table.count; ++i) {
        // Each row is tried on both fields before the next row. A text that is one row's code and
        // an earlier row's name therefore returns the earlier row. The comparison is
        // case-sensitive, unlike find_model_by_name_any_case.
        if (std::strcmp(table.rows[i].model_name, text) == 0 || std::strcmp(table.rows[i].model_code, text) == 0)
            return i;
    }
    return -1;
}

}  // namespace vorel::detail

extern "C" {

// Points at the compile-time GGUF rows, kGgufModelCount of them in row order, so C callers index
// it directly.
const vorel_gguf_model_info_t* const vorel__gguf_models = vorel::detail::kGgufRows.data();

// Goes through model_record, so a negative or unknown model gives nullptr. GGUF entries are
// refused even when found. For other kinds the record's own null-terminated list is returned
// unchanged; the text BGE-M3 row, for example, gives onnx/model.onnx_data and
// onnx/Constant_7_attr__value.
const char* const* vorel__get_additional_files(int model, vorel_model_kind_t kind) {
    const vorel::detail::ModelRecord* record = vorel::detail::model_record(kind, model);
    return record != nullptr && kind != vorel::detail::kModelKindGguf ? record->extra_files : nullptr;
}

}  // extern "C"
