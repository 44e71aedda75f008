// Exported image tuning.
#include "frame/c_boundary.h"
#include "image/image_tune.h"

namespace d = vorel::detail;

extern "C" {

VOREL_API vorel_status_t vorel_image_autotune(const char* model, vorel_autotune_mode_t mode,
                                              vorel_image_tuning_result_t* out) {
    if (model == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return d::guarded(VOREL_ERR_ONNX_RUNTIME, [&] {
        // A code the catalogue does not know gives a negative row, which falls back to row 0, so
        // the search still runs on the first catalogue image model instead of failing. *out is
        // written only when the search returns.
        const int row = vorel_find_image_model_by_code(model);
        *out = d::image_autotune_search(d::catalogue_image_timer(row < 0 ? 0 : row), mode);
        return VOREL_OK;
    });
}

}  // extern "C"
