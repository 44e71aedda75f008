/*
 * libvorel: text and image embeddings, sparse embeddings and reranking for
 * semantic search, behind a plain C interface.
 *
 * Conventions
 *  - Fallible functions return a vorel_status_t. On failure other than an early
 *    argument check, a message is stored in a per-thread buffer that
 *    vorel_last_error() returns; a successful call never clears it.
 *  - Handles are opaque, created through an out-pointer and released by their
 *    _free function, which accepts NULL.
 *  - Option records are the caller's: take the defaults from the matching
 *    _default function, change single fields, pass a pointer. They are only read
 *    during the call.
 *  - Result arrays and returned strings are allocated by the library with
 *    malloc and released with the vorel_*_free functions below, which accept
 *    NULL and reset what they freed (so calling them twice is harmless).
 *  - Catalogue tables, descriptions, names and status texts belong to the
 *    library and are never freed by the caller.
 *  - Threads: every call that runs a handle or reads its statistics holds that
 *    handle's lock, so one handle may be shared by several threads; their
 *    calls take turns (for parallel work, use one handle per thread).
 *    Different handles never wait for each other. A callback must not call
 *    its own handle: that inner call fails with the handle's failure status.
 */
#ifndef VOREL_H
#define VOREL_H

#include <stddef.h>
#include <stdint.h>

/* The library's version (SQLite's style): VOREL_VERSION_NUMBER is
 * major * 1000000 + minor * 1000 + patch. This is the one place the version is
 * written: the build, vorel.pc, the CMake package, the download user agent and
 * the Python package take it from here. vorel_version() tells the version of
 * the library actually loaded. */
#define VOREL_VERSION "1.9.0"
#define VOREL_VERSION_NUMBER 1009000

#if defined(VOREL_BUILDING_LIBRARY)
#define VOREL_API __attribute__((visibility("default")))
#else
#define VOREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================== */
/* Status codes, error text, release functions, library information          */
/* ======================================================================== */

typedef int32_t vorel_status_t;
enum {
    VOREL_OK = 0,
    VOREL_ERR_INVALID_ARGUMENT = 1,
    VOREL_ERR_OUT_OF_MEMORY = 2,
    VOREL_ERR_ONNX_RUNTIME = 3,
    VOREL_ERR_TOKENIZER = 4, /* reserved: tokenizer failures carry the runtime's status */
    VOREL_ERR_DOWNLOAD = 5,
    VOREL_ERR_IO = 6,
    VOREL_ERR_MODEL_NOT_FOUND = 7,
    VOREL_ERR_UNSUPPORTED = 8,
    VOREL_ERR_INVALID_BATCH_SIZE = 9,
    VOREL_ERR_LLAMA = 10,
    VOREL_ERR_CACHE_MISS = 11
};

/* Fixed text of a status; "Unknown error" for values outside 0..11. Static. */
VOREL_API const char* vorel_status_message(vorel_status_t status);

/* The calling thread's last failure message (at most 1023 bytes). Never NULL;
 * empty until the thread's first failure. Valid for the life of the thread. */
VOREL_API const char* vorel_last_error(void);

/* Dense result: count vectors of dim floats, row-major, malloc'ed. */
typedef struct vorel_embeddings_t {
    float* data;
    int32_t count;
    int32_t dim;
} vorel_embeddings_t;

/* One sparse vector: nnz (index, weight) pairs; both arrays NULL when nnz is 0. */
typedef struct vorel_sparse_vector_t {
    int32_t* indices;
    float* values;
    int32_t nnz;
} vorel_sparse_vector_t;

/* Sparse result: one vector per input text, in input order. */
typedef struct vorel_sparse_embeddings_t {
    vorel_sparse_vector_t* vectors;
    int32_t count;
} vorel_sparse_embeddings_t;

/* One reranked document: its index in the caller's array and its raw score. */
typedef struct vorel_rerank_result_t {
    int32_t index;
    float score;
} vorel_rerank_result_t;

/* Rerank result: count results in descending score order. */
typedef struct vorel_rerank_results_t {
    vorel_rerank_result_t* results;
    int32_t count;
} vorel_rerank_results_t;

VOREL_API void vorel_free_string(char* s);
VOREL_API void vorel_embeddings_free(vorel_embeddings_t* e);
VOREL_API void vorel_sparse_embeddings_free(vorel_sparse_embeddings_t* e);
VOREL_API void vorel_rerank_results_free(vorel_rerank_results_t* r);

/* VOREL_VERSION of the loaded library, "1.9.0" */
VOREL_API const char* vorel_version(void);
/* Always 1: the llama.cpp backend is compiled in. */
VOREL_API int vorel_llama_backend_available(void);
/* "llama.cpp enabled" */
VOREL_API const char* vorel_llama_version(void);

/* ======================================================================== */
/* Model catalogue                                                           */
/* ======================================================================== */

/* One catalogue row. All strings are static. */
typedef struct vorel_model_info_t {
    const char* model_name;  /* canonical model name */
    const char* model_code;  /* hub repository the files come from */
    const char* model_file;  /* ONNX file inside the repository */
    const char* description;
    int32_t dim;             /* 0 for sparse models and rerankers */
    int32_t max_length;      /* 0 for image models */
    int32_t pooling;         /* vorel_pooling_t; text models only */
    int32_t quantization;    /* vorel_quantization_t */
} vorel_model_info_t;

typedef int32_t vorel_model_kind_t;
enum {
    VOREL_MODEL_KIND_TEXT = 0,
    VOREL_MODEL_KIND_SPARSE = 1,
    VOREL_MODEL_KIND_IMAGE = 2,
    VOREL_MODEL_KIND_RERANKER = 3
};

typedef int32_t vorel_text_model_t;
enum {
    VOREL_TEXT_ALL_MINILM_L6_V2 = 0,
    VOREL_TEXT_ALL_MINILM_L6_V2_Q = 1,
    VOREL_TEXT_ALL_MINILM_L12_V2 = 2,
    VOREL_TEXT_ALL_MINILM_L12_V2_Q = 3,
    VOREL_TEXT_ALL_MPNET_BASE_V2 = 4,
    VOREL_TEXT_BGE_BASE_EN_V1_5 = 5,
    VOREL_TEXT_BGE_BASE_EN_V1_5_Q = 6,
    VOREL_TEXT_BGE_LARGE_EN_V1_5 = 7,
    VOREL_TEXT_BGE_LARGE_EN_V1_5_Q = 8,
    VOREL_TEXT_BGE_SMALL_EN_V1_5 = 9,
    VOREL_TEXT_BGE_SMALL_EN_V1_5_Q = 10,
    VOREL_TEXT_NOMIC_EMBED_TEXT_V1 = 11,
    VOREL_TEXT_NOMIC_EMBED_TEXT_V1_5 = 12,
    VOREL_TEXT_NOMIC_EMBED_TEXT_V1_5_Q = 13,
    VOREL_TEXT_PARAPHRASE_MULTILINGUAL_MINILM_L12_V2 = 14,
    VOREL_TEXT_PARAPHRASE_MULTILINGUAL_MINILM_L12_V2_Q = 15,
    VOREL_TEXT_PARAPHRASE_MULTILINGUAL_MPNET_BASE_V2 = 16,
    VOREL_TEXT_BGE_SMALL_ZH_V1_5 = 17,
    VOREL_TEXT_BGE_LARGE_ZH_V1_5 = 18,
    VOREL_TEXT_BGE_M3 = 19,
    VOREL_TEXT_MODERNBERT_EMBED_LARGE = 20,
    VOREL_TEXT_MULTILINGUAL_E5_SMALL = 21,
    VOREL_TEXT_MULTILINGUAL_E5_BASE = 22,
    VOREL_TEXT_MULTILINGUAL_E5_LARGE = 23,
    VOREL_TEXT_MXBAI_EMBED_LARGE_V1 = 24,
    VOREL_TEXT_MXBAI_EMBED_LARGE_V1_Q = 25,
    VOREL_TEXT_GTE_BASE_EN_V1_5 = 26,
    VOREL_TEXT_GTE_BASE_EN_V1_5_Q = 27,
    VOREL_TEXT_GTE_LARGE_EN_V1_5 = 28,
    VOREL_TEXT_GTE_LARGE_EN_V1_5_Q = 29,
    VOREL_TEXT_CLIP_VIT_B_32_TEXT = 30,
    VOREL_TEXT_JINA_EMBEDDINGS_V2_BASE_CODE = 31,
    VOREL_TEXT_JINA_EMBEDDINGS_V2_BASE_EN = 32,
    VOREL_TEXT_EMBEDDINGGEMMA_300M = 33,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_XS = 34,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_XS_Q = 35,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_S = 36,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_S_Q = 37,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_M = 38,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_M_Q = 39,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_M_LONG = 40,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_M_LONG_Q = 41,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_L = 42,
    VOREL_TEXT_SNOWFLAKE_ARCTIC_EMBED_L_Q = 43
};

typedef int32_t vorel_sparse_model_t;
enum {
    VOREL_SPARSE_SPLADE_PP_EN_V1 = 0,
    VOREL_SPARSE_BGE_M3 = 1
};

