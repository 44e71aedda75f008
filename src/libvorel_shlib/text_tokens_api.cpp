// Exported embedding of texts a caller has already tokenised with the handle.
#include "frame/c_boundary.h"
#include "libvorel_shlib/handle_accessors.h"
#include "text/text_handle.h"

namespace d = vorel::detail;

extern "C" {

// ids[i] points at n_ids[i] token ids for text i, and i runs over count texts. The ids skip the
// handle's tokenizer, so embed_ids_as_requested gets them exactly as given.
VOREL_API vorel_status_t vorel_text_embedding_embed_tokens(vorel_text_embedding* handle, const int32_t* const* ids,
                                                           const size_t* n_ids, int count,
                                                           const vorel_text_embed_params_t* params,
                                                           vorel_embeddings_t* out) {
    if (handle == nullptr || ids == nullptr || n_ids == nullptr || out == nullptr || count <= 0) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    out->data = nullptr;
    // A null params pointer means the defaults: value-initialised, so batch size and dimensions
    // are zero. Only batch_size and dimensions are taken from params; its input kind is not used
    // on this path.
    const vorel_text_embed_params_t given = params != nullptr ? *params : vorel_text_embed_params_default();
    d::EmbedRequest request = d::plain_request(given.batch_size);
    request.dimensions = given.dimensions;
    return d::guarded(handle->failure_status(), [&] {
        auto held = d::lock_call(*handle, handle->failure_status());
        return d::embed_ids_as_requested(*handle, ids, n_ids, count, request, *out);
    });
}

}  // extern "C"
