// Exported functions of image embedding handles.
#include "frame/c_boundary.h"
#include "image/image_handle.h"
#include "libvorel_shlib/handle_accessors.h"
#include "libvorel_shlib/handle_create.h"

namespace d = vorel::detail;

extern "C" {

// The catalogue lookup comes first, so an unknown model enumeration returns that lookup's own
// status before any runtime work starts. Only after that does create_into build the handle, with
// VOREL_ERR_ONNX_RUNTIME as its fallback; *out is written only when creation succeeds.
VOREL_API vorel_status_t vorel_image_embedding_create(const vorel_image_options_t* options,
                                                      vorel_image_embedding** out) {
    if (options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    vorel_model_info_t info;
    // The record filled here is used only as a check that options->model names a catalogue image
    // model.
    const vorel_status_t found = vorel_get_image_model_info(options->model, &info);
    if (found != VOREL_OK) return found;
    return d::create_into(out, VOREL_ERR_ONNX_RUNTIME, [&] { return d::create_image_from_catalogue(*options); });
}

VOREL_API vorel_status_t vorel_image_embedding_create_from_path(const char* model_dir,
                                                                const vorel_image_options_t* options,
                                                                vorel_image_embedding** out) {
    // A null or empty directory is refused here, before any loading; VOREL_ERR_IO is the fallback
    // handed to create_into below.
    if (model_dir == nullptr || model_dir[0] == '\0' || options == nullptr || out == nullptr) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    return d::create_into(out, VOREL_ERR_IO, [&] { return d::create_image_from_directory(model_dir, *options); });
}

VOREL_API void vorel_image_embedding_free(vorel_image_embedding* handle) { d::release_handle(handle); }

// A null handle reads as dimension 0, the same zero the other accessors give for null.
VOREL_API int vorel_image_embedding_dim(const vorel_image_embedding* handle) { return handle ? handle->dim : 0; }

VOREL_API const vorel_image_embedding_desc_t* vorel_image_embedding_desc(const vorel_image_embedding* handle) {
    return d::handle_desc(handle);
}

VOREL_API const char* vorel_image_embedding_model_name(const vorel_image_embedding* handle) {
    return d::handle_model_name(handle);
}

// Image handles report 0 whatever handle is passed, null included.
VOREL_API int vorel_image_embedding_max_length(const vorel_image_embedding* handle) {
    (void)handle;
    return 0;
}

VOREL_API void vorel_image_embedding_stats(const vorel_image_embedding* handle, vorel_image_embedding_stats_t* out) {
    d::handle_stats(handle, out);
}

VOREL_API void vorel_image_embedding_stats_v2(const vorel_image_embedding* handle,
                                              vorel_image_embedding_stats_v2_t* out) {
    d::handle_stats_v2(handle, out);
}

// Arguments are checked before the lock is taken. out->data is set to null before any work, so a
// call that fails before embed_images writes a result leaves null there.
VOREL_API vorel_status_t vorel_image_embedding_embed_files(vorel_image_embedding* handle, const char** paths,
                                                           int count, int batch_size, vorel_embeddings_t* out) {
    if (handle == nullptr || paths == nullptr || count <= 0 || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    out->data = nullptr;
    return d::guarded(VOREL_ERR_ONNX_RUNTIME, [&] {
        auto held = d::lock_call(*handle, VOREL_ERR_ONNX_RUNTIME);
        // Each path entry is checked while the lock is held, so a null entry fails the whole call
        // before any image is loaded.
        d::require_entries(paths, count, "paths", VOREL_ERR_ONNX_RUNTIME);
        // The loader is called by index, so image i is read from paths[i] only when embed_images
        // asks for it.
        return d::embed_images(
            *handle, [&](int i) { return d::load_image_file(paths[i]); }, count, batch_size, *out);
    });
}

VOREL_API vorel_status_t vorel_image_embedding_embed_bytes(vorel_image_embedding* handle,
                                                           const unsigned char** buffers, const int* sizes,
                                                           int count, int batch_size, vorel_embeddings_t* out) {
    if (handle == nullptr || buffers == nullptr || sizes == nullptr || count <= 0 || out == nullptr) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    // Buffer i is paired with sizes[i]; unlike the file variant, no per-entry check runs before
    // embed_images.
    out->data = nullptr;
    return d::guarded(VOREL_ERR_ONNX_RUNTIME, [&] {
        auto held = d::lock_call(*handle, VOREL_ERR_ONNX_RUNTIME);
        return d::embed_images(
            *handle, [&](int i) { return d::load_image_buffer(buffers[i], sizes[i]); }, count, batch_size, *out);
    });
}

}  // extern "C"