typedef int32_t vorel_image_model_t;
enum {
    VOREL_IMAGE_CLIP_VIT_B_32 = 0,
    VOREL_IMAGE_RESNET50 = 1,
    VOREL_IMAGE_UNICOM_VIT_B_16 = 2,
    VOREL_IMAGE_UNICOM_VIT_B_32 = 3,
    VOREL_IMAGE_NOMIC_EMBED_VISION_V1_5 = 4,
    VOREL_IMAGE_CLIP_VIT_B_32_Q = 5
};

typedef int32_t vorel_reranker_model_t;
enum {
    VOREL_RERANKER_BGE_RERANKER_BASE = 0,
    VOREL_RERANKER_BGE_RERANKER_V2_M3 = 1,
    VOREL_RERANKER_JINA_RERANKER_V1_TURBO_EN = 2,
    VOREL_RERANKER_JINA_RERANKER_V2_BASE_MULTILINGUAL = 3,
    VOREL_RERANKER_JINA_RERANKER_V1_TURBO_EN_Q = 4
};

/* Copy one catalogue row into *out. Invalid value or NULL out:
 * VOREL_ERR_INVALID_ARGUMENT, *out untouched. */
VOREL_API vorel_status_t vorel_get_text_model_info(vorel_text_model_t model, vorel_model_info_t* out);
VOREL_API vorel_status_t vorel_get_sparse_model_info(vorel_sparse_model_t model, vorel_model_info_t* out);
VOREL_API vorel_status_t vorel_get_image_model_info(vorel_image_model_t model, vorel_model_info_t* out);
VOREL_API vorel_status_t vorel_get_reranker_model_info(vorel_reranker_model_t model, vorel_model_info_t* out);

/* Borrow a whole catalogue table (read-only, never freed) and its row count. */
VOREL_API vorel_status_t vorel_list_text_models(const vorel_model_info_t** models, int* count);
VOREL_API vorel_status_t vorel_list_sparse_models(const vorel_model_info_t** models, int* count);
VOREL_API vorel_status_t vorel_list_image_models(const vorel_model_info_t** models, int* count);
VOREL_API vorel_status_t vorel_list_reranker_models(const vorel_model_info_t** models, int* count);

/* Row index of the first row whose model_code equals code exactly; -1 if none. */
VOREL_API int vorel_find_text_model_by_code(const char* code);
VOREL_API int vorel_find_sparse_model_by_code(const char* code);
VOREL_API int vorel_find_image_model_by_code(const char* code);
VOREL_API int vorel_find_reranker_model_by_code(const char* code);

/* What a model reference means to the create functions of one kind. */
typedef int32_t vorel_model_source_t;
enum {
    VOREL_MODEL_SOURCE_NONE = 0,       /* no GGUF file, directory or catalogue model */
    VOREL_MODEL_SOURCE_CATALOGUE = 1,  /* a catalogue model: create with options.model = *out_row */
    VOREL_MODEL_SOURCE_DIRECTORY = 2,  /* a model directory: the kind's _create_from_path */
    VOREL_MODEL_SOURCE_GGUF = 3        /* a GGUF file: the kind's _create_from_gguf_path */
};

/* Says how the create functions of `kind` (VOREL_MODEL_KIND_*) read
 * `reference`, a path, catalogue name or hub code; the first that applies:
 *  - VOREL_MODEL_SOURCE_GGUF: for text models a path longer than ".gguf" that
 *    ends in ".gguf" in that letter case, or any regular file (as
 *    vorel_text_embedding_create_from_path_v3 decides); for rerankers a path
 *    ending in ".gguf" in any letter case (as vorel_reranker_create_from_path
 *    decides; "owner/x.gguf" that is no local file is then a hub reference).
 *    Never for sparse and image models.
 *  - VOREL_MODEL_SOURCE_DIRECTORY: an existing directory.
 *  - VOREL_MODEL_SOURCE_CATALOGUE: the first row whose model_code equals
 *    `reference`, else the first whose model_name equals it in any ASCII
 *    letter case; the row's index goes to *out_row.
 *  - VOREL_MODEL_SOURCE_NONE: anything else, a NULL or empty reference, or an
 *    unknown kind.
 * out_row may be NULL; it is written only for VOREL_MODEL_SOURCE_CATALOGUE.
 * Reads the file system, never the network; sets no error text; callable from
 * any thread. */
VOREL_API vorel_model_source_t vorel_model_source(vorel_model_kind_t kind, const char* reference, int* out_row);

/* ======================================================================== */
/* Model acquisition: model cache directory, hub downloads, GGUF models      */
/* ======================================================================== */

/* The model cache directory is cache_dir when non-NULL and not empty, else
 * $LIBVOREL_CACHE_DIR, $MORVANE_CACHE_DIR, $HOME/.cache/libvorel,
 * $USERPROFILE/.cache/libvorel or /tmp/.cache/libvorel, whichever is first set.
 * Files of repository "owner/name" live in <cache>/models--owner-name/. They are
 * fetched from $HF_ENDPOINT (default https://huggingface.co) at
 * <base>/<repository>/resolve/main/<file>.
 *
 * Make every file of a catalogue model present (the model file, the optional
 * tokenizer.json, config.json, tokenizer_config.json, special_tokens_map.json,
 * and any external weight files), downloading what is missing unless offline.
 * show_progress prints "Downloading... x%" lines to standard error. On success
 * *out_dir receives the model directory (release with vorel_free_string).
 * Failures return VOREL_ERR_DOWNLOAD with a message; *out_dir is then untouched. */
VOREL_API vorel_status_t vorel_ensure_text_model(vorel_text_model_t model, const char* cache_dir, int show_progress,
                                                 int offline, char** out_dir);
VOREL_API vorel_status_t vorel_ensure_sparse_model(vorel_sparse_model_t model, const char* cache_dir,
                                                   int show_progress, int offline, char** out_dir);
VOREL_API vorel_status_t vorel_ensure_image_model(vorel_image_model_t model, const char* cache_dir,
                                                  int show_progress, int offline, char** out_dir);
VOREL_API vorel_status_t vorel_ensure_reranker_model(vorel_reranker_model_t model, const char* cache_dir,
                                                     int show_progress, int offline, char** out_dir);

/* One row of the built-in GGUF table (static, read-only). */
typedef struct vorel_gguf_model_info_t {
    const char* name;        /* short name, unique in the table */
    const char* url;         /* full hub download URL */
    const char* base_model;  /* hub id of the model it was converted from */
    const char* description;
    int32_t dim;             /* 0 for rerankers */
    int32_t params_m;        /* approximate parameters, millions */
    int32_t size_mb;         /* approximate file size, megabytes */
    float mteb_score;        /* 0 for rerankers */
    int32_t reserved;
} vorel_gguf_model_info_t;

/* Borrow the GGUF table (11 rows; row 0 is the default). */
VOREL_API vorel_status_t vorel_list_gguf_models(const vorel_gguf_model_info_t** out_models, int* out_count);
/* First row whose name contains query, ignoring case; NULL when none or query is NULL. */
VOREL_API const vorel_gguf_model_info_t* vorel_find_gguf_model(const char* query);
VOREL_API const vorel_gguf_model_info_t* vorel_default_gguf_model(void);
/* Make file `filename` of hub repository `repo_id` present in the model cache;
 * *out_path receives its local path (release with vorel_free_string).
 * show_progress draws a 40-column bar on standard error. */
VOREL_API vorel_status_t vorel_ensure_gguf_model(const char* repo_id, const char* filename, const char* cache_dir,
                                                 int show_progress, int offline, char** out_path);
/* Local GGUF path of a reference: an existing "*.gguf" file, a hub URL
 * (https://huggingface.co/<repository>/resolve/main/<file>), a GGUF table name
 * or part of one, or "<repository>/<file>". Missing files are downloaded unless
 * offline. *out_path is released with vorel_free_string. */
VOREL_API vorel_status_t vorel_resolve_gguf_path(const char* spec, const char* cache_dir, int offline,
                                                 char** out_path);

/* ======================================================================== */
/* Option records and shared enumerations                                    */
/* ======================================================================== */

typedef int32_t vorel_backend_t;
enum {
    VOREL_BACKEND_ONNX = 0,
    VOREL_BACKEND_LLAMA = 1,
    VOREL_BACKEND_AUTO = 2
};

typedef int32_t vorel_quantization_t;
enum {
    VOREL_QUANT_NONE = 0,
    VOREL_QUANT_STATIC = 1,
    VOREL_QUANT_DYNAMIC = 2
};

typedef int32_t vorel_pooling_t;
enum {
    VOREL_POOLING_MODEL = -1,  /* options only: the model's own rule (catalogue row, model files) */
    VOREL_POOLING_CLS = 0,     /* the first token's vector */
    VOREL_POOLING_MEAN = 1,    /* the mean over the attention mask */
    VOREL_POOLING_MAX = 2,     /* the element-wise maximum over the attention mask */
    VOREL_POOLING_LAST = 3     /* the last token's vector within the attention mask */
};

/* What a text is to the model: queries and passages get the model's prompts
 * in front (for example "search_query: " / "search_document: "). */
