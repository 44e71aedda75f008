/* The public header used from plain C99: records, defaults and field order. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "vorel.h"

/* CHECK reports and counts failures instead of stopping, so every check runs and main returns 1 if
   any failed; do-while(0) makes the macro one statement. */
static int failures = 0;
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

/* Offsets must grow in declaration order. */
#define CHECK_ORDER(type, a, b) CHECK(offsetof(type, a) < offsetof(type, b))

int main(void) {
    vorel_text_options_t t1 = vorel_text_options_default();
    vorel_text_options_t t2 = vorel_text_options_default();
    vorel_text_options_v2_t t3 = vorel_text_options_default_v2();
    vorel_reranker_options_v2_t r2 = vorel_reranker_options_default_v2();
    vorel_cache_config_t cc = vorel_cache_config_default();
    /* An empty record with null data, handed to vorel_embeddings_free below, as is NULL itself;
       the test only requires that both calls return. */
    vorel_embeddings_t emb = {NULL, 0, 0};
    vorel_model_info_t info;
    /* Room for a 16-character key plus the terminating NUL. */
    char key[17];
    vorel_cache* cache;
    float v[3] = {1.0f, 2.0f, 3.0f};
    const float* got = NULL;
    int dim = 0;

    /* Two default calls must give byte-identical records, padding included. */
    CHECK(memcmp(&t1, &t2, sizeof t1) == 0);
    CHECK(t1.model == VOREL_TEXT_BGE_SMALL_EN_V1_5 && t1.batch_size == 256 && t1.batch_mode == 2);
    /* The v2 record embeds the v1 default as its base, with quantization 0. */
    CHECK(memcmp(&t3.base, &t1, sizeof t1) == 0 && t3.quantization == 0);
    CHECK(r2.base.model == 4 && r2.base.backend == VOREL_BACKEND_AUTO);

    CHECK_ORDER(vorel_text_options_t, model, reserved0);
    CHECK_ORDER(vorel_text_options_t, reserved1, cache_dir);
    CHECK_ORDER(vorel_text_options_t, cache_dir, max_length);
    CHECK_ORDER(vorel_text_options_t, cache_capacity, backend);
    CHECK_ORDER(vorel_text_options_t, backend, batch_mode);
    /* The v2 fields must start after the whole v1 record. */
    CHECK(offsetof(vorel_text_options_v2_t, quantization) >= sizeof(vorel_text_options_t));
    CHECK_ORDER(vorel_sparse_options_t, top_k, min_weight);
    CHECK_ORDER(vorel_sparse_options_t, min_weight, storage);
    CHECK_ORDER(vorel_reranker_options_t, backend, cache_capacity);
    CHECK_ORDER(vorel_model_info_t, description, dim);
    CHECK_ORDER(vorel_model_info_t, pooling, quantization);
    CHECK_ORDER(vorel_cache_config_t, reserved, ttl_seconds);
    CHECK_ORDER(vorel_tune_cache_entry_t, backend, config_count);
    CHECK_ORDER(vorel_tune_cache_entry_t, configs, best_idx);
    /* sizeof does not evaluate its operand, so the null pointer is never dereferenced. */
    CHECK(sizeof(((vorel_hardware_info_t*)0)->reserved) == 260);
    CHECK(offsetof(vorel_embeddings_t, data) == 0);
    CHECK_ORDER(vorel_embeddings_t, count, dim);

    CHECK(strcmp(vorel_version(), "1.9.0") == 0);
    CHECK(strcmp(vorel_status_message(VOREL_ERR_CACHE_MISS), "Cache miss") == 0);
    CHECK(vorel_last_error() != NULL);
    CHECK(vorel_get_text_model_info(9, &info) == VOREL_OK && info.dim == 384);

    cache = vorel_cache_create(&cc);
    CHECK(cache != NULL);
    vorel_cache_put(cache, "k", v, 3);
    /* A hit returns 1 and points got at the three stored floats. */
    CHECK(vorel_cache_get(cache, "k", &got, &dim) == 1 && dim == 3 && got[2] == 3.0f);
    vorel_cache_free(cache);

    /* All-NULL inputs still produce a fixed key, which is compared as a whole string. */
    vorel_tune_cache_key(NULL, NULL, NULL, NULL, key);
    CHECK(strcmp(key, "65f5719736cfabfb") == 0);

    vorel_embeddings_free(&emb);
    vorel_embeddings_free(NULL);
    if (failures == 0) printf("C header test passed\n");
    /* The exit status is 0 only when no check failed. */
    return failures == 0 ? 0 : 1;
}
