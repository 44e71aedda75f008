// Model acquisition: ensure functions, GGUF table and GGUF references.
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/c_boundary.h"
#include "frame/error.h"
#include "handle/model_source.h"
#include "models/gguf.h"
#include "models/hub.h"

using vorel::detail::guarded;

namespace {

// The copy is taken with malloc and includes the terminating zero. An allocation failure is thrown
// so the surrounding guarded call turns it into that call's fallback status instead of returning a
// null pointer.
char* heap_copy(const std::string& s) {
    char* copy = static_cast<char*>(std::malloc(s.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, s.c_str(), s.size() + 1);
    return copy;
}

// Null and zero-length strings are both treated as missing.
bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }

// Shared by the four ensure functions, which pass their enumeration as an int with the matching
// kind. Any nonzero show_progress or offline counts as true. *out_dir is written only after the
// model is ensured and its directory copied; otherwise it is left as it was.
vorel_status_t ensure_by_kind(int model, vorel_model_kind_t kind, const char* cache_dir, int show_progress,
                              int offline, char** out_dir) {
    if (out_dir == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return guarded(VOREL_ERR_DOWNLOAD, [&] {
        *out_dir = heap_copy(
            vorel::detail::ensure_catalogue_model(kind, model, cache_dir, show_progress != 0, offline != 0));
        return VOREL_OK;
    });
}

}  // namespace

extern "C" {

VOREL_API vorel_status_t vorel_ensure_text_model(vorel_text_model_t model, const char* cache_dir, int show_progress,
                                                 int offline, char** out_dir) {
    return ensure_by_kind(model, VOREL_MODEL_KIND_TEXT, cache_dir, show_progress, offline, out_dir);
}
VOREL_API vorel_status_t vorel_ensure_sparse_model(vorel_sparse_model_t model, const char* cache_dir,
                                                   int show_progress, int offline, char** out_dir) {
    return ensure_by_kind(model, VOREL_MODEL_KIND_SPARSE, cache_dir, show_progress, offline, out_dir);
}
VOREL_API vorel_status_t vorel_ensure_image_model(vorel_image_model_t model, const char* cache_dir,
                                                  int show_progress, int offline, char** out_dir) {
    return ensure_by_kind(model, VOREL_MODEL_KIND_IMAGE, cache_dir, show_progress, offline, out_dir);
}
VOREL_API vorel_status_t vorel_ensure_reranker_model(vorel_reranker_model_t model, const char* cache_dir,
                                                     int show_progress, int offline, char** out_dir) {
    return ensure_by_kind(model, VOREL_MODEL_KIND_RERANKER, cache_dir, show_progress, offline, out_dir);
}

VOREL_API vorel_model_source_t vorel_model_source(vorel_model_kind_t kind, const char* reference, int* out_row) {
    try {
        const vorel::detail::ModelSource found = vorel::detail::resolve_model_source(kind, reference);
        // *out_row is written only for a catalogue source and a non-null out_row; every other
        // result leaves it untouched.
        if (found.source == VOREL_MODEL_SOURCE_CATALOGUE && out_row != nullptr) *out_row = found.row;
        return found.source;
    } catch (...) {
        return VOREL_MODEL_SOURCE_NONE;  // out of memory while copying the reference
    }
}

// The caller gets a pointer into the library's static table, not a copy, with kGgufModelCount as
// its length.
VOREL_API vorel_status_t vorel_list_gguf_models(const vorel_gguf_model_info_t** out_models, int* out_count) {
    if (out_models == nullptr || out_count == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    *out_models = vorel__gguf_models;
    *out_count = vorel::detail::kGgufModelCount;
    return VOREL_OK;
}

VOREL_API const vorel_gguf_model_info_t* vorel_find_gguf_model(const char* query) {
    return vorel::detail::find_gguf_model(query);
}

// The first table entry serves as the default; the table is indexed without any check.
VOREL_API const vorel_gguf_model_info_t* vorel_default_gguf_model(void) { return &vorel__gguf_models[0]; }

VOREL_API vorel_status_t vorel_ensure_gguf_model(const char* repo_id, const char* filename, const char* cache_dir,
                                                 int show_progress, int offline, char** out_path) {
    // Both the repository and the file name must be non-empty; the path returned is a heap copy
    // owned by the caller.
    if (empty(repo_id) || empty(filename) || out_path == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return guarded(VOREL_ERR_DOWNLOAD, [&] {
        *out_path = heap_copy(
            vorel::detail::ensure_gguf_model(repo_id, filename, cache_dir, show_progress != 0, offline != 0));
        return VOREL_OK;
    });
}

// The spec goes through resolve_gguf_path with the cache directory and offline switch. The
// resolved path is copied to the heap, and a throw on the way falls back to VOREL_ERR_DOWNLOAD.
VOREL_API vorel_status_t vorel_resolve_gguf_path(const char* spec, const char* cache_dir, int offline,
                                                 char** out_path) {
    if (empty(spec) || out_path == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return guarded(VOREL_ERR_DOWNLOAD, [&] {
        *out_path = heap_copy(vorel::detail::resolve_gguf_path(spec, cache_dir, offline != 0));
        return VOREL_OK;
    });
}

}  // extern "C"