typedef int32_t vorel_text_input_t;
enum {
    VOREL_TEXT_INPUT_PLAIN = 0,    /* the text as given */
    VOREL_TEXT_INPUT_QUERY = 1,    /* behind the query prompt */
    VOREL_TEXT_INPUT_PASSAGE = 2   /* behind the passage (document) prompt */
};

typedef int32_t vorel_batch_mode_t;
enum {
    VOREL_BATCH_SINGLE = 0,
    VOREL_BATCH_IN_ORDER = 1,
    VOREL_BATCH_BY_LENGTH = 2
};

typedef struct vorel_text_options_t {
    vorel_text_model_t model;       /* catalogue row (default 9) */
    int32_t reserved0;
    int32_t reserved1;
    const char* cache_dir;          /* NULL or "": default model cache directory */
    int32_t max_length;             /* <= 0: the catalogue's */
    int32_t num_threads;            /* <= 0: every processor the process may use (affinity mask, cgroup quota) */
    int32_t show_progress;          /* non-zero prints download progress (default 1) */
    int32_t batch_size;             /* default texts per run; <= 0 becomes 256 */
    int32_t offline;                /* non-zero forbids network access */
    int32_t mean_pooling;           /* directory handles: 0 forces CLS pooling (default 1) */
    int32_t dim;                    /* directory handles: dimension when config.json has none */
    int32_t llama_n_ctx;            /* GGUF context; <= 0: the model's training context */
    int32_t llama_n_gpu_layers;     /* negative: all */
    int32_t llama_flag;
    int32_t llama_n_batch;          /* <= 0: runtime default */
    int32_t llama_pool;             /* non-zero: a pool of GGUF contexts */
    int32_t cache_capacity;         /* > 0: the handle keeps an embedding cache */
    vorel_backend_t backend;        /* default 2; values above 2 are refused */
    vorel_batch_mode_t batch_mode;  /* default 2 (by length) */
} vorel_text_options_t;

typedef struct vorel_text_options_v2_t {
    vorel_text_options_t base;
    vorel_quantization_t quantization;
} vorel_text_options_v2_t;

/* How the model is used (vorel_text_options_default_v3). Applies to catalogue
 * handles (vorel_text_embedding_create_v3) and to directories and GGUF files
 * (vorel_text_embedding_create_from_path_v3). */
typedef struct vorel_text_options_v3_t {
    vorel_text_options_v2_t base;
    /* VOREL_POOLING_MODEL (default): the catalogue row's pooling, or for a
     * directory the rules of vorel_text_embedding_create_from_path; another
     * value forces that pooling (ONNX models only: GGUF models pool as their
     * file says and refuse it). */
    vorel_pooling_t pooling;
    /* Output dimensions: 0 (default) the model's full width; 1..width keeps
     * the first values of every vector and renormalises them (Matryoshka
     * truncation; nomic-embed-text-v1.5 first applies its layer norm). */
    int32_t dimensions;
    /* 1 (default): L2-normalised vectors; 0: the pooled vectors as they are. */
    int32_t normalize;
    /* Prompts put in front of queries and passages (NUL-terminated UTF-8, only
     * read during creation). NULL (default): the model's own, from the
     * catalogue or the directory's config_sentence_transformers.json; "" none. */
    const char* query_prompt;
    const char* passage_prompt;
} vorel_text_options_v3_t;

typedef struct vorel_sparse_options_t {
    vorel_sparse_model_t model;
    int32_t reserved0;
    int32_t reserved1;
    const char* cache_dir;
    int32_t max_length;
    int32_t num_threads;
    int32_t show_progress;
    int32_t batch_size;
    int32_t offline;
    int32_t top_k;                  /* keep at most this many terms (0: all) */
    float min_weight;               /* drop terms below this weight (0: keep all) */
    int32_t storage;                /* set by the configuration search; not read by embed */
} vorel_sparse_options_t;

typedef struct vorel_image_options_t {
    vorel_image_model_t model;
    int32_t reserved0;
    int32_t reserved1;
    const char* cache_dir;
    int32_t num_threads;
    int32_t show_progress;
    int32_t batch_size;
    int32_t offline;
    int32_t dim;                    /* directory handles: dimension when config.json has none */
} vorel_image_options_t;

typedef struct vorel_reranker_options_t {
    vorel_reranker_model_t model;   /* default 4 */
    int32_t reserved0;
    int32_t reserved1;
    const char* cache_dir;
    int32_t max_length;
    int32_t num_threads;
    int32_t show_progress;
    int32_t batch_size;
    int32_t offline;
    vorel_backend_t backend;        /* default 2; values above 2 are refused */
    int32_t reserved2;              /* reserved2..reserved6 are not read */
    int32_t reserved3;
    int32_t reserved4;
    int32_t reserved5;
    int32_t reserved6;
    int32_t cache_capacity;         /* > 0: the reranker keeps a score cache */
} vorel_reranker_options_t;

typedef struct vorel_reranker_options_v2_t {
    vorel_reranker_options_t base;
    vorel_quantization_t quantization;
} vorel_reranker_options_v2_t;

VOREL_API vorel_text_options_t vorel_text_options_default(void);
VOREL_API vorel_text_options_v2_t vorel_text_options_default_v2(void);
/* vorel_text_options_default_v2 followed by pooling VOREL_POOLING_MODEL,
 * dimensions 0, normalize 1 and NULL prompts. */
VOREL_API vorel_text_options_v3_t vorel_text_options_default_v3(void);
VOREL_API vorel_sparse_options_t vorel_sparse_options_default(void);
VOREL_API vorel_image_options_t vorel_image_options_default(void);
VOREL_API vorel_reranker_options_t vorel_reranker_options_default(void);
VOREL_API vorel_reranker_options_v2_t vorel_reranker_options_default_v2(void);

/* ======================================================================== */
/* Dense text embedding                                                      */
/* ======================================================================== */

/* A text embedding handle: one model (ONNX or GGUF) with its tokenizer,
 * settings, statistics and optional embedding cache. Calls on one handle take
 * turns (see Threads above); different handles run in parallel. */
typedef struct vorel_text_embedding vorel_text_embedding;

typedef struct vorel_text_embedding_desc_t {
    const char* model_name; /* owned by the handle */
    int32_t dim;
    int32_t max_length;
    int32_t pooling;        /* vorel_pooling_t */
    int32_t num_threads;    /* the inference threads the handle uses */
    int32_t batch_size;
    int32_t reserved0;      /* 5 for GGUF handles */
    int32_t reserved1;
} vorel_text_embedding_desc_t;

typedef struct vorel_text_embedding_desc_v2_t {
    vorel_text_embedding_desc_t base;
    int32_t quantization;
    int32_t cache_capacity; /* 0 without cache */
} vorel_text_embedding_desc_v2_t;

typedef struct vorel_text_embedding_stats_t {
    uint64_t total_texts;
    uint64_t total_batches;
    double avg_latency_ms;  /* per embed call; 0 before the first */
} vorel_text_embedding_stats_t;

typedef struct vorel_text_embedding_stats_v2_t {
    uint64_t total_texts;
    uint64_t total_batches;
    double avg_latency_ms;
    uint64_t cache_hits;
    uint64_t cache_misses;
    int32_t cache_capacity;
} vorel_text_embedding_stats_v2_t;

/* An ONNX model and its tokenizer.json held in memory (only read during creation). */
typedef struct vorel_custom_model_t {
    const void* model_data;
    size_t model_size;
    const char* tokenizer_json;
    size_t tokenizer_size;
    uint64_t reserved0;     /* not read; set to 0 */
    uint64_t reserved1;     /* not read; set to 0 */
    int32_t pooling;        /* vorel_pooling_t */
    int32_t dim;
    int32_t max_length;     /* <= 0: 512 */
} vorel_custom_model_t;

typedef struct vorel_worker_config_t {
    int32_t workers;
    int32_t threads_per_worker;
    int32_t cores_online;
    int32_t cores_configured;
} vorel_worker_config_t;

/* Receives one vector, valid only until the callback returns. */
typedef void (*vorel_embedding_callback_t)(const float* embedding, int dim, void* user_data);

/* Creates a handle for a catalogue model, downloading its files when missing. */
VOREL_API vorel_status_t vorel_text_embedding_create(const vorel_text_options_t* options, vorel_text_embedding** out);
/* As above; options->quantization then drives the batch rule of the embed call. */
VOREL_API vorel_status_t vorel_text_embedding_create_v2(const vorel_text_options_v2_t* options,
                                                        vorel_text_embedding** out);
/* From a directory holding model.onnx, tokenizer.json and optionally
 * config.json; a path ending in ".gguf" is opened as a GGUF file. */
VOREL_API vorel_status_t vorel_text_embedding_create_from_path(const char* model_dir,
                                                               const vorel_text_options_t* options,
                                                               vorel_text_embedding** out);
VOREL_API vorel_status_t vorel_text_embedding_create_custom(const vorel_custom_model_t* model, int reserved0,
                                                            int num_threads, vorel_text_embedding** out);
/* From a GGUF file; options may be NULL. */
VOREL_API vorel_status_t vorel_text_embedding_create_from_gguf_path(const char* gguf_path,
                                                                    const vorel_text_options_t* options,
                                                                    vorel_text_embedding** out);
