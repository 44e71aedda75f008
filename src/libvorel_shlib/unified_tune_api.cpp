// Exported unified tuning entry points.
#include "frame/c_boundary.h"
#include "tune/unified_autotune.h"

namespace d = vorel::detail;

extern "C" {

VOREL_API vorel_status_t vorel_autotune_unified(vorel_task_t task, const char* model, vorel_autotune_mode_t mode,
                                                vorel_unified_tuning_result_t* out) {
    // Arguments are not checked here; they go straight to the internal tuner, and any exception
    // becomes VOREL_ERR_ONNX_RUNTIME.
    return d::guarded(VOREL_ERR_ONNX_RUNTIME, [&] { return d::vorel_autotune_unified(task, model, mode, out); });
}

VOREL_API vorel_status_t vorel_autotune_unified_config(vorel_task_t task, const char* model, double max_latency_ms,
                                                       vorel_unified_tuning_result_t* out) {
    // Same as the mode form, with a latency bound in milliseconds in place of the mode.
    return d::guarded(VOREL_ERR_ONNX_RUNTIME,
                      [&] { return d::vorel_autotune_unified_config(task, model, max_latency_ms, out); });
}

VOREL_API void vorel_autotune_unified_clear_cache(vorel_task_t task, const char* model) {
    // Forwards the task and model unchanged; nothing is reported back.
    d::vorel_autotune_unified_clear_cache(task, model);
}

}  // extern "C"
