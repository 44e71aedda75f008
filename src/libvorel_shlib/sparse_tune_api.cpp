// Exported sparse configuration searches.
#include "frame/c_boundary.h"
#include "sparse/sparse_tune.h"

namespace d = vorel::detail;

extern "C" {

VOREL_API vorel_status_t vorel_sparse_best_config(const char* model, const char** texts, int count,
                                                  vorel_sparse_tuning_result_t* out) {
    if (model == nullptr || texts == nullptr || count <= 0 || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // The search runs over the caller's own texts, and its status is returned as is;
    // VOREL_ERR_ONNX_RUNTIME is the fallback if it throws.
    return d::guarded(VOREL_ERR_ONNX_RUNTIME, [&] { return d::sparse_best_config(model, texts, count, out); });
}

VOREL_API vorel_status_t vorel_sparse_autotune(const char* model, vorel_autotune_mode_t mode,
                                               vorel_sparse_tuning_result_t* out) {
    if (model == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return d::guarded(VOREL_ERR_ONNX_RUNTIME, [&] {
        // As with image tuning, an unknown code gives a negative row, which falls back to row 0,
        // so the search times the first catalogue sparse model. *out is written only when the
        // search returns.
        const int row = vorel_find_sparse_model_by_code(model);
        *out = d::sparse_autotune_search(d::catalogue_sparse_timer(row < 0 ? 0 : row), mode);
        return VOREL_OK;
    });
}

}  // extern "C"