/* From a GGUF file of a hub repository, downloaded into the model cache when missing. */
VOREL_API vorel_status_t vorel_text_embedding_create_from_gguf_model(const char* repo_id, const char* filename,
                                                                     const vorel_text_options_t* options,
                                                                     vorel_text_embedding** out);
VOREL_API void vorel_text_embedding_free(vorel_text_embedding* handle);

VOREL_API int vorel_text_embedding_dim(const vorel_text_embedding* handle);
VOREL_API int vorel_text_embedding_max_length(const vorel_text_embedding* handle);
VOREL_API const char* vorel_text_embedding_model_name(const vorel_text_embedding* handle);
VOREL_API const vorel_text_embedding_desc_t* vorel_text_embedding_desc(const vorel_text_embedding* handle);
VOREL_API const vorel_text_embedding_desc_v2_t* vorel_text_embedding_desc_v2(const vorel_text_embedding* handle);
VOREL_API void vorel_text_embedding_stats(const vorel_text_embedding* handle, vorel_text_embedding_stats_t* out);
VOREL_API void vorel_text_embedding_stats_v2(const vorel_text_embedding* handle,
                                             vorel_text_embedding_stats_v2_t* out);

/* Embeds count texts into out (count x dim floats, input order, L2-normalised).
 * batch_size <= 0 takes the handle's. Release out with vorel_embeddings_free.
 * On failure out->data is NULL. */
VOREL_API vorel_status_t vorel_text_embedding_embed(vorel_text_embedding* handle, const char** texts, int count,
                                                    int batch_size, vorel_embeddings_t* out);
/* Hands each vector to callback in input order as soon as its batch is done. */
VOREL_API vorel_status_t vorel_text_embedding_embed_stream(vorel_text_embedding* handle, const char** texts,
                                                           int count, int batch_size,
                                                           vorel_embedding_callback_t callback, void* user_data);

/* Tokenises one text with the handle's own tokenizer, without truncation:
 * ONNX handles with the library's tokenizer.json reader, GGUF handles with
 * llama.cpp's vocabulary (special-token text is parsed). add_special_tokens
 * non-zero adds the model's special tokens (for example [CLS] and [SEP]) as the
 * embed call does; 0 gives the text's own tokens only.
 * Writes the first min(capacity, count) ids to ids and sets *n_tokens to the
 * whole count, so capacity 0 (ids may then be NULL) only counts. The embed call
 * cuts texts longer than vorel_text_embedding_max_length tokens (a GGUF handle
 * also to what its context holds), keeping the final special token;
 * vorel_text_embedding_embed_v2 counts them.
 * Errors: VOREL_ERR_INVALID_ARGUMENT without message for a NULL handle, text or
 * n_tokens, or NULL ids with capacity > 0; a tokenizer failure returns the
 * handle's failure status (VOREL_ERR_ONNX_RUNTIME or VOREL_ERR_LLAMA) with a
 * message. *n_tokens is written only on success. Like every call on a handle,
 * it takes turns with the other calls on the same handle. */
VOREL_API vorel_status_t vorel_text_embedding_tokenize(vorel_text_embedding* handle, const char* text,
                                                       int add_special_tokens, int32_t* ids, size_t capacity,
                                                       size_t* n_tokens);

/* Creation with the options of how the model is used (vorel_text_options_v3_t):
 * vorel_text_embedding_create_v2 on options->base, and
 * vorel_text_embedding_create_from_path on options->base.base (a directory, or
 * a GGUF file: a path ending in ".gguf" or naming a regular file), with the
 * same statuses, and in addition
 * VOREL_ERR_INVALID_ARGUMENT with a message when pooling is not -1..3, when a
 * GGUF model is given a pooling, or when dimensions is negative or above the
 * model's width. vorel_text_embedding_dim and the descriptions then report the
 * output dimensions. */
VOREL_API vorel_status_t vorel_text_embedding_create_v3(const vorel_text_options_v3_t* options,
                                                        vorel_text_embedding** out);
VOREL_API vorel_status_t vorel_text_embedding_create_from_path_v3(const char* path,
                                                                  const vorel_text_options_v3_t* options,
                                                                  vorel_text_embedding** out);

/* The handle's prompt for an input kind (owned by the handle, valid until it
 * is freed): "" for VOREL_TEXT_INPUT_PLAIN and for a model without that
 * prompt; NULL for a NULL handle or an unknown kind. */
VOREL_API const char* vorel_text_embedding_prompt(const vorel_text_embedding* handle, vorel_text_input_t kind);

/* Per-call settings of vorel_text_embedding_embed_v2 (vorel_text_embed_params_default). */
typedef struct vorel_text_embed_params_t {
    int32_t batch_size;          /* <= 0 (default): the handle's */
    vorel_text_input_t input;    /* VOREL_TEXT_INPUT_PLAIN (default), _QUERY or _PASSAGE */
    int32_t dimensions;          /* 0 (default): the handle's output dimensions; 1..width: the first values */
    int32_t reserved;            /* set to 0 */
} vorel_text_embed_params_t;

VOREL_API vorel_text_embed_params_t vorel_text_embed_params_default(void);

/* Embeds count texts as vorel_text_embedding_embed does, each behind the
 * handle's prompt for params->input (NULL params: the defaults), into rows of
 * params->dimensions floats (out->dim). The handle's cache keys a text with
 * its prompt, so a query never gets a passage's vector. When truncated is not
 * NULL it receives how many texts had more tokens than the model takes and
 * were cut (the text is counted again when it comes from the cache).
 * Errors: those of vorel_text_embedding_embed, and VOREL_ERR_INVALID_ARGUMENT
 * (without message for an unknown input kind; with a message for dimensions
 * negative or above the model's width). On failure out->data is NULL and
 * *truncated is untouched. */
VOREL_API vorel_status_t vorel_text_embedding_embed_v2(vorel_text_embedding* handle, const char** texts, int count,
                                                       const vorel_text_embed_params_t* params,
                                                       vorel_embeddings_t* out, int32_t* truncated);
/* vorel_text_embedding_embed_v2 with input VOREL_TEXT_INPUT_QUERY or
 * VOREL_TEXT_INPUT_PASSAGE, the handle's dimensions and no truncation count. */
VOREL_API vorel_status_t vorel_text_embedding_embed_queries(vorel_text_embedding* handle, const char** texts,
                                                            int count, int batch_size, vorel_embeddings_t* out);
VOREL_API vorel_status_t vorel_text_embedding_embed_passages(vorel_text_embedding* handle, const char** texts,
                                                             int count, int batch_size, vorel_embeddings_t* out);

/* Embeds count texts that the caller has already tokenised, as
 * vorel_text_embedding_embed_v2 embeds the texts themselves (same batching,
 * working-memory runs, pooling, dimensions and normalisation, and the same
 * vectors), without encoding them again. Row i is ids[i][0 .. n_ids[i]): the
 * ids vorel_text_embedding_tokenize gives the text on the same handle with
 * add_special_tokens 1; for queries and passages, tokenise the text behind
 * its prompt (vorel_text_embedding_prompt). A row longer than
 * vorel_text_embedding_max_length is cut as the embed call cuts the text (its
 * final special tokens kept). A row whose text has no tokens gives the zero
 * vector, as such a text does. params may be NULL (the defaults); its input
 * is not read, since the ids carry their prompt. The handle's vector cache is
 * keyed by text, so this call neither reads nor fills it; the statistics
 * count the call like an embed call. ids and n_ids are only read during the
 * call. Release out with vorel_embeddings_free; on failure out->data is NULL.
 * Errors: VOREL_ERR_INVALID_ARGUMENT without message for a NULL handle, ids,
 * n_ids or out, or count <= 0; with a message for a NULL row of a positive
 * length, an id outside the tokenizer's vocabulary, a row that does not begin
 * and end with the special tokens the model puts around a text (ids tokenised
 * with add_special_tokens 0), or dimensions outside 0..width;
 * VOREL_ERR_UNSUPPORTED for a GGUF handle (llama.cpp's tokenizer output goes
 * through vorel_text_embedding_embed instead); VOREL_ERR_INVALID_BATCH_SIZE as
 * for the embed call; VOREL_ERR_ONNX_RUNTIME when the model fails. Takes
 * turns with the other calls on the handle. */
VOREL_API vorel_status_t vorel_text_embedding_embed_tokens(vorel_text_embedding* handle, const int32_t* const* ids,
                                                           const size_t* n_ids, int count,
                                                           const vorel_text_embed_params_t* params,
                                                           vorel_embeddings_t* out);

/* Worker suggestion: min(2 x online processors, 8) workers of one thread. */
VOREL_API vorel_worker_config_t vorel_detect_optimal_workers(void);
/* min(2 x online processors, 8); the model does not change the result. */
VOREL_API int vorel_recommended_workers_for_model(const char* model);

/* ======================================================================== */
/* Sparse text embedding                                                     */
/* ======================================================================== */

/* A sparse text embedding handle: an ONNX model with a masked-language-model
 * head (logits [batch, seq, vocabulary]) and its tokenizer. Each text becomes
 * the max over its tokens of log(1 + relu(logit)) per vocabulary entry, keeping
 * the positive entries, pruned by min_weight and then top_k. Calls on one
 * handle take turns. */
