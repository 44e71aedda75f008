// Creating reranker handles: catalogue (ONNX), directory and GGUF paths.
#include <cstring>

#include "frame/catalogue.h"
#include "frame/descriptions.h"
#include "frame/error.h"
#include "frame/model_files.h"
#include "frame/options.h"
#include "models/gguf.h"
#include "rerank/reranker_handle.h"

void vorel_reranker::fill_descriptions() noexcept {
    // Rerankers have no vector width; pooling is reported only: the score comes from the model's head.
    vorel::detail::fill_descriptions(desc, desc_v2,
                                     {&model_name, 0, max_length, VOREL_POOLING_MEAN, num_threads, batch_size,
                                      reserved0, reserved1, quantization, cache.get()});
}

namespace vorel::detail {

namespace {

constexpr int32_t kDefaultRerankMaxLength = 512;
constexpr int kGgufThreads = 4;
constexpr int kGgufContext = 512;
constexpr int32_t kGgufReserved0 = 5;

int32_t positive_or(int32_t value, int32_t fallback) { return value > 0 ? value : fallback; }

// The settings every ONNX creation takes from the options; the cache exists
// before any model is loaded.
RerankerPtr onnx_handle(const vorel_reranker_options_t& options) {
    auto h = std::make_unique<vorel_reranker>();
    h->backend = VOREL_BACKEND_ONNX;
    h->num_threads = options.num_threads;
    h->batch_size = positive_or(options.batch_size, kDefaultBatchSize);
    h->reserved0 = options.reserved0;
    h->reserved1 = options.reserved1;
    if (options.cache_capacity > 0) {
        h->cache = std::make_unique<LRUCache>(static_cast<size_t>(options.cache_capacity), 0);
    }
    return h;
}

}  // namespace

RerankerPtr create_reranker_onnx(const vorel_reranker_options_t& options,
                                 const vorel_quantization_t* explicit_quantization) {
    const vorel_model_info_t* row = catalogue_row(VOREL_MODEL_KIND_RERANKER, options.model);
    if (row == nullptr) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid model in reranker options");

    char* dir_c = nullptr;
    const vorel_status_t ensured =
        vorel_ensure_reranker_model(options.model, options.cache_dir, options.show_progress, options.offline, &dir_c);
    if (ensured != VOREL_OK) throw Error(ensured, vorel_last_error());
    const std::string dir = dir_c;
    vorel_free_string(dir_c);

    return with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
        RerankerPtr h = onnx_handle(options);
        h->quantization =
            explicit_quantization ? *explicit_quantization : static_cast<vorel_quantization_t>(row->quantization);
        h->max_length = positive_or(options.max_length, row->max_length);
        h->model_name = row->model_name;
        h->session.load_from_file(dir + "/" + row->model_file, h->num_threads, h->quantization);
        h->tokenizer.load_from_file(dir + "/tokenizer.json", h->max_length);
        h->fill_descriptions();
        return h;
    });
}

RerankerPtr create_reranker_from_directory(const std::string& dir, const vorel_reranker_options_t& options) {
    return with_status(VOREL_ERR_IO, [&] {
        const std::string model_bytes = read_file_to_string(dir + "/model.onnx");
        const std::string tokenizer_json = read_file_to_string(dir + "/tokenizer.json");
        int32_t hidden_size = 0;
        int32_t max_positions = 0;
        const std::string config_path = dir + "/config.json";
        if (is_regular_file(config_path)) {
            parse_config_json(read_file_to_string(config_path, kMaxConfigFileBytes), &hidden_size, &max_positions);
        }

        RerankerPtr h = onnx_handle(options);
        h->max_length = positive_or(max_positions, positive_or(options.max_length, kDefaultRerankMaxLength));
        h->model_name = dir;
        h->session.load_from_memory(model_bytes.data(), model_bytes.size(), h->num_threads, VOREL_QUANT_NONE);
        h->tokenizer.load_from_blob(tokenizer_json, h->max_length);
        h->fill_descriptions();
        return h;
    });
}

RerankerPtr create_reranker_from_gguf_file(const std::string& file, const vorel_reranker_options_t& options) {
    return with_status(VOREL_ERR_LLAMA, [&] {
        auto h = std::make_unique<vorel_reranker>();
        h->backend = VOREL_BACKEND_LLAMA;
        h->max_length = positive_or(options.max_length, kDefaultRerankMaxLength);
        h->model_name = last_path_component(file);
        h->num_threads = positive_or(options.num_threads, kGgufThreads);
        h->batch_size = positive_or(options.batch_size, kDefaultBatchSize);
        h->reserved0 = kGgufReserved0;
        h->reserved1 = options.reserved1;
        h->llama = std::make_unique<LlamaSession>();
        h->llama->load_from_file(file.c_str(), h->num_threads, kGgufContext, 0, 0, false);
        h->fill_descriptions();
        return h;
    });
}

std::string reranker_gguf_url(int model) {
    const vorel_model_info_t* row = catalogue_row(VOREL_MODEL_KIND_RERANKER, model);
    if (row == nullptr) return {};
    const vorel_gguf_model_info_t* gguf = find_gguf_model(row->model_name);
    if (gguf == nullptr) gguf = find_gguf_model(row->model_code);
    return gguf != nullptr && gguf->url != nullptr ? gguf->url : "";
}

}  // namespace vorel::detail
