/*
 * Sends one tuning request, chosen by task, to the text, reranker, image or sparse search, and
 * converts that search's own result record into one shared record that carries the task. Each
 * entry point first resets *out to a record holding only the task, so a rejected task or failed
 * search leaves no values from an earlier call. run_into gives each search a zeroed record of its
 * own type and copies the converted record out only on VOREL_OK. Clearing stored results follows
 * the same switch on the task.
 */
#include "tune/unified_autotune.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "tune/autotune_files.h"

namespace vorel::detail {

namespace {

// Value-initialised, so every field a converter does not set reads as zero.
vorel_unified_tuning_result_t for_task(vorel_task_t task) {
    vorel_unified_tuning_result_t r{};
    r.task = task;
    return r;
}

// Runs a specialised search into a zeroed record and copies what it produced;
// on failure *out keeps only the task.
template <typename Result, typename Search, typename Copy>
vorel_status_t run_into(vorel_unified_tuning_result_t* out, Search&& search, Copy&& copy) {
    Result r{};
    const vorel_status_t status = search(&r);
    if (status != VOREL_OK) return status;
    *out = copy(r);
    return VOREL_OK;
}

}  // namespace

// Text results carry no max_tokens, top_k, min_weight, storage or p95 latency; those stay zero,
// and documents per second becomes the shared throughput.
vorel_unified_tuning_result_t unified_from_text(const vorel_tuning_result_t& r) {
    vorel_unified_tuning_result_t u = for_task(VOREL_TASK_TEXT);
    u.threads = r.threads;
    u.batch_size = r.batch_size;
    u.workers = r.workers;
    u.throughput = r.throughput_docs_sec;
    u.latency_ms = r.latency_ms;
    u.memory_mb = r.memory_mb;
    return u;
}

// The only converter that fills p95_latency_ms and max_tokens; workers stays zero.
vorel_unified_tuning_result_t unified_from_reranker(const vorel_reranker_tuning_result_t& r) {
    vorel_unified_tuning_result_t u = for_task(VOREL_TASK_RERANK);
    u.threads = r.threads;
    u.batch_size = r.batch_size;
    u.max_tokens = r.max_tokens;
    u.throughput = r.throughput_docs_sec;
    u.latency_ms = r.latency_ms;
    u.p95_latency_ms = r.p95_latency_ms;
    u.memory_mb = r.memory_mb;
    return u;
}

vorel_unified_tuning_result_t unified_from_image(const vorel_image_tuning_result_t& r) {
    vorel_unified_tuning_result_t u = for_task(VOREL_TASK_IMAGE);
    u.threads = r.threads;
    u.batch_size = r.batch_size;
    u.throughput = r.throughput;
    u.latency_ms = r.latency_ms;
    u.memory_mb = r.memory_mb;
    return u;
}

// The only converter that copies top_k, min_weight and storage.
vorel_unified_tuning_result_t unified_from_sparse(const vorel_sparse_tuning_result_t& r) {
    vorel_unified_tuning_result_t u = for_task(VOREL_TASK_SPARSE);
    u.threads = r.threads;
    u.batch_size = r.batch_size;
    u.top_k = r.top_k;
    u.min_weight = r.min_weight;
    u.storage = r.storage;
    u.throughput = r.throughput;
    u.latency_ms = r.latency_ms;
    u.memory_mb = r.memory_mb;
    return u;
}

vorel_status_t vorel_autotune_unified(vorel_task_t task, const char* model, vorel_autotune_mode_t mode,
                                      vorel_unified_tuning_result_t* out) {
    // A null out is refused before anything is written; an unknown task still gets *out stamped
    // with that task before the default branch rejects it.
    if (out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    *out = for_task(task);
    switch (static_cast<uint32_t>(task)) {
        case VOREL_TASK_TEXT:
            return run_into<vorel_tuning_result_t>(
                out, [&](auto* r) { return ::vorel_autotune(model, mode, r); }, unified_from_text);
        case VOREL_TASK_RERANK:
            // The reranker search always runs with the balanced objective; only mode comes from
            // the caller.
            return run_into<vorel_reranker_tuning_result_t>(
                out, [&](auto* r) { return ::vorel_reranker_autotune(model, mode, VOREL_OBJECTIVE_BALANCED, r); },
                unified_from_reranker);
        case VOREL_TASK_IMAGE:
            return run_into<vorel_image_tuning_result_t>(
                out, [&](auto* r) { return ::vorel_image_autotune(model, mode, r); }, unified_from_image);
        case VOREL_TASK_SPARSE:
            return run_into<vorel_sparse_tuning_result_t>(
                out, [&](auto* r) { return ::vorel_sparse_autotune(model, mode, r); }, unified_from_sparse);
        default: return VOREL_ERR_INVALID_ARGUMENT;
    }
}

// Only the reranker branch uses max_latency_ms; the text and image branches ignore it and run a
// fast-mode search.
vorel_status_t vorel_autotune_unified_config(vorel_task_t task, const char* model, double max_latency_ms,
                                             vorel_unified_tuning_result_t* out) {
    if (out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    *out = for_task(task);
    switch (static_cast<uint32_t>(task)) {
        case VOREL_TASK_TEXT:
            return run_into<vorel_tuning_result_t>(
                out, [&](auto* r) { return ::vorel_autotune(model, VOREL_AUTOTUNE_FAST, r); }, unified_from_text);
        case VOREL_TASK_RERANK:
            return run_into<vorel_reranker_tuning_result_t>(
                out,
                [&](auto* r) {
                    return ::vorel_reranker_auto_config(model, VOREL_OBJECTIVE_BALANCED, r, max_latency_ms);
                },
                unified_from_reranker);
        case VOREL_TASK_IMAGE:
            return run_into<vorel_image_tuning_result_t>(
                out, [&](auto* r) { return ::vorel_image_autotune(model, VOREL_AUTOTUNE_FAST, r); },
                unified_from_image);
        // No latency-bound configuration exists for sparse, so *out keeps only the task.
        case VOREL_TASK_SPARSE: return VOREL_ERR_UNSUPPORTED;
        default: return VOREL_ERR_INVALID_ARGUMENT;
    }
}

// Nothing is reported: the function is noexcept and every failure is dropped.
void vorel_autotune_unified_clear_cache(vorel_task_t task, const char* model) noexcept {
    switch (static_cast<uint32_t>(task)) {
        case VOREL_TASK_TEXT: ::vorel_autotune_clear_cache(model); return;
        case VOREL_TASK_RERANK:
            // A null model hands the clearing to clear_autotune_cache under the "reranker" tag
            // instead of removing one model's file.
            if (model == nullptr) {
                clear_autotune_cache(nullptr, "reranker");
                return;
            }
            try {
                // The error_code overload reports a missing or unremovable file through ec without
                // throwing; ec is not checked, and the catch covers anything thrown while building
                // the path.
                std::error_code ec;
                std::filesystem::remove(get_reranker_cache_path(model), ec);
            } catch (...) {
                // Best effort, as every deletion of results.
            }
            return;
        default: return;  // image and sparse searches store nothing
    }
}

}  // namespace vorel::detail