typedef struct vorel_sparse_text_embedding vorel_sparse_text_embedding;

typedef struct vorel_sparse_text_embedding_desc_t {
    const char* model_name; /* owned by the handle */
    int32_t dim;            /* always 0 */
    int32_t max_length;
    int32_t pooling;        /* always 1 */
    int32_t num_threads;
    int32_t batch_size;
    int32_t reserved0;
    int32_t reserved1;
    int32_t top_k;          /* the creation options' pruning */
    float min_weight;
} vorel_sparse_text_embedding_desc_t;

typedef struct vorel_sparse_text_embedding_stats_t {
    uint64_t total_texts;
    uint64_t total_batches;
    double avg_latency_ms;
} vorel_sparse_text_embedding_stats_t;

typedef struct vorel_sparse_text_embedding_stats_v2_t {
    uint64_t total_texts;
    uint64_t total_batches;
    double avg_latency_ms;
    uint64_t cache_hits;    /* always 0: sparse handles have no cache */
    uint64_t cache_misses;
    int32_t cache_capacity;
} vorel_sparse_text_embedding_stats_v2_t;

VOREL_API vorel_status_t vorel_sparse_text_embedding_create(const vorel_sparse_options_t* options,
                                                            vorel_sparse_text_embedding** out);
/* DIR/model.onnx and DIR/tokenizer.json; a positive "max_position_embeddings"
 * in DIR/config.json wins over options->max_length. Failures: VOREL_ERR_IO. */
VOREL_API vorel_status_t vorel_sparse_text_embedding_create_from_path(const char* model_dir,
                                                                      const vorel_sparse_options_t* options,
                                                                      vorel_sparse_text_embedding** out);
VOREL_API void vorel_sparse_text_embedding_free(vorel_sparse_text_embedding* handle);
VOREL_API const vorel_sparse_text_embedding_desc_t* vorel_sparse_text_embedding_desc(
    const vorel_sparse_text_embedding* handle);
VOREL_API const char* vorel_sparse_text_embedding_model_name(const vorel_sparse_text_embedding* handle);
VOREL_API int vorel_sparse_text_embedding_max_length(const vorel_sparse_text_embedding* handle);
VOREL_API void vorel_sparse_text_embedding_stats(const vorel_sparse_text_embedding* handle,
                                                 vorel_sparse_text_embedding_stats_t* out);
VOREL_API void vorel_sparse_text_embedding_stats_v2(const vorel_sparse_text_embedding* handle,
                                                    vorel_sparse_text_embedding_stats_v2_t* out);

/* One sparse vector per text into out (input order). batch_size <= 0 takes the
 * handle's. prune NULL: the creation options' top_k and min_weight; otherwise
 * only prune->top_k and prune->min_weight are read. Vectors cut by top_k are in
 * descending weight order, the others in ascending index order. Release out
 * with vorel_sparse_embeddings_free; on failure it holds no vectors. */
VOREL_API vorel_status_t vorel_sparse_text_embedding_embed(vorel_sparse_text_embedding* handle, const char** texts,
                                                           int count, int batch_size,
                                                           const vorel_sparse_options_t* prune,
                                                           vorel_sparse_embeddings_t* out);

/* ======================================================================== */
/* Image embedding                                                           */
/* ======================================================================== */

/* An image embedding handle: an ONNX vision model fed [n, 3, 224, 224] floats
 * (shorter side resized to 224, centre crop, ImageNet mean and deviation).
 * Calls on one handle take turns. */
typedef struct vorel_image_embedding vorel_image_embedding;

typedef struct vorel_image_embedding_desc_t {
    const char* model_name; /* owned by the handle */
    int32_t dim;
    int32_t max_length;     /* always 0 */
    int32_t pooling;        /* always 1 */
    int32_t num_threads;
    int32_t batch_size;
    int32_t reserved0;
    int32_t reserved1;
} vorel_image_embedding_desc_t;

typedef struct vorel_image_embedding_stats_t {
    uint64_t total_images;
    uint64_t total_batches;
    double avg_latency_ms;
} vorel_image_embedding_stats_t;

typedef struct vorel_image_embedding_stats_v2_t {
    uint64_t total_images;
    uint64_t total_batches;
    double avg_latency_ms;
    uint64_t cache_hits;    /* always 0: image handles have no cache */
    uint64_t cache_misses;
    int32_t cache_capacity;
} vorel_image_embedding_stats_v2_t;

VOREL_API vorel_status_t vorel_image_embedding_create(const vorel_image_options_t* options,
                                                      vorel_image_embedding** out);
/* DIR/model.onnx; the dimension is "hidden_size" of DIR/config.json, else
 * options->dim. Failures: VOREL_ERR_IO (VOREL_ERR_INVALID_ARGUMENT when no
 * dimension is known). */
VOREL_API vorel_status_t vorel_image_embedding_create_from_path(const char* model_dir,
                                                                const vorel_image_options_t* options,
                                                                vorel_image_embedding** out);
VOREL_API void vorel_image_embedding_free(vorel_image_embedding* handle);
VOREL_API int vorel_image_embedding_dim(const vorel_image_embedding* handle);
VOREL_API const vorel_image_embedding_desc_t* vorel_image_embedding_desc(const vorel_image_embedding* handle);
VOREL_API const char* vorel_image_embedding_model_name(const vorel_image_embedding* handle);
/* Always 0. */
VOREL_API int vorel_image_embedding_max_length(const vorel_image_embedding* handle);
VOREL_API void vorel_image_embedding_stats(const vorel_image_embedding* handle, vorel_image_embedding_stats_t* out);
VOREL_API void vorel_image_embedding_stats_v2(const vorel_image_embedding* handle,
                                              vorel_image_embedding_stats_v2_t* out);

/* count image files (JPEG, PNG, BMP, GIF, ...) into out (count x dim floats,
 * input order, L2-normalised). batch_size <= 0 takes the handle's. One image
 * that cannot be read fails the call; out->data is then NULL. */
VOREL_API vorel_status_t vorel_image_embedding_embed_files(vorel_image_embedding* handle, const char** paths,
                                                           int count, int batch_size, vorel_embeddings_t* out);
/* Same for encoded images in memory: buffers[i] holds sizes[i] bytes. */
VOREL_API vorel_status_t vorel_image_embedding_embed_bytes(vorel_image_embedding* handle,
                                                           const unsigned char** buffers, const int* sizes,
                                                           int count, int batch_size, vorel_embeddings_t* out);

/* ======================================================================== */
/* Reranking                                                                 */
/* ======================================================================== */

/* A reranker: one cross-encoder model (ONNX with the library's tokenizer, or
 * GGUF on llama.cpp), its settings, statistics and optional score cache.
 * Calls on one handle take turns. */
typedef struct vorel_reranker vorel_reranker;

/* Same layout as vorel_text_embedding_desc_t; dim is 0 and pooling 1. */
typedef struct vorel_reranker_desc_t {
    const char* model_name; /* owned by the handle */
    int32_t dim;
    int32_t max_length;     /* tokens per query-document pair */
    int32_t pooling;
    int32_t num_threads;
    int32_t batch_size;     /* pairs per inference run */
    int32_t reserved0;      /* 5 for GGUF rerankers */
    int32_t reserved1;
} vorel_reranker_desc_t;

typedef struct vorel_reranker_desc_v2_t {
    vorel_reranker_desc_t base;
    int32_t quantization;
    int32_t cache_capacity; /* 0 without cache */
} vorel_reranker_desc_v2_t;

typedef struct vorel_reranker_stats_t {
    uint64_t total_documents;
    uint64_t total_batches;
    double avg_latency_ms;  /* per rerank call; 0 before the first */
} vorel_reranker_stats_t;

typedef struct vorel_reranker_stats_v2_t {
    uint64_t total_documents;
    uint64_t total_batches;
    double avg_latency_ms;
    uint64_t cache_hits;
    uint64_t cache_misses;
    int32_t cache_capacity;
} vorel_reranker_stats_v2_t;

/* A catalogue reranker (files downloaded when missing). backend 0: ONNX;
 * 1: the GGUF table's conversion of the model (none of the built-in rows has
 * one: VOREL_ERR_MODEL_NOT_FOUND); 2: ONNX, falling back to GGUF only when
 * the model is not found. */
VOREL_API vorel_status_t vorel_reranker_create(const vorel_reranker_options_t* options, vorel_reranker** out);
/* As above, with the ONNX session configured for options->quantization; with
 * backend 2 a failure retries with the catalogue's quantization. */
VOREL_API vorel_status_t vorel_reranker_create_v2(const vorel_reranker_options_v2_t* options, vorel_reranker** out);
/* From a directory holding model.onnx, tokenizer.json and optionally
 * config.json; a path ending in ".gguf" (any case) is opened as a GGUF reference. */
VOREL_API vorel_status_t vorel_reranker_create_from_path(const char* path, const vorel_reranker_options_t* options,
                                                         vorel_reranker** out);
/* From any reference vorel_resolve_gguf_path accepts; scored with llama.cpp. */
VOREL_API vorel_status_t vorel_reranker_create_from_gguf_path(const char* spec,
                                                              const vorel_reranker_options_t* options,
                                                              vorel_reranker** out);
