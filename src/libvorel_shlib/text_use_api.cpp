// Exported functions of text handles used as their models intend: creation
// with pooling, dimensions, normalisation and prompts; embedding queries and
// passages; per-call dimensions and truncation counts.
#include "frame/c_boundary.h"
#include "libvorel_shlib/handle_accessors.h"
#include "libvorel_shlib/handle_create.h"
#include "text/text_handle.h"

namespace d = vorel::detail;

namespace {

// Only the three declared kinds pass; any other integer cast to the enum is refused by both
// embed_request and vorel_text_embedding_prompt.
bool known_input(vorel_text_input_t input) {
    return input == VOREL_TEXT_INPUT_PLAIN || input == VOREL_TEXT_INPUT_QUERY || input == VOREL_TEXT_INPUT_PASSAGE;
}

// embed_request is the shared path of embed_v2, embed_queries and embed_passages. All arguments,
// including the request's kind, are checked before out is touched, so a refused call leaves
// out->data as it was.
vorel_status_t embed_request(vorel_text_embedding* handle, const char** texts, int count,
                             const d::EmbedRequest& request, vorel_embeddings_t* out, int32_t* truncated) {
    if (handle == nullptr || texts == nullptr || out == nullptr || count <= 0 || !known_input(request.kind)) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    out->data = nullptr;
    return d::guarded(handle->failure_status(), [&] {
        auto held = d::lock_call(*handle, handle->failure_status());
        // truncated is passed straight through and may be null when the caller does not want
        // per-text truncation counts.
        return d::embed_as_requested(*handle, texts, count, request, *out, truncated);
    });
}

// request_of builds a plain request for the batch size and overrides only the input kind.
// Dimensions stay at whatever plain_request sets unless the caller changes them afterwards.
d::EmbedRequest request_of(vorel_text_input_t kind, int batch_size) {
    d::EmbedRequest request = d::plain_request(batch_size);
    request.kind = kind;
    return request;
}

}  // namespace

extern "C" {

VOREL_API vorel_status_t vorel_text_embedding_create_v3(const vorel_text_options_v3_t* options,
                                                        vorel_text_embedding** out) {
    if (options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // The catalogue options sit two levels down (v3 wraps v2, which wraps the first version), so
    // the same catalogue check as vorel_text_embedding_create applies.
    const vorel_status_t refused = d::check_catalogue_text_options(options->base.base);
    if (refused != VOREL_OK) return refused;
    return d::create_into(out, VOREL_ERR_ONNX_RUNTIME, [&] { return d::create_text_from_catalogue_v3(*options); });
}

VOREL_API vorel_status_t vorel_text_embedding_create_from_path_v3(const char* path,
                                                                  const vorel_text_options_v3_t* options,
                                                                  vorel_text_embedding** out) {
    // An empty path string is refused like a null one.
    if (path == nullptr || path[0] == '\0' || options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return d::create_into(out, VOREL_ERR_ONNX_RUNTIME, [&] { return d::create_text_from_path_v3(path, *options); });
}

VOREL_API const char* vorel_text_embedding_prompt(const vorel_text_embedding* handle, vorel_text_input_t kind) {
    // A null handle or an unknown kind yields nullptr, not an empty prompt.
    if (handle == nullptr || !known_input(kind)) return nullptr;
    return handle->use.prompt(kind).c_str();
}

VOREL_API vorel_text_embed_params_t vorel_text_embed_params_default(void) {
    // Value-initialisation zeroes every field; only the input kind is set explicitly.
    vorel_text_embed_params_t params{};
    params.input = VOREL_TEXT_INPUT_PLAIN;
    return params;
}

VOREL_API vorel_status_t vorel_text_embedding_embed_v2(vorel_text_embedding* handle, const char** texts, int count,
                                                       const vorel_text_embed_params_t* params,
                                                       vorel_embeddings_t* out, int32_t* truncated) {
    const vorel_text_embed_params_t given = params != nullptr ? *params : vorel_text_embed_params_default();
    // The caller's input kind goes into the request unchecked; embed_request refuses it if it is
    // unknown.
    d::EmbedRequest request = request_of(given.input, given.batch_size);
    // The dimensions are per call: zero from the defaults is passed on as is, and the handle is
    // not changed.
    request.dimensions = given.dimensions;
    return embed_request(handle, texts, count, request, out, truncated);
}

VOREL_API vorel_status_t vorel_text_embedding_embed_queries(vorel_text_embedding* handle, const char** texts,
                                                            int count, int batch_size, vorel_embeddings_t* out) {
    // Queries and passages differ only in the input kind they request; both skip truncation
    // counts.
    return embed_request(handle, texts, count, request_of(VOREL_TEXT_INPUT_QUERY, batch_size), out, nullptr);
}

VOREL_API vorel_status_t vorel_text_embedding_embed_passages(vorel_text_embedding* handle, const char** texts,
                                                             int count, int batch_size, vorel_embeddings_t* out) {
    return embed_request(handle, texts, count, request_of(VOREL_TEXT_INPUT_PASSAGE, batch_size), out, nullptr);
}

}  // extern "C"
