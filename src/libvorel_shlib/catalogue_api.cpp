// Catalogue lookup. These functions never allocate nor write the error text.
#include "catalogue/catalogue.h"

using vorel::detail::catalogue_of;
using vorel::detail::catalogue_row;
using vorel::detail::find_model_by_code;

namespace {

// A NULL row means the model is outside the kind's table. The row is checked before out, then
// copied by value into out.
vorel_status_t get_info(vorel_model_kind_t kind, int model, vorel_model_info_t* out) {
    const vorel_model_info_t* row = catalogue_row(kind, model);
    if (row == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    *out = *row;
    return VOREL_OK;
}

// Hands out the catalogue's own rows, not a copy, together with their count.
vorel_status_t list(vorel_model_kind_t kind, const vorel_model_info_t** models, int* count) {
    if (models == nullptr || count == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // The table descriptor is copied, and only its rows pointer and count reach the caller.
    const auto table = catalogue_of(kind);
    *models = table.rows;
    *count = table.count;
    return VOREL_OK;
}

}  // namespace

extern "C" {

// The four info getters differ only in the kind they pass; each model enum arrives as its integer
// index.
VOREL_API vorel_status_t vorel_get_text_model_info(vorel_text_model_t model, vorel_model_info_t* out) {
    return get_info(VOREL_MODEL_KIND_TEXT, model, out);
}
VOREL_API vorel_status_t vorel_get_sparse_model_info(vorel_sparse_model_t model, vorel_model_info_t* out) {
    return get_info(VOREL_MODEL_KIND_SPARSE, model, out);
}
VOREL_API vorel_status_t vorel_get_image_model_info(vorel_image_model_t model, vorel_model_info_t* out) {
    return get_info(VOREL_MODEL_KIND_IMAGE, model, out);
}
VOREL_API vorel_status_t vorel_get_reranker_model_info(vorel_reranker_model_t model, vorel_model_info_t* out) {
    return get_info(VOREL_MODEL_KIND_RERANKER, model, out);
}

VOREL_API vorel_status_t vorel_list_text_models(const vorel_model_info_t** models, int* count) {
    return list(VOREL_MODEL_KIND_TEXT, models, count);
}
VOREL_API vorel_status_t vorel_list_sparse_models(const vorel_model_info_t** models, int* count) {
    return list(VOREL_MODEL_KIND_SPARSE, models, count);
}
VOREL_API vorel_status_t vorel_list_image_models(const vorel_model_info_t** models, int* count) {
    return list(VOREL_MODEL_KIND_IMAGE, models, count);
}
VOREL_API vorel_status_t vorel_list_reranker_models(const vorel_model_info_t** models, int* count) {
    return list(VOREL_MODEL_KIND_RERANKER, models, count);
}

// Gives the row index for code, or a negative value when none matches, which the autotune entry
// points test as model < 0.
VOREL_API int vorel_find_text_model_by_code(const char* code) {
    return find_model_by_code(VOREL_MODEL_KIND_TEXT, code);
}
VOREL_API int vorel_find_sparse_model_by_code(const char* code) {
    return find_model_by_code(VOREL_MODEL_KIND_SPARSE, code);
}
VOREL_API int vorel_find_image_model_by_code(const char* code) {
    return find_model_by_code(VOREL_MODEL_KIND_IMAGE, code);
}
VOREL_API int vorel_find_reranker_model_by_code(const char* code) {
    return find_model_by_code(VOREL_MODEL_KIND_RERANKER, code);
}

}  // extern "C"
