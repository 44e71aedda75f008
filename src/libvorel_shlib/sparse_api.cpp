// Exported functions of sparse text embedding handles.
#include <cmath>

#include "frame/c_boundary.h"
#include "libvorel_shlib/handle_accessors.h"
#include "libvorel_shlib/handle_create.h"
#include "sparse/sparse_handle.h"

namespace d = vorel::detail;

namespace {

// A NaN min_weight would compare false against every weight and prune
// nothing while looking like a threshold: refused with a message.
bool min_weight_refused(const vorel_sparse_options_t* options) {
    // Null options are accepted here, so the embed call can pass a null prune record without being
    // refused.
    if (options == nullptr || !std::isnan(options->min_weight)) return false;
    d::set_last_error("Invalid sparse options: min_weight is NaN");
    return true;
}

}  // namespace

extern "C" {

VOREL_API vorel_status_t vorel_sparse_text_embedding_create(const vorel_sparse_options_t* options,
                                                            vorel_sparse_text_embedding** out) {
    if (options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // The NaN check runs before the catalogue lookup, so a NaN min_weight is refused with its
    // message even for an unknown model. The lookup's own status is returned as is.
    if (min_weight_refused(options)) return VOREL_ERR_INVALID_ARGUMENT;
    vorel_model_info_t info;
    const vorel_status_t found = vorel_get_sparse_model_info(options->model, &info);
    if (found != VOREL_OK) return found;
    return d::create_into(out, VOREL_ERR_ONNX_RUNTIME, [&] { return d::create_sparse_from_catalogue(*options); });
}

VOREL_API vorel_status_t vorel_sparse_text_embedding_create_from_path(const char* model_dir,
                                                                      const vorel_sparse_options_t* options,
                                                                      vorel_sparse_text_embedding** out) {
    if (model_dir == nullptr || model_dir[0] == '\0' || options == nullptr || out == nullptr) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    // The same NaN refusal applies to directory creation, before anything is loaded; VOREL_ERR_IO
    // is the fallback.
    if (min_weight_refused(options)) return VOREL_ERR_INVALID_ARGUMENT;
    return d::create_into(out, VOREL_ERR_IO, [&] { return d::create_sparse_from_directory(model_dir, *options); });
}

VOREL_API void vorel_sparse_text_embedding_free(vorel_sparse_text_embedding* handle) { d::release_handle(handle); }

VOREL_API const vorel_sparse_text_embedding_desc_t* vorel_sparse_text_embedding_desc(
    const vorel_sparse_text_embedding* handle) {
    return d::handle_desc(handle);
}

VOREL_API const char* vorel_sparse_text_embedding_model_name(const vorel_sparse_text_embedding* handle) {
    return d::handle_model_name(handle);
}

// A null handle reads as a max length of 0.
VOREL_API int vorel_sparse_text_embedding_max_length(const vorel_sparse_text_embedding* handle) {
    return d::handle_max_length(handle);
}

VOREL_API void vorel_sparse_text_embedding_stats(const vorel_sparse_text_embedding* handle,
                                                 vorel_sparse_text_embedding_stats_t* out) {
    d::handle_stats(handle, out);
}

VOREL_API void vorel_sparse_text_embedding_stats_v2(const vorel_sparse_text_embedding* handle,
                                                    vorel_sparse_text_embedding_stats_v2_t* out) {
    d::handle_stats_v2(handle, out);
}

VOREL_API vorel_status_t vorel_sparse_text_embedding_embed(vorel_sparse_text_embedding* handle, const char** texts,
                                                           int count, int batch_size,
                                                           const vorel_sparse_options_t* prune,
                                                           vorel_sparse_embeddings_t* out) {
    if (handle == nullptr || texts == nullptr || count <= 0 || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    if (min_weight_refused(prune)) return VOREL_ERR_INVALID_ARGUMENT;
    // Both pruning values come from the same source: given a prune record with top_k 0, top_k is 0
    // and min_weight is its value, never the handle's. Only those two fields are read, and they
    // are read before the lock is taken.
    const int32_t top_k = prune ? prune->top_k : handle->top_k;
    const float min_weight = prune ? prune->min_weight : handle->min_weight;
    // out->vectors is set to null before any work, so a failure before embed_sparse writes leaves
    // null there.
    out->vectors = nullptr;
    return d::guarded(VOREL_ERR_ONNX_RUNTIME, [&] {
        auto held = d::lock_call(*handle, VOREL_ERR_ONNX_RUNTIME);
        return d::embed_sparse(*handle, texts, count, batch_size, top_k, min_weight, *out);
    });
}

}  // extern "C"
