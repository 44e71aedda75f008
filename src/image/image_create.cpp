// Creating image embedding handles: catalogue and directory paths.
#include "frame/catalogue.h"
#include "frame/error.h"
#include "frame/model_files.h"
#include "frame/options.h"
#include "image/image_handle.h"
#include "models/hub.h"

void vorel_image_embedding::fill_description() noexcept {
    desc.model_name = model_name.c_str();
    desc.dim = dim;
    desc.max_length = 0;
    desc.pooling = 1;
    desc.num_threads = num_threads;
    desc.batch_size = batch_size;
    desc.reserved0 = reserved0;
    desc.reserved1 = reserved1;
}

namespace vorel::detail {

namespace {

ImageHandlePtr new_handle(const vorel_image_options_t& options, std::string model_name, int32_t dim) {
    auto h = std::make_unique<vorel_image_embedding>();
    h->model_name = std::move(model_name);
    h->dim = dim;
    h->num_threads = options.num_threads;
    h->batch_size = options.batch_size > 0 ? options.batch_size : kDefaultBatchSize;
    h->reserved0 = options.reserved0;
    h->reserved1 = options.reserved1;
    return h;
}

}  // namespace

ImageHandlePtr create_image_from_catalogue(const vorel_image_options_t& options) {
    const vorel_model_info_t* row = catalogue_row(VOREL_MODEL_KIND_IMAGE, options.model);
    if (row == nullptr) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid model in image embedding options");
    // Failures of this step keep their own status and message.
    const std::string dir = ensure_model_by_kind(options.model, VOREL_MODEL_KIND_IMAGE, options.cache_dir,
                                                 options.show_progress != 0, options.offline != 0);
    ImageHandlePtr h = new_handle(options, row->model_name, row->dim);
    with_status(VOREL_ERR_ONNX_RUNTIME,
                [&] { h->session.load_from_file(dir + "/" + row->model_file, h->num_threads, VOREL_QUANT_NONE); });
    h->fill_description();
    return h;
}

ImageHandlePtr create_image_from_directory(const std::string& model_dir, const vorel_image_options_t& options) {
    const std::string model_bytes = read_file_to_string(model_dir + "/model.onnx");
    int32_t dim = 0;
    int32_t max_positions = 0;  // not used by image models
    const std::string config_path = model_dir + "/config.json";
    if (is_regular_file(config_path)) parse_config_json(read_file_to_string(config_path, kMaxConfigFileBytes), &dim, &max_positions);
    if (dim <= 0) dim = options.dim;
    if (dim <= 0) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT,
                    "Cannot determine model dimension: no config.json found and options.dim not set");
    }
    ImageHandlePtr h = new_handle(options, model_dir, dim);
    with_status(VOREL_ERR_IO, [&] {
        h->session.load_from_memory(model_bytes.data(), model_bytes.size(), h->num_threads, VOREL_QUANT_NONE);
    });
    h->fill_description();
    return h;
}

}  // namespace vorel::detail
