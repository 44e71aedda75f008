// Creating sparse text embedding handles: catalogue and directory paths.
#include "frame/catalogue.h"
#include "frame/error.h"
#include "frame/model_files.h"
#include "frame/options.h"
#include "models/hub.h"
#include "sparse/sparse_handle.h"

void vorel_sparse_text_embedding::fill_description() noexcept {
    desc.model_name = model_name.c_str();
    desc.dim = 0;
    desc.max_length = max_length;
    desc.pooling = 1;
    desc.num_threads = num_threads;
    desc.batch_size = batch_size;
    desc.reserved0 = reserved0;
    desc.reserved1 = reserved1;
    desc.top_k = top_k;
    desc.min_weight = min_weight;
}

namespace vorel::detail {

namespace {

constexpr int32_t kDefaultSparseMaxLength = 512;

// The settings every creation path takes from the options as they are.
SparseHandlePtr new_handle(const vorel_sparse_options_t& options, std::string model_name, int32_t max_length) {
    auto h = std::make_unique<vorel_sparse_text_embedding>();
    h->model_name = std::move(model_name);
    h->max_length = max_length;
    h->num_threads = options.num_threads;
    h->batch_size = options.batch_size > 0 ? options.batch_size : kDefaultBatchSize;
    h->reserved0 = options.reserved0;
    h->reserved1 = options.reserved1;
    h->top_k = options.top_k;
    h->min_weight = options.min_weight;
    return h;
}

}  // namespace

SparseHandlePtr create_sparse_from_catalogue(const vorel_sparse_options_t& options) {
    const vorel_model_info_t* row = catalogue_row(VOREL_MODEL_KIND_SPARSE, options.model);
    if (row == nullptr) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid model in sparse embedding options");
    // Failures of this step keep their own status and message.
    const std::string dir = ensure_model_by_kind(options.model, VOREL_MODEL_KIND_SPARSE, options.cache_dir,
                                                 options.show_progress != 0, options.offline != 0);

    SparseHandlePtr h =
        new_handle(options, row->model_name, options.max_length > 0 ? options.max_length : row->max_length);
    with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
        h->session.load_from_file(dir + "/" + row->model_file, h->num_threads, VOREL_QUANT_NONE);
        h->tokenizer.load_from_file(dir + "/tokenizer.json", h->max_length);
    });
    h->fill_description();
    return h;
}

SparseHandlePtr create_sparse_from_directory(const std::string& model_dir, const vorel_sparse_options_t& options) {
    return with_status(VOREL_ERR_IO, [&] {
        const std::string model_bytes = read_file_to_string(model_dir + "/model.onnx");
        const std::string tokenizer_json = read_file_to_string(model_dir + "/tokenizer.json");

        int32_t hidden_size = 0;  // read by the parser, not used here
        int32_t max_positions = 0;
        const std::string config_path = model_dir + "/config.json";
        if (is_regular_file(config_path)) {
            parse_config_json(read_file_to_string(config_path, kMaxConfigFileBytes), &hidden_size, &max_positions);
        }
        const int32_t max_length = max_positions > 0        ? max_positions
                                   : options.max_length > 0 ? options.max_length
                                                            : kDefaultSparseMaxLength;

        SparseHandlePtr h = new_handle(options, model_dir, max_length);
        h->session.load_from_memory(model_bytes.data(), model_bytes.size(), h->num_threads, VOREL_QUANT_NONE);
        h->tokenizer.load_from_blob(tokenizer_json, h->max_length);
        h->fill_description();
        return h;
    });
}

}  // namespace vorel::detail
