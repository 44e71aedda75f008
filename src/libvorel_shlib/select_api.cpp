// Model selection and model listing. These functions write no error text of
// their own; the tuning, handle and embedding calls they make may leave one.
#include <cstdio>
#include <string>

#include "bench/bench_run.h"
#include "bench/select.h"
#include "frame/c_boundary.h"

using vorel::detail::guarded;
using vorel::detail::guarded_value;

extern "C" {

VOREL_API vorel_status_t vorel_auto_select_model(const char* use_case, vorel_auto_select_result_t* out) {
    if (out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // A null use case means balanced. The three accepted names are compared exactly, so a
    // differently cased name is refused.
    const std::string chosen = use_case == nullptr ? "balanced" : use_case;
    if (chosen != "speed" && chosen != "balanced" && chosen != "quality") return VOREL_ERR_INVALID_ARGUMENT;
    return guarded(VOREL_ERR_ONNX_RUNTIME, [&] {
        return vorel::detail::auto_select_model(
            chosen,
            [](const char* model_code, vorel_tuning_result_t& tuning) {
                return vorel_autotune(model_code, VOREL_AUTOTUNE_FAST, &tuning);
            },
            *out);
    });
}

VOREL_API vorel_status_t vorel_benchmark_select_model_with_report(
    const char* models_dir, int preset, const vorel_selection_constraints_t* constraints,
    const vorel_selection_weights_t* weights, vorel_selection_report_t report, void* user_data,
    vorel_benchmark_metrics_t* out) {
    if (out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return guarded(VOREL_ERR_LLAMA, [&] {
        // A null models_dir uses the benchmark's default cache directory. Caller-given weights
        // override the preset; otherwise the weights come from preset_weights(preset).
        const std::string dir = models_dir != nullptr ? models_dir : vorel::detail::benchmark_default_cache_dir();
        const vorel_selection_weights_t chosen = weights != nullptr ? *weights : vorel::detail::preset_weights(preset);
        vorel::detail::SelectionReport forward;
        // With no report callback, forward stays empty. Otherwise each candidate is passed on with
        // dominated turned into 1 or 0, together with the caller's user_data.
        if (report != nullptr) {
            forward = [&](const vorel_benchmark_metrics_t& candidate, bool dominated) {
                report(&candidate, dominated ? 1 : 0, user_data);
            };
        }
        return vorel::detail::benchmark_select_model(dir, constraints, chosen,
                                                     vorel::detail::library_selection_measures(), forward, *out);
    });
}

VOREL_API vorel_status_t vorel_benchmark_select_model(const char* models_dir, int preset,
                                                      const vorel_selection_constraints_t* constraints,
                                                      const vorel_selection_weights_t* weights,
                                                      vorel_benchmark_metrics_t* out) {
    // The same selection runs without a report callback.
    return vorel_benchmark_select_model_with_report(models_dir, preset, constraints, weights, nullptr, nullptr, out);
}

}  // extern "C"

// C++ linkage on purpose: callers link against the mangled name.
VOREL_API int vorel_benchmark_list_models(const char* models_dir, char* buffer, int max_count) {
    // Any throw during listing returns 0, the same value as a listing that found nothing.
    return guarded_value(0, [&] { return vorel::detail::list_gguf_models(models_dir, buffer, max_count); });
}
