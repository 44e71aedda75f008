// Exported functions of reranker handles.
#include <string>

#include "frame/c_boundary.h"
#include "catalogue/catalogue.h"
#include "handle/model_source.h"
#include "libvorel_shlib/handle_accessors.h"
#include "libvorel_shlib/handle_create.h"
#include "rerank/reranker_handle.h"

namespace d = vorel::detail;

namespace {

using d::create_into;

// ONNX creation by catalogue enumeration; the catalogue's quantization unless
// one is given.
vorel_status_t create_onnx(const vorel_reranker_options_t& options, const vorel_quantization_t* quantization,
                           vorel_reranker** out) {
    // An enumeration with no reranker row in the catalogue is refused before any runtime work is
    // attempted.
    if (d::catalogue_row(VOREL_MODEL_KIND_RERANKER, options.model) == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return create_into(out, VOREL_ERR_ONNX_RUNTIME, [&] { return d::create_reranker_onnx(options, quantization); });
}

}  // namespace

extern "C" {

VOREL_API vorel_status_t vorel_reranker_create(const vorel_reranker_options_t* options, vorel_reranker** out) {
    if (options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // The cast makes a negative backend a huge unsigned value, so it fails this bound too; for
    // example, -1 becomes 4294967295.
    if (static_cast<uint32_t>(options->backend) > VOREL_BACKEND_AUTO) {
        d::set_last_error("Invalid backend value in reranker options");
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    // ONNX is tried first for the ONNX and AUTO backends. An explicit ONNX request returns
    // whatever ONNX gave. AUTO returns success or any other failure as is, and goes on to GGUF
    // only when the catalogue model is not found. LLAMA skips ONNX entirely.
    if (options->backend != VOREL_BACKEND_LLAMA) {
        const vorel_status_t status = create_onnx(*options, nullptr, out);
        if (options->backend == VOREL_BACKEND_ONNX || status != VOREL_ERR_MODEL_NOT_FOUND) return status;
    }
    // A throw while looking up the URL yields an empty string, so it behaves the same as a model
    // with no GGUF file.
    const std::string url = d::guarded_value(std::string(), [&] { return d::reranker_gguf_url(options->model); });
    if (!url.empty()) return vorel_reranker_create_from_gguf_path(url.c_str(), options, out);
    // Only an explicit llama.cpp request leaves error text; AUTO returns VOREL_ERR_MODEL_NOT_FOUND
    // without writing a message of its own.
    if (options->backend == VOREL_BACKEND_LLAMA) {
        d::set_last_error("No GGUF model found for reranker and llama.cpp backend requested");
    }
    return VOREL_ERR_MODEL_NOT_FOUND;
}

VOREL_API vorel_status_t vorel_reranker_create_v2(const vorel_reranker_options_v2_t* options, vorel_reranker** out) {
    if (options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // A copy of the base options is taken so the fallback calls below get a plain v1 record.
    const vorel_reranker_options_t base = options->base;
    // The llama.cpp backend goes to the v1 path, so the quantization given in the v2 options plays
    // no part in it.
    if (base.backend == VOREL_BACKEND_LLAMA) return vorel_reranker_create(&base, out);
    const vorel_status_t status = create_onnx(base, &options->quantization, out);
    // Under AUTO, any ONNX failure with the requested quantization retries through v1. That tries
    // ONNX again with the catalogue's quantization before it falls back to GGUF.
    if (status == VOREL_OK || base.backend != VOREL_BACKEND_AUTO) return status;
    return vorel_reranker_create(&base, out);
}

VOREL_API vorel_status_t vorel_reranker_create_from_path(const char* path, const vorel_reranker_options_t* options,
                                                         vorel_reranker** out) {
    if (path == nullptr || path[0] == '\0' || options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // A GGUF file goes through the spec resolver; anything else is loaded as a model directory,
    // with VOREL_ERR_IO as the fallback.
    if (d::path_is_gguf_file(VOREL_MODEL_KIND_RERANKER, path)) return vorel_reranker_create_from_gguf_path(path, options, out);
    return create_into(out, VOREL_ERR_IO, [&] { return d::create_reranker_from_directory(path, *options); });
}

VOREL_API vorel_status_t vorel_reranker_create_from_gguf_path(const char* spec,
                                                              const vorel_reranker_options_t* options,
                                                              vorel_reranker** out) {
    if (spec == nullptr || spec[0] == '\0' || options == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    char* file = nullptr;
    // The spec is resolved with the options' cache directory and offline switch. The resolved file
    // string is freed after creation, whether creation succeeded or failed.
    const vorel_status_t resolved = vorel_resolve_gguf_path(spec, options->cache_dir, options->offline, &file);
    if (resolved != VOREL_OK) return resolved;
    const vorel_status_t status =
        create_into(out, VOREL_ERR_LLAMA, [&] { return d::create_reranker_from_gguf_file(file, *options); });
    vorel_free_string(file);
    return status;
}

VOREL_API vorel_status_t vorel_reranker_create_from_gguf_model(const char* repo_id, const char* filename,
                                                               const vorel_reranker_options_t* options,
                                                               vorel_reranker** out) {
    // The repository and file name are checked, and the file fetched, by create_from_gguf_model;
    // the fetched path then re-enters the spec resolver above.
    return d::create_from_gguf_model(repo_id, filename, options, out, vorel_reranker_create_from_gguf_path);
}

VOREL_API void vorel_reranker_free(vorel_reranker* reranker) { d::release_handle(reranker); }

VOREL_API const vorel_reranker_desc_t* vorel_reranker_desc(const vorel_reranker* reranker) {
    return d::handle_desc(reranker);
}

VOREL_API const vorel_reranker_desc_v2_t* vorel_reranker_desc_v2(const vorel_reranker* reranker) {
    return d::handle_desc_v2(reranker);
}

VOREL_API const char* vorel_reranker_model_name(const vorel_reranker* reranker) {
    return d::handle_model_name(reranker);
}

// A null reranker reads as a max length of 0.
VOREL_API int vorel_reranker_max_length(const vorel_reranker* reranker) { return d::handle_max_length(reranker); }

VOREL_API void vorel_reranker_stats(const vorel_reranker* reranker, vorel_reranker_stats_t* out) {
    d::handle_stats(reranker, out);
}

VOREL_API void vorel_reranker_stats_v2(const vorel_reranker* reranker, vorel_reranker_stats_v2_t* out) {
    d::handle_stats_v2(reranker, out);
}

VOREL_API vorel_status_t vorel_reranker_rerank(vorel_reranker* reranker, const char* query, const char** documents,
                                               int n_documents, int batch_size, vorel_rerank_results_t* out) {
    // A zero or negative document count is refused along with the null pointers, before the lock
    // is taken.
    if (reranker == nullptr || query == nullptr || documents == nullptr || out == nullptr || n_documents <= 0) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    return d::guarded(VOREL_ERR_ONNX_RUNTIME, [&] {
        auto held = d::lock_call(*reranker, VOREL_ERR_ONNX_RUNTIME);
        // Null documents fail as the other kinds' null inputs do, before the cache pass.
        d::require_entries(documents, n_documents, "documents", VOREL_ERR_ONNX_RUNTIME);
        // Scoring failures of both runtimes report VOREL_ERR_ONNX_RUNTIME.
        return d::with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
            return d::rerank_documents(*reranker, query, documents, n_documents, batch_size, *out);
        });
    });
}

}  // extern "C"