/* From one GGUF file of a hub repository, downloaded into the model cache when missing. */
VOREL_API vorel_status_t vorel_reranker_create_from_gguf_model(const char* repo_id, const char* filename,
                                                               const vorel_reranker_options_t* options,
                                                               vorel_reranker** out);
VOREL_API void vorel_reranker_free(vorel_reranker* reranker);

VOREL_API const vorel_reranker_desc_t* vorel_reranker_desc(const vorel_reranker* reranker);
VOREL_API const vorel_reranker_desc_v2_t* vorel_reranker_desc_v2(const vorel_reranker* reranker);
VOREL_API const char* vorel_reranker_model_name(const vorel_reranker* reranker);
VOREL_API int vorel_reranker_max_length(const vorel_reranker* reranker);
VOREL_API void vorel_reranker_stats(const vorel_reranker* reranker, vorel_reranker_stats_t* out);
VOREL_API void vorel_reranker_stats_v2(const vorel_reranker* reranker, vorel_reranker_stats_v2_t* out);

/* Scores every document against query and fills out with n_documents results
 * in descending score order (raw model logits; equal scores in no set order).
 * batch_size <= 0 takes the handle's. NULL entries in documents are refused.
 * Release out with vorel_rerank_results_free; on failure it is untouched. */
VOREL_API vorel_status_t vorel_reranker_rerank(vorel_reranker* reranker, const char* query, const char** documents,
                                               int n_documents, int batch_size, vorel_rerank_results_t* out);

/* ======================================================================== */
/* Embedding cache (stand-alone LRU cache of float vectors)                  */
/* ======================================================================== */

typedef struct vorel_cache_config_t {
    size_t max_entries;   /* capacity; 0 is refused (default 4096) */
    uint64_t reserved;
    int32_t ttl_seconds;  /* lifetime from the last put; <= 0: never expire */
} vorel_cache_config_t;

typedef struct vorel_cache vorel_cache;

VOREL_API vorel_cache_config_t vorel_cache_config_default(void);
/* NULL when config is NULL, max_entries is 0, or memory runs out. */
VOREL_API vorel_cache* vorel_cache_create(const vorel_cache_config_t* config);
VOREL_API void vorel_cache_free(vorel_cache* cache);
VOREL_API void vorel_cache_clear(vorel_cache* cache);
VOREL_API size_t vorel_cache_size(vorel_cache* cache);
VOREL_API size_t vorel_cache_capacity(const vorel_cache* cache);
/* 1 on a hit with *out_data borrowed from the cache (valid until the entry is
 * replaced, evicted, expired or cleared); 0 otherwise, outputs untouched.
 * Use vorel_cache_get_copy when other threads may change the cache. */
VOREL_API int vorel_cache_get(vorel_cache* cache, const char* key, const float** out_data, int* out_dim);
/* 1: copied into dst; -1: hit but dst NULL or too small (*out_dim set, nothing
 * copied); 0: miss or bad argument (*out_dim untouched). */
VOREL_API int vorel_cache_get_copy(vorel_cache* cache, const char* key, float* dst, int dst_capacity, int* out_dim);
/* Stores a copy of dim floats under key, evicting the least recently used
 * entry when the cache is full. */
VOREL_API void vorel_cache_put(vorel_cache* cache, const char* key, const float* data, int dim);

/* ======================================================================== */
/* Vector similarity (0 for NULL vectors or dim < 1)                         */
/* ======================================================================== */

VOREL_API float vorel_cosine_similarity(const float* a, const float* b, int dim);
VOREL_API float vorel_dot_product(const float* a, const float* b, int dim);
VOREL_API float vorel_euclidean_distance(const float* a, const float* b, int dim);

/* ======================================================================== */
/* Quantized vectors: int8 codes and packed sign bits                        */
/* ======================================================================== */

/* Smaller forms of float vectors (for example the rows of a vorel_embeddings_t)
 * for an index. The caller owns every array; nothing is allocated. Checks of
 * pointers and sizes return VOREL_ERR_INVALID_ARGUMENT without a message. */

/* Per-dimension ranges of count rows of dim floats (a calibration set): lo[j]
 * and hi[j] receive the minimum and maximum of column j (dim floats each).
 * VOREL_ERR_INVALID_ARGUMENT with a message on a non-finite value. */
VOREL_API vorel_status_t vorel_int8_ranges(const float* data, int count, int dim, float* lo, float* hi);
/* int8 codes of count rows of dim floats into out (count x dim bytes): value x
 * of dimension j becomes trunc((x - lo[j]) / ((hi[j] - lo[j]) / 255) - 128) in
 * float32, as sentence-transformers' quantize_embeddings computes them. lo and
 * hi (dim floats, from vorel_int8_ranges over a calibration set, or the
 * caller's own) may both be NULL: the ranges of data itself are used. Codes of
 * values outside the ranges are clamped to -128..127; a dimension whose range
 * is empty codes as -128. VOREL_ERR_INVALID_ARGUMENT with a message: a
 * non-finite value or range, or hi[j] < lo[j]; out is then unspecified. */
VOREL_API vorel_status_t vorel_quantize_int8(const float* data, int count, int dim, const float* lo, const float* hi,
                                             int8_t* out);
/* Bytes of one packed row: ceil(dim / 8); 0 for dim < 1. */
VOREL_API int vorel_binary_row_bytes(int dim);
/* Sign bits of count rows of dim floats into out (count x
 * vorel_binary_row_bytes(dim) bytes): bit set when the value is > 0, eight per
 * byte, the first value in the most significant bit (numpy's packbits), the
 * last byte of a row padded with zero bits. */
VOREL_API vorel_status_t vorel_quantize_binary(const float* data, int count, int dim, uint8_t* out);
/* Exact sum of a[i] * b[i] over dim int8 codes; 0 for NULL or dim < 1. */
VOREL_API int64_t vorel_int8_dot_product(const int8_t* a, const int8_t* b, int dim);
/* Differing bits of two packed rows of n_bytes bytes; 0 for NULL or n_bytes < 1. */
VOREL_API int64_t vorel_hamming_distance(const uint8_t* a, const uint8_t* b, int n_bytes);

/* ======================================================================== */
/* Autotune modes                                                            */
/* ======================================================================== */

typedef int32_t vorel_autotune_mode_t;
enum {
    VOREL_AUTOTUNE_FAST = 0,
    VOREL_AUTOTUNE_BALANCED = 1,
    VOREL_AUTOTUNE_QUALITY = 2
};

/* "fast", "balanced", "quality", or "unknown". Static. */
VOREL_API const char* vorel_mode_to_string(vorel_autotune_mode_t mode);
/* Suggested text model for a mode; 44 (not a valid model) for unknown modes. */
VOREL_API vorel_text_model_t vorel_recommended_model_for_mode(vorel_autotune_mode_t mode);

/* ======================================================================== */
/* Text autotune and llama.cpp session detection                             */
/* ======================================================================== */

/* The winning configuration of a text tuning search. */
typedef struct vorel_tuning_result_t {
    int32_t workers;            /* text embedding handles run side by side */
    int32_t threads;            /* inference threads per handle (num_threads) */
    int32_t batch_size;         /* batch size per handle */
    double throughput_docs_sec; /* measured documents per second */
    double latency_ms;          /* measured milliseconds per document */
    double memory_mb;           /* estimate: 100 x workers */
} vorel_tuning_result_t;

/* Tunes the text catalogue model whose model_code equals model_code on a
 * generated corpus (16 documents in fast mode, 64 otherwise), or returns the
 * result stored for this model and machine by an earlier call. Measuring never
 * downloads: the model's files must already be in the model cache. Progress
 * goes to stderr. VOREL_ERR_MODEL_NOT_FOUND for an unknown code. */
VOREL_API vorel_status_t vorel_autotune(const char* model_code, vorel_autotune_mode_t mode,
                                        vorel_tuning_result_t* out);
/* Always measures, on the caller's count texts (NULL entries are refused), and
 * stores the winner where vorel_autotune finds it. VOREL_ERR_ONNX_RUNTIME
 * (with *out zeroed and no file written) when no configuration could be
 * measured. */
VOREL_API vorel_status_t vorel_autotune_custom(const char* model_code, const char* const* texts, int count,
                                               vorel_autotune_mode_t mode, vorel_tuning_result_t* out);
/* Deletes one model's text result (model given) or every tuning result,
 * reranker results and tune_cache.json included (model NULL). */
VOREL_API void vorel_autotune_clear_cache(const char* model);
/* Best number of llama.cpp sessions (1..max_sessions) for a GGUF file: adds
 * sessions until a second count since the last improvement falls below 95% of
 * the best throughput.
 * Pools stay loaded for the life of the process. Returns VOREL_OK also when
 * nothing could be loaded (count 1, throughput 0); out_throughput may be NULL. */
VOREL_API vorel_status_t vorel_benchmark_detect_sessions(const char* gguf_path, int max_sessions, int* out_sessions,
                                                         float* out_throughput);

/* ======================================================================== */
/* Tune cache: the caller's own tuning measurements in tune_cache.json       */
/* ======================================================================== */

