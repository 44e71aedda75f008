// Creating text embedding handles: catalogue, directory and memory paths.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "frame/catalogue.h"
#include "frame/descriptions.h"
#include "frame/error.h"
#include "frame/model_files.h"
#include "frame/options.h"
#include "text/text_handle.h"

void vorel_text_embedding::fill_descriptions() noexcept {
    vorel::detail::fill_descriptions(desc, desc_v2,
                                     {&model_name, dim, max_length, pooling, num_threads, batch_size, reserved0,
                                      reserved1, quantization, cache.get()});
}

namespace vorel::detail {

namespace {

constexpr int kEmbeddingGemmaRow = VOREL_TEXT_EMBEDDINGGEMMA_300M;
constexpr int kDefaultMaxLength = 512;

int32_t positive_or(int32_t value, int32_t fallback) { return value > 0 ? value : fallback; }

void attach_cache(vorel_text_embedding& h, int32_t capacity) {
    if (capacity > 0) h.cache = std::make_unique<LRUCache>(static_cast<size_t>(capacity), 0);
}

// Directory names of models trained for first-token pooling.
bool name_suggests_cls_pooling(const std::string& model_dir) {
    std::string name = last_path_component(model_dir);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* family : {"bge", "snowflake", "arctic", "gte", "mxbai"}) {
        if (name.find(family) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TextHandlePtr create_text_from_catalogue(const vorel_text_options_t& options) {
    const vorel_model_info_t* row = catalogue_row(VOREL_MODEL_KIND_TEXT, options.model);
    if (row == nullptr) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid model in text embedding options");

    char* dir_c = nullptr;
    const vorel_status_t ensured =
        vorel_ensure_text_model(options.model, options.cache_dir, options.show_progress, options.offline, &dir_c);
    if (ensured != VOREL_OK) throw Error(ensured, vorel_last_error());
    const std::string dir = dir_c;
    vorel_free_string(dir_c);

    auto h = std::make_unique<vorel_text_embedding>();
    h->model_name = row->model_name;
    h->pooling = row->pooling;
    h->quantization = row->quantization;
    h->dim = row->dim;
    h->max_length = positive_or(options.max_length, row->max_length);
    h->num_threads = options.num_threads;
    h->batch_size = positive_or(options.batch_size, kDefaultBatchSize);
    h->reserved0 = options.reserved0;
    h->reserved1 = options.reserved1;
    h->batch_mode = options.batch_mode;
    if (options.model == kEmbeddingGemmaRow) h->preferred_output = "sentence_embedding";

    with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
        h->session.load_from_file(dir + "/" + row->model_file, h->num_threads, h->quantization);
        h->tokenizer.load_from_file(dir + "/tokenizer.json", h->max_length);
        attach_cache(*h, options.cache_capacity);
    });
    h->fill_descriptions();
    return h;
}

TextHandlePtr create_text_from_memory(const vorel_custom_model_t& model, int reserved0, int num_threads) {
    auto h = std::make_unique<vorel_text_embedding>();
    h->model_name = "custom-model";
    h->pooling = model.pooling;
    h->dim = model.dim;
    h->max_length = positive_or(model.max_length, kDefaultMaxLength);
    h->num_threads = num_threads;
    h->reserved0 = reserved0;

    with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
        h->session.load_from_memory(model.model_data, model.model_size, num_threads, VOREL_QUANT_NONE);
        h->tokenizer.load_from_blob(std::string(model.tokenizer_json, model.tokenizer_size), h->max_length);
    });
    h->fill_descriptions();
    return h;
}

TextHandlePtr create_text_from_directory(const std::string& model_dir, const vorel_text_options_t& options) {
    const std::string model_bytes = read_file_to_string(model_dir + "/model.onnx");
    const std::string tokenizer_json = read_file_to_string(model_dir + "/tokenizer.json");

    int32_t hidden_size = 0;
    int32_t max_positions = 0;
    const std::string config_path = model_dir + "/config.json";
    const bool has_config = is_regular_file(config_path);
    if (has_config) parse_config_json(read_file_to_string(config_path, kMaxConfigFileBytes), &hidden_size, &max_positions);

    vorel_custom_model_t model{};
    model.model_data = model_bytes.data();
    model.model_size = model_bytes.size();
    model.tokenizer_json = tokenizer_json.data();
    model.tokenizer_size = tokenizer_json.size();
    model.dim = hidden_size > 0 ? hidden_size : options.dim;
    model.max_length = max_positions > 0 ? max_positions : options.max_length;
    model.pooling = (has_config && name_suggests_cls_pooling(model_dir)) ? VOREL_POOLING_CLS : VOREL_POOLING_MEAN;
    if (options.mean_pooling == 0) model.pooling = VOREL_POOLING_CLS;
    if (model.dim <= 0) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Cannot determine model dimension");

    TextHandlePtr h = create_text_from_memory(model, options.reserved0, options.num_threads);
    h->model_name = std::filesystem::path(model_dir).filename().string();
    h->batch_size = positive_or(options.batch_size, kDefaultBatchSize);
    attach_cache(*h, options.cache_capacity);
    h->fill_descriptions();
    return h;
}

int recommended_workers() noexcept {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::min<long>(2 * std::max<long>(online, 1), 8));
}

}  // namespace vorel::detail
