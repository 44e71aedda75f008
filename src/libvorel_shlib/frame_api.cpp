// Status texts, the error text, release functions and library information.
#include <cstdlib>

#include "frame/c_boundary.h"
#include "frame/error.h"
#include "frame/version.h"

extern "C" {

VOREL_API const char* vorel_status_message(vorel_status_t status) {
    // Indexed by the status value, so the entries must stay in the order of vorel_status_t.
    static const char* const kTexts[] = {
        "Success",
        "Invalid argument",
        "Out of memory",
        "ONNX Runtime error",
        "Tokenizer error",
        "Download error",
        "I/O error",
        "Model not found",
        "Unsupported operation",
        "Invalid batch size for quantization mode",
        "llama.cpp error",
        "Cache miss",
    };
    const auto n = sizeof(kTexts) / sizeof(kTexts[0]);
    // The unsigned cast turns negative statuses into huge values (-1 becomes 4294967295), so they
    // also fall to "Unknown error".
    if (static_cast<uint32_t>(status) >= n) return "Unknown error";
    return kTexts[status];
}

// Returns the library's error buffer itself, not a copy.
VOREL_API const char* vorel_last_error(void) { return vorel__error_buf; }

VOREL_API void vorel_free_string(char* s) { std::free(s); }

// Fields are reset after freeing, so a second call on the same struct frees only null pointers.
VOREL_API void vorel_embeddings_free(vorel_embeddings_t* e) {
    if (e == nullptr) return;
    std::free(e->data);
    e->data = nullptr;
    e->count = 0;
    e->dim = 0;
}

VOREL_API void vorel_sparse_embeddings_free(vorel_sparse_embeddings_t* e) {
    if (e == nullptr) return;
    // Each vector's index and value arrays are freed before the vector array itself, with count as
    // the loop bound.
    if (e->vectors != nullptr) {
        for (int32_t i = 0; i < e->count; ++i) {
            std::free(e->vectors[i].indices);
            std::free(e->vectors[i].values);
        }
    }
    std::free(e->vectors);
    e->vectors = nullptr;
    e->count = 0;
}

VOREL_API void vorel_rerank_results_free(vorel_rerank_results_t* r) {
    if (r == nullptr) return;
    std::free(r->results);
    r->results = nullptr;
    r->count = 0;
}

VOREL_API const char* vorel_version(void) { return vorel::detail::kVersion; }

VOREL_API int vorel_llama_backend_available(void) { return 1; }

VOREL_API const char* vorel_llama_version(void) { return "llama.cpp enabled"; }

}  // extern "C"
