// Exported reranker tuning functions. They write no error text of their own:
// failures of the searches are printed on stderr and reported by status.
#include "frame/c_boundary.h"
#include "rerank/reranker_tune.h"

namespace d = vorel::detail;

extern "C" {

VOREL_API vorel_status_t vorel_reranker_autotune(const char* model, vorel_autotune_mode_t mode,
                                                 vorel_objective_t objective, vorel_reranker_tuning_result_t* out) {
    if (model == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // The implementation's own status passes through unchanged; VOREL_ERR_ONNX_RUNTIME is the
    // fallback if it throws.
    return d::guarded_value<vorel_status_t>(
        VOREL_ERR_ONNX_RUNTIME, [&] { return d::vorel_reranker_autotune_impl(model, mode, objective, out); });
}

VOREL_API vorel_status_t vorel_reranker_autotune_constrained(const char* model, vorel_autotune_mode_t mode,
                                                             vorel_objective_t objective, int min_tokens,
                                                             vorel_reranker_tuning_result_t* out,
                                                             double max_latency_ms) {
    if (model == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return d::guarded_value<vorel_status_t>(VOREL_ERR_ONNX_RUNTIME, [&] {
        // The search runs in the catalogue environment built for this model. min_tokens and the
        // latency budget are passed through as given; the signature puts out before
        // max_latency_ms.
        return d::reranker_constrained_search(d::catalogue_reranker_env(model), model, mode, objective, min_tokens, out,
                                              max_latency_ms);
    });
}

VOREL_API vorel_status_t vorel_reranker_auto_config(const char* model, vorel_objective_t objective,
                                                    vorel_reranker_tuning_result_t* out, double max_latency_ms) {
    if (model == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return d::guarded_value<vorel_status_t>(VOREL_ERR_ONNX_RUNTIME, [&] {
        // Unlike autotune, this search takes no mode: it picks a configuration for the objective
        // within max_latency_ms.
        return d::reranker_auto_config_search(d::catalogue_reranker_env(model), model, objective, out, max_latency_ms);
    });
}

VOREL_API vorel_status_t vorel_reranker_auto_config_profile(const char* model, int profile,
                                                            vorel_reranker_tuning_result_t* out) {
    // The profile number is turned into a latency budget by reranker_profile_budget_ms, with the
    // balanced objective. The null checks happen inside vorel_reranker_auto_config.
    return vorel_reranker_auto_config(model, VOREL_OBJECTIVE_BALANCED, out, d::reranker_profile_budget_ms(profile));
}

VOREL_API vorel_status_t vorel_reranker_autotune_custom(const char* model, const char* const* texts, int count,
                                                        vorel_autotune_mode_t mode, vorel_objective_t objective,
                                                        vorel_reranker_tuning_result_t* out) {
    // Only the texts array and the count are checked here; the entries are passed to the custom
    // run as they are.
    if (model == nullptr || texts == nullptr || count <= 0 || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return d::guarded_value<vorel_status_t>(VOREL_ERR_ONNX_RUNTIME, [&] {
        return d::vorel_reranker_autotune_custom_run(model, texts, count, mode, objective, out);
    });
}

}  // extern "C"
