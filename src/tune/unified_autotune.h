// One entry for tuning any kind of model: dispatches to the text, reranker,
// image or sparse search and copies its result into one record.
#pragma once

#include "vorel.h"

namespace vorel::detail {

// The unified record of each specialised result (task set, other fields 0).
vorel_unified_tuning_result_t unified_from_text(const vorel_tuning_result_t& r);
vorel_unified_tuning_result_t unified_from_reranker(const vorel_reranker_tuning_result_t& r);
vorel_unified_tuning_result_t unified_from_image(const vorel_image_tuning_result_t& r);
vorel_unified_tuning_result_t unified_from_sparse(const vorel_sparse_tuning_result_t& r);

vorel_status_t vorel_autotune_unified(vorel_task_t task, const char* model, vorel_autotune_mode_t mode,
                                      vorel_unified_tuning_result_t* out);
vorel_status_t vorel_autotune_unified_config(vorel_task_t task, const char* model, double max_latency_ms,
                                             vorel_unified_tuning_result_t* out);
void vorel_autotune_unified_clear_cache(vorel_task_t task, const char* model) noexcept;

}  // namespace vorel::detail
