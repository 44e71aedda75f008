// Benchmark corpora, runs, comparison and benchmark autotune. These functions
// write no error text of their own; the handle and embedding calls they make
// may leave one behind.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/bench_run.h"
#include "bench/corpus.h"
#include "frame/c_boundary.h"

using vorel::detail::guarded;
using vorel::detail::guarded_value;

extern "C" {

VOREL_API vorel_status_t vorel_benchmark_get_corpus(vorel_corpus_type_t type, const char*** texts, int* count) {
    if (texts == nullptr || count == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return guarded(VOREL_ERR_OUT_OF_MEMORY, [&] {
        // One array per thread: a call overwrites only its own thread's array.
        // It only grows, so an array handed out earlier on this thread stays
        // readable (with stale entries after its new contents).
        thread_local std::vector<const char*> buffer;
        const vorel::detail::Corpus& corpus = vorel::detail::corpus_by_type(type);
        if (buffer.size() < corpus.size()) buffer.resize(corpus.size());
        std::copy(corpus.begin(), corpus.end(), buffer.begin());
        *texts = corpus.empty() ? nullptr : buffer.data();
        *count = static_cast<int>(corpus.size());
        return VOREL_OK;
    });
}

VOREL_API vorel_status_t vorel_benchmark_run(const char* model_path, const char* backend,
                                             vorel_corpus_type_t corpus, const vorel_backend_config_t* config,
                                             vorel_benchmark_metrics_t* out) {
    if (model_path == nullptr || backend == nullptr || config == nullptr || out == nullptr)
        return VOREL_ERR_INVALID_ARGUMENT;
    const bool onnx = std::strcmp(backend, "onnx") == 0;
    // The throughput phase advances through the corpus in steps of batch_size.
    if (onnx && config->batch_size < 1) return VOREL_ERR_INVALID_ARGUMENT;
    return guarded(onnx ? VOREL_ERR_ONNX_RUNTIME : VOREL_ERR_LLAMA, [&] {
        return vorel::detail::benchmark_run(model_path, backend, corpus, *config, *out);
    });
}

VOREL_API int vorel_benchmark_compare(const char* onnx_model_path, const char* gguf_path,
                                      vorel_corpus_type_t corpus, vorel_benchmark_metrics_t* results) {
    if (results == nullptr) return 0;
    return guarded_value(0, [&] {
        return vorel::detail::benchmark_compare(onnx_model_path, gguf_path, corpus, results);
    });
}

VOREL_API vorel_status_t vorel_benchmark_autotune(const char* model_path, const char* backend, int reserved,
                                                  vorel_benchmark_metrics_t* out) {
    (void)reserved;
    if (model_path == nullptr || backend == nullptr || out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    return guarded(VOREL_ERR_LLAMA, [&] {
        return vorel::detail::benchmark_autotune(
            backend,
            [&](const char* run_backend, const vorel_backend_config_t& config, vorel_benchmark_metrics_t& metrics) {
                return vorel_benchmark_run(model_path, run_backend, VOREL_CORPUS_ALL, &config, &metrics);
            },
            *out);
    });
}

VOREL_API const char* vorel_benchmark_default_cache_dir(void) {
    return guarded_value<const char*>(".", [] { return vorel::detail::benchmark_default_cache_dir().c_str(); });
}

}  // extern "C"
