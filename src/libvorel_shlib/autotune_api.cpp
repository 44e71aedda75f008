// Exported text autotune and session detection. The searches write no error
// text of their own; the handle calls they make may leave one behind.
#include <string>
#include <vector>

#include "frame/c_boundary.h"
#include "catalogue/catalogue.h"
#include "tune/autotune_files.h"
#include "tune/session_detect.h"
#include "tune/text_autotune.h"

namespace d = vorel::detail;

extern "C" {

VOREL_API vorel_status_t vorel_autotune(const char* model_code, vorel_autotune_mode_t mode,
                                        vorel_tuning_result_t* out) {
    // Arguments are checked before the catalogue lookup, so a null code reports an invalid
    // argument rather than a missing model.
    if (model_code == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    const int model = d::find_model_by_code(VOREL_MODEL_KIND_TEXT, model_code);
    if (model < 0) return VOREL_ERR_MODEL_NOT_FOUND;
    // An empty text list is passed on; VOREL_ERR_IO is the status that guarded falls back to.
    return d::guarded(VOREL_ERR_IO, [&] { return d::autotune_text_impl(model, {}, mode, out); });
}

VOREL_API vorel_status_t vorel_autotune_custom(const char* model_code, const char* const* texts, int count,
                                               vorel_autotune_mode_t mode, vorel_tuning_result_t* out) {
    // Each of the count pointers is checked, so a single null text rejects the whole call before
    // any work is done.
    if (model_code == nullptr || texts == nullptr || out == nullptr || count <= 0) return VOREL_ERR_INVALID_ARGUMENT;
    for (int i = 0; i < count; ++i)
        if (texts[i] == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    const int model = d::find_model_by_code(VOREL_MODEL_KIND_TEXT, model_code);
    if (model < 0) return VOREL_ERR_MODEL_NOT_FOUND;
    return d::guarded(VOREL_ERR_IO, [&] {
        const std::vector<std::string> copies(texts, texts + count);
        return d::autotune_text_custom_impl(model, copies, mode, out);
    });
}

VOREL_API void vorel_autotune_clear_cache(const char* model) { d::clear_autotune_cache(model, ""); }

VOREL_API vorel_status_t vorel_benchmark_detect_sessions(const char* gguf_path, int max_sessions, int* out_sessions,
                                                         float* out_throughput) {
    // out_throughput is not checked and is passed on as given; the session count is written only
    // inside the guarded call.
    if (gguf_path == nullptr || out_sessions == nullptr || max_sessions <= 0) return VOREL_ERR_INVALID_ARGUMENT;
    return d::guarded(VOREL_ERR_LLAMA, [&] {
        *out_sessions = d::detect_optimal_sessions(gguf_path, max_sessions, out_throughput);
        return VOREL_OK;
    });
}

}  // extern "C"
