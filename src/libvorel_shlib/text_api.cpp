// Exported functions of text embedding handles.
#include <unistd.h>

#include "frame/c_boundary.h"
#include "handle/model_source.h"
#include "libvorel_shlib/handle_accessors.h"
#include "libvorel_shlib/handle_create.h"
#include "text/text_handle.h"

namespace d = vorel::detail;

extern "C" {

// The options are checked against the catalogue before anything is built, so a refused option
// returns its own status and leaves *out untouched. Creation failures from the catalogue path are
// reported as VOREL_ERR_ONNX_RUNTIME, while the GGUF paths below use VOREL_ERR_LLAMA.
VOREL_API vorel_status_t vorel_text_embedding_create(const vorel_text_options_t* options, vorel_text_embedding** out) {
    if (options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    const vorel_status_t refused = d::check_catalogue_text_options(*options);
    if (refused != VOREL_OK) return refused;
    return d::create_into(out, VOREL_ERR_ONNX_RUNTIME, [&] { return d::create_text_from_catalogue(*options); });
}

VOREL_API vorel_status_t vorel_text_embedding_create_v2(const vorel_text_options_v2_t* options,
                                                        vorel_text_embedding** out) {
    if (options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // Delegating to the first version gives the same null checks, catalogue checks and creation.
    // The quantization is copied in only on success, because *out holds a usable handle only then.
    const vorel_status_t status = vorel_text_embedding_create(&options->base, out);
    // Only the batch rule of the embed call sees the new value; the
    // description keeps the catalogue's.
    if (status == VOREL_OK) (*out)->quantization = options->quantization;
    return status;
}

VOREL_API vorel_status_t vorel_text_embedding_create_from_path(const char* model_dir,
                                                               const vorel_text_options_t* options,
                                                               vorel_text_embedding** out) {
    // An empty directory string is refused just like a null one, before any GGUF or directory
    // check.
    if (model_dir == nullptr || model_dir[0] == '\0' || options == nullptr || out == nullptr) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    // Only an exact lower-case ".gguf" ending that is longer than the suffix goes the GGUF way.
    // For example, "m/model.gguf" is loaded through llama, while "m/MODEL.GGUF" and ".gguf" are
    // treated as ONNX model directories.
    if (d::is_gguf_name(model_dir, d::GgufName::kTextPath)) return vorel_text_embedding_create_from_gguf_path(model_dir, options, out);
    return d::create_into(out, VOREL_ERR_ONNX_RUNTIME,
                       [&] { return d::create_text_from_directory(model_dir, *options); });
}

VOREL_API vorel_status_t vorel_text_embedding_create_custom(const vorel_custom_model_t* model, int reserved0,
                                                            int num_threads, vorel_text_embedding** out) {
    // Both the model bytes and the tokenizer JSON are required. reserved0 and num_threads are
    // handed on unchanged to the in-memory creation.
    if (model == nullptr || out == nullptr || model->model_data == nullptr || model->tokenizer_json == nullptr) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    return d::create_into(out, VOREL_ERR_ONNX_RUNTIME,
                       [&] { return d::create_text_from_memory(*model, reserved0, num_threads); });
}

VOREL_API vorel_status_t vorel_text_embedding_create_from_gguf_path(const char* gguf_path,
                                                                    const vorel_text_options_t* options,
                                                                    vorel_text_embedding** out) {
    // Unlike the directory path, options is not checked here; the pointer itself is passed to GGUF
    // creation.
    if (gguf_path == nullptr || gguf_path[0] == '\0' || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return d::create_into(out, VOREL_ERR_LLAMA, [&] { return d::create_text_from_gguf(gguf_path, options); });
}

VOREL_API vorel_status_t vorel_text_embedding_create_from_gguf_model(const char* repo_id, const char* filename,
                                                                     const vorel_text_options_t* options,
                                                                     vorel_text_embedding** out) {
    // This file's own GGUF-path creator is passed in, so a resolved repository file is built
    // exactly as a caller-given .gguf path would be.
    return d::create_from_gguf_model(repo_id, filename, options, out, vorel_text_embedding_create_from_gguf_path);
}

VOREL_API void vorel_text_embedding_free(vorel_text_embedding* handle) { d::release_handle(handle); }

VOREL_API int vorel_text_embedding_dim(const vorel_text_embedding* handle) {
    // A null handle reports 0 dimensions rather than failing.
    return handle ? handle->output_dim() : 0;
}

VOREL_API int vorel_text_embedding_max_length(const vorel_text_embedding* handle) {
    return d::handle_max_length(handle);
}

VOREL_API const char* vorel_text_embedding_model_name(const vorel_text_embedding* handle) {
    return d::handle_model_name(handle);
}

VOREL_API const vorel_text_embedding_desc_t* vorel_text_embedding_desc(const vorel_text_embedding* handle) {
    return d::handle_desc(handle);
}

VOREL_API const vorel_text_embedding_desc_v2_t* vorel_text_embedding_desc_v2(const vorel_text_embedding* handle) {
    return d::handle_desc_v2(handle);
}

VOREL_API void vorel_text_embedding_stats(const vorel_text_embedding* handle, vorel_text_embedding_stats_t* out) {
    d::handle_stats(handle, out);
}

VOREL_API void vorel_text_embedding_stats_v2(const vorel_text_embedding* handle,
                                             vorel_text_embedding_stats_v2_t* out) {
    d::handle_stats_v2(handle, out);
}

VOREL_API vorel_status_t vorel_text_embedding_embed(vorel_text_embedding* handle, const char** texts, int count,
                                                    int batch_size, vorel_embeddings_t* out) {
    // out->data is cleared only after the arguments pass. A refused call therefore leaves the
    // caller's struct as it was, while a call that fails later starts from null data.
    if (handle == nullptr || texts == nullptr || out == nullptr || count <= 0) return VOREL_ERR_INVALID_ARGUMENT;
    out->data = nullptr;
    // guarded maps any exception to the handle's failure status. lock_call holds the handle for
    // the lifetime of held, so calls on one handle run one at a time.
    return d::guarded(handle->failure_status(), [&] {
        auto held = d::lock_call(*handle, handle->failure_status());
        // A plain request with the caller's batch size; passing nullptr means no truncation counts
        // are collected.
        return d::embed_as_requested(*handle, texts, count, d::plain_request(batch_size), *out, nullptr);
    });
}

VOREL_API vorel_status_t vorel_text_embedding_embed_stream(vorel_text_embedding* handle, const char** texts,
                                                           int count, int batch_size,
                                                           vorel_embedding_callback_t callback, void* user_data) {
    // The stream form needs a callback but no output struct; results go only through the callback
    // with user_data.
    if (handle == nullptr || texts == nullptr || callback == nullptr || count <= 0) return VOREL_ERR_INVALID_ARGUMENT;
    return d::guarded(handle->failure_status(), [&] {
        auto held = d::lock_call(*handle, handle->failure_status());
        d::embed_stream_as_configured(*handle, texts, count, batch_size, callback, user_data);
        // OK is returned whenever the streaming call returns without throwing; errors reach the
        // caller only through guarded.
        return VOREL_OK;
    });
}

VOREL_API vorel_worker_config_t vorel_detect_optimal_workers(void) {
    vorel_worker_config_t config{};
    // sysconf's result is cast as it comes, so an error value of -1 would be stored unchanged.
    config.cores_online = static_cast<int32_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    config.cores_configured = static_cast<int32_t>(::sysconf(_SC_NPROCESSORS_CONF));
    config.workers = d::recommended_workers();
    // Each recommended worker is given a single thread.
    config.threads_per_worker = 1;
    return config;
}

VOREL_API int vorel_recommended_workers_for_model(const char* model) {
    (void)model;
    return d::recommended_workers();
}

}  // extern "C"