typedef struct vorel_hardware_info_t {
    char cpu[128];
    int32_t cpu_cores;
    int32_t cpu_threads;
    char os[64];
    uint8_t reserved[260];
} vorel_hardware_info_t;

typedef struct vorel_software_info_t {
    char library_version[32];
    char llama_cpp_version[32];
} vorel_software_info_t;

typedef struct vorel_tune_config_t {
    int32_t sessions;
    int32_t threads;
    int32_t batch_size;
    float throughput;
    float latency_p50;
    float latency_p95;
} vorel_tune_config_t;

#define VOREL_TUNE_CACHE_MAX_CONFIGS 16

typedef struct vorel_tune_cache_entry_t {
    int32_t schema_version;
    vorel_hardware_info_t hardware;
    vorel_software_info_t software;
    char model[128];
    char quantization[16];
    int32_t dim;
    int32_t reserved;
    char backend[32];
    int32_t config_count;
    vorel_tune_config_t configs[VOREL_TUNE_CACHE_MAX_CONFIGS];
    int32_t best_idx;
} vorel_tune_cache_entry_t;

/* Path of tune_cache.json, fixed at the first call. Owned by the library. */
VOREL_API const char* vorel_tune_cache_path(void);
VOREL_API vorel_status_t vorel_cache_detect_hardware(vorel_hardware_info_t* out);
VOREL_API vorel_status_t vorel_cache_detect_software(vorel_software_info_t* out);
/* Writes 16 hex digits and a NUL into out (17 bytes). NULL inputs read as "unknown". */
VOREL_API void vorel_tune_cache_key(const vorel_hardware_info_t* hw, const vorel_software_info_t* sw,
                                    const char* model, const char* backend, char* out);
VOREL_API void vorel_tune_cache_add_config(vorel_tune_cache_entry_t* entry, const vorel_tune_config_t* config);
VOREL_API void vorel_tune_cache_set_best(vorel_tune_cache_entry_t* entry, int index);
/* VOREL_ERR_CACHE_MISS when no entry is stored under the key (*out untouched). */
VOREL_API vorel_status_t vorel_tune_cache_load(const vorel_hardware_info_t* hw, const vorel_software_info_t* sw,
                                               const char* model, const char* backend,
                                               vorel_tune_cache_entry_t* out);
VOREL_API vorel_status_t vorel_tune_cache_save(const vorel_tune_cache_entry_t* entry);
VOREL_API vorel_status_t vorel_tune_cache_clear(void);

/* ======================================================================== */
/* Benchmarking: built-in corpora, benchmark runs, comparison                */
/* ======================================================================== */

typedef int32_t vorel_corpus_type_t;
enum {
    VOREL_CORPUS_SHORT = 0,        /* 13 greetings and short sentences */
    VOREL_CORPUS_MEDIUM = 1,       /* 10 sentences of 103 to 135 bytes */
    VOREL_CORPUS_LONG = 2,         /* 6 one-sentence paragraphs */
    VOREL_CORPUS_VERY_LONG = 3,    /* 3 paragraphs of two or three sentences */
    VOREL_CORPUS_ALL = 4,          /* short, medium, long, very long: 32 texts */
    VOREL_CORPUS_MULTILINGUAL = 5, /* 10 greetings in several languages */
    VOREL_CORPUS_EDGE = 6          /* 19 awkward texts, among them "" and "   " */
};

/* Borrow a built-in corpus: *texts receives an array of *count constant UTF-8
 * strings (the strings live as long as the library). The array belongs to the
 * calling thread and is overwritten, possibly moved, by its next call; copy
 * what you need first. Any other type gives *count 0. */
VOREL_API vorel_status_t vorel_benchmark_get_corpus(vorel_corpus_type_t type, const char*** texts, int* count);

/* Settings of one benchmark run. */
typedef struct vorel_backend_config_t {
    char backend[32];   /* label copied into the metrics; does not choose the backend */
    int32_t threads;    /* ONNX: inference threads; llama.cpp: threads per session (min 1) */
    int32_t batch_size; /* ONNX: texts per call (min 1); llama.cpp: sessions when sessions <= 0 */
    int32_t sessions;   /* llama.cpp: contexts of the pool; <= 0 defers to batch_size */
} vorel_backend_config_t;

typedef struct vorel_benchmark_metrics_t {
    char model_name[128];      /* last component of the model path */
    char model_path[512];      /* set by model selection only */
    char backend[32];
    vorel_backend_config_t config;
    float throughput_docs_sec;
    float latency_p50_ms;      /* single-text latency, median */
    float latency_p95_ms;
    float load_time_ms;        /* ONNX handle creation; 0 for llama.cpp */
    uint8_t reserved1[4];
    int32_t dim;
    int32_t num_docs;
    uint8_t reserved2[4];
    float score;               /* model selection only */
    float quality;             /* model selection only: retrieval hit rate */
    float size_mb;             /* model selection only */
    int32_t selected;          /* 1 when filled by model selection */
} vorel_benchmark_metrics_t;

/* Embeds a built-in corpus with one model and measures it: backend "onnx"
 * loads model_path as a text embedding handle (a model directory); any other
 * backend loads a GGUF file into a llama.cpp session pool. *out is cleared and
 * receives model_name, backend and config on every path past the argument
 * check; the measured fields only on success. Returns the handle's creation
 * status, VOREL_ERR_LLAMA when the GGUF file cannot be loaded or embedded, and
 * VOREL_ERR_INVALID_ARGUMENT for NULL pointers or an ONNX batch_size below 1. */
VOREL_API vorel_status_t vorel_benchmark_run(const char* model_path, const char* backend,
                                             vorel_corpus_type_t corpus, const vorel_backend_config_t* config,
                                             vorel_benchmark_metrics_t* out);
/* Benchmarks an ONNX model directory (4 threads, batch size 64) and a GGUF
 * file (4 sessions of 1 thread); either path may be NULL. Successful runs go
 * to results[0], results[1] without gaps, ONNX first; returns their number. */
VOREL_API int vorel_benchmark_compare(const char* onnx_model_path, const char* gguf_path,
                                      vorel_corpus_type_t corpus, vorel_benchmark_metrics_t* results);
/* Runs a grid on the union corpus and copies the fastest run into *out.
 * backend "llama.cpp": 1, 2, ... 8 sessions of one thread, stopping when
 * another session adds less than 5 % throughput; otherwise threads 1..4 times
 * batch sizes 32, 64, 128. VOREL_ERR_LLAMA (out untouched) when no run succeeds. */
VOREL_API vorel_status_t vorel_benchmark_autotune(const char* model_path, const char* backend, int reserved,
                                                  vorel_benchmark_metrics_t* out);
/* $USERPROFILE, else $HOME, else ".", followed by "/.cache/libvorel"; fixed at
 * the first call. Owned by the library. */
VOREL_API const char* vorel_benchmark_default_cache_dir(void);

/* ======================================================================== */
/* Model selection                                                           */
/* ======================================================================== */

/* The winner of automatic selection. */
typedef struct vorel_auto_select_result_t {
    const char* model_code;     /* static string of the library */
    const char* name;           /* static string of the library */
    int32_t dim;
    int32_t workers;            /* tuned text embedding handles */
    int32_t threads;
    int32_t batch_size;
    double throughput_docs_sec;
    double latency_ms;
    double memory_mb;           /* 100 x workers */
    double score;               /* the use case's score */
} vorel_auto_select_result_t;

/* A value of 0 or less switches a constraint off. */
typedef struct vorel_selection_constraints_t {
    float min_quality;     /* lowest retrieval hit rate, 0..1 */
    float min_throughput;  /* lowest documents per second */
    float max_size_mb;     /* largest file size in MiB */
} vorel_selection_constraints_t;

typedef struct vorel_selection_weights_t {
    float quality;
    float speed;
    float size;
} vorel_selection_weights_t;

/* Tunes each of seven built-in text models in fast mode (vorel_autotune; one
 * of them is not in the catalogue and is always skipped) and returns the best
 * for use_case "speed", "balanced" (also for NULL) or "quality". Progress goes
 * to standard error. VOREL_ERR_MODEL_NOT_FOUND when no model could be tuned. */
VOREL_API vorel_status_t vorel_auto_select_model(const char* use_case, vorel_auto_select_result_t* out);

/* Chooses among the "*.gguf" files below models_dir (NULL: the default cache
 * directory; directory links are not followed) by retrieval hit rate on a
 * built-in test set, throughput at the best llama.cpp session count (1..8;
 * the pools measured stay loaded until the process ends) and file size.
 * Files failing a constraint (NULL: none) or dominated by another file on the
 * three criteria are left out; the best weighted score wins (weights NULL:
 * preset 0 quality-first, 1 speed-first, 2 balanced, 3 size-first). *out
 * receives model_name, model_path, backend, config (the session count in
 * batch_size, sessions 0), throughput_docs_sec, dim, score, quality, size_mb
 * and selected 1; other fields keep the caller's values. VOREL_ERR_IO when the
 * directory cannot be scanned, VOREL_ERR_MODEL_NOT_FOUND when no file remains. */
VOREL_API vorel_status_t vorel_benchmark_select_model(const char* models_dir, int preset,
                                                      const vorel_selection_constraints_t* constraints,
                                                      const vorel_selection_weights_t* weights,
                                                      vorel_benchmark_metrics_t* out);

/* Receives each remaining file of benchmark selection, after the dominance
 * test, filled as *out would be for it (selected 1 for the winner only). */
typedef void (*vorel_selection_report_t)(const vorel_benchmark_metrics_t* candidate, int dominated,
                                         void* user_data);
/* vorel_benchmark_select_model that also reports every candidate (report may be NULL). */
VOREL_API vorel_status_t vorel_benchmark_select_model_with_report(
    const char* models_dir, int preset, const vorel_selection_constraints_t* constraints,
    const vorel_selection_weights_t* weights, vorel_selection_report_t report, void* user_data,
    vorel_benchmark_metrics_t* out);

/* Bytes of one path slot of vorel_benchmark_list_models. */
#define VOREL_MODEL_PATH_SLOT 512

/* ======================================================================== */
/* Reranker, sparse and image tuning                                         */
/* ======================================================================== */

/* How two measured reranker configurations compare; lower scores win. */
typedef int32_t vorel_objective_t;
enum {
    VOREL_OBJECTIVE_LATENCY = 0,    /* P50 + 0.5 x (P95 - P50) */
    VOREL_OBJECTIVE_THROUGHPUT = 1, /* 1e6 / throughput */
    VOREL_OBJECTIVE_BALANCED = 2,   /* 1000 / (1 + throughput) + 0.5 x P50 */
    VOREL_OBJECTIVE_MEMORY = 3      /* P50 (memory is not measured) */
};

typedef struct vorel_reranker_tuning_result_t {
    int32_t threads;            /* intra-operation threads */
    int32_t batch_size;         /* pairs per inference run */
    int32_t max_tokens;         /* token limit per pair */
    double throughput_docs_sec; /* documents per second at the median latency */
    double latency_ms;          /* median (P50) of one rerank call */
    double memory_mb;           /* always 0 */
    double p95_latency_ms;
} vorel_reranker_tuning_result_t;

/* Tunes a catalogue reranker (model_name or model_code; an unknown text tunes
 * row 0 under that name) over threads x batch size x token limit (mode 0: a
 * quick grid of 5 timed calls each, else the full grid of 15), downloading the
 * model when missing. The winner is stored per model and machine below
 * $HOME/.cache/libvorel/autotune/reranker and returned by later calls without
 * measuring, whatever their mode and objective. Progress goes to stderr. */
VOREL_API vorel_status_t vorel_reranker_autotune(const char* model, vorel_autotune_mode_t mode,
                                                 vorel_objective_t objective, vorel_reranker_tuning_result_t* out);
/* Measures token limits >= min_tokens (only min_tokens when the grid has none)
 * and keeps configurations whose P95 is within max_latency_ms; stores nothing
 * unless nothing fits, when it falls back to vorel_reranker_autotune. */
VOREL_API vorel_status_t vorel_reranker_autotune_constrained(const char* model, vorel_autotune_mode_t mode,
                                                             vorel_objective_t objective, int min_tokens,
                                                             vorel_reranker_tuning_result_t* out,
                                                             double max_latency_ms);
/* Quick grid, highest throughput with P95 within max_latency_ms; falls back to
 * vorel_reranker_autotune(model, 0, objective, out) when nothing fits. */
VOREL_API vorel_status_t vorel_reranker_auto_config(const char* model, vorel_objective_t objective,
                                                    vorel_reranker_tuning_result_t* out, double max_latency_ms);
/* vorel_reranker_auto_config with a budget of 100 ms (profile 0), 1000 ms
 * (profile 2) or 300 ms (any other profile), objective balanced. */
VOREL_API vorel_status_t vorel_reranker_auto_config_profile(const char* model, int profile,
                                                            vorel_reranker_tuning_result_t* out);
/* Tunes on the caller's texts: the last one is the query, the others the
 * documents (a single text is both). NULL entries are refused. Stores nothing;
 * VOREL_ERR_ONNX_RUNTIME when nothing could be measured (also for a model
 * text that names no catalogue row). */
VOREL_API vorel_status_t vorel_reranker_autotune_custom(const char* model, const char* const* texts, int count,
                                                        vorel_autotune_mode_t mode, vorel_objective_t objective,
                                                        vorel_reranker_tuning_result_t* out);

typedef struct vorel_sparse_tuning_result_t {
    int32_t top_k;
    float min_weight;
    int32_t storage;        /* recorded only: embedding does not read it */
    int32_t threads;
    int32_t batch_size;
    double throughput;      /* texts per second */
    double latency_ms;
    double memory_mb;       /* always 0 */
} vorel_sparse_tuning_result_t;

/* Times the caller's texts under 12 pruning settings (top_k 16..128 x
 * min_weight 0, 0.01, 0.05) on a handle created offline from a model directory
 * or a sparse catalogue model_code; reports the fastest with storage 0, batch
 * size 32 and up to 4 threads. VOREL_ERR_MODEL_NOT_FOUND when model is
 * neither; VOREL_ERR_ONNX_RUNTIME when nothing could be timed. */
VOREL_API vorel_status_t vorel_sparse_best_config(const char* model, const char** texts, int count,
                                                  vorel_sparse_tuning_result_t* out);
/* Times a built-in corpus of 20 sentences under 18 settings (top_k x
 * min_weight x storage; 5 timed calls each in mode 0, else 15) with 4 threads
 * and batch size 256; keeps the highest median throughput. Downloads the model
 * when missing; an unknown code tunes row 0. Progress goes to stderr. */
VOREL_API vorel_status_t vorel_sparse_autotune(const char* model, vorel_autotune_mode_t mode,
                                               vorel_sparse_tuning_result_t* out);

typedef struct vorel_image_tuning_result_t {
    int32_t threads;
    int32_t batch_size;
    double throughput;      /* images per second: 16000 / latency_ms */
    double latency_ms;      /* median of one call on 16 images */
    double memory_mb;       /* always 0 */
} vorel_image_tuning_result_t;

/* Times 16 copies of a synthetic 224 x 224 BMP under threads 1, 2, 4, 8 x batch
 * sizes 1, 4, 8, 16 (5 timed calls each in mode 0, else 15) and keeps the
 * lowest median. Downloads the model when missing; an unknown code tunes row 0.
 * Progress goes to stderr. */
VOREL_API vorel_status_t vorel_image_autotune(const char* model, vorel_autotune_mode_t mode,
                                              vorel_image_tuning_result_t* out);

/* ======================================================================== */
/* Unified tuning entry                                                      */
/* ======================================================================== */

typedef int32_t vorel_task_t;
enum {
    VOREL_TASK_TEXT = 0,   /* vorel_autotune */
    VOREL_TASK_RERANK = 1, /* vorel_reranker_autotune (objective balanced) */
    VOREL_TASK_IMAGE = 2,  /* vorel_image_autotune */
    VOREL_TASK_SPARSE = 3  /* vorel_sparse_autotune */
};

/* The result of any task's search; fields the task does not produce are 0. */
typedef struct vorel_unified_tuning_result_t {
    vorel_task_t task;
    int32_t threads;
    int32_t batch_size;
    int32_t workers;        /* text */
    int32_t max_tokens;     /* reranker */
    int32_t top_k;          /* sparse */
    float min_weight;       /* sparse */
    int32_t storage;        /* sparse */
    double throughput;      /* documents, images or texts per second */
    double latency_ms;
    double p95_latency_ms;  /* reranker */
    double memory_mb;
} vorel_unified_tuning_result_t;

/* Tunes model for task in mode through that task's search. *out is zeroed with
 * task set first and filled on success; a failing search's status is returned
 * as is. A task outside 0..3: VOREL_ERR_INVALID_ARGUMENT. */
VOREL_API vorel_status_t vorel_autotune_unified(vorel_task_t task, const char* model, vorel_autotune_mode_t mode,
                                                vorel_unified_tuning_result_t* out);
/* The same without a mode: text and image run fast mode, the reranker
 * vorel_reranker_auto_config with max_latency_ms as budget; the sparse task
 * gives VOREL_ERR_UNSUPPORTED. */
VOREL_API vorel_status_t vorel_autotune_unified_config(vorel_task_t task, const char* model, double max_latency_ms,
                                                       vorel_unified_tuning_result_t* out);
/* Deletes stored results: text as vorel_autotune_clear_cache; rerank one
 * model's result (model given) or all reranker results (NULL); other tasks
 * store nothing. */
VOREL_API void vorel_autotune_unified_clear_cache(vorel_task_t task, const char* model);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Writes the paths of the "*.gguf" files directly in models_dir (no
 * sub-directories) into buffer, max_count slots of VOREL_MODEL_PATH_SLOT bytes
 * (each NUL-terminated, cut at 511 bytes); returns how many it wrote (0 for
 * NULL arguments, max_count < 1 or a directory that cannot be read). Exported
 * under its C++ name only: declare it this way to call it from C++. */
VOREL_API int vorel_benchmark_list_models(const char* models_dir, char* buffer, int max_count);
#endif

#endif /* VOREL_H */
