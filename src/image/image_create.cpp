// Creating image embedding handles: catalogue and directory paths.
#include "frame/error.h"
#include "handle/model_source.h"
#include "image/image_handle.h"

void vorel_image_embedding::fill_description() noexcept { fill_base_description(desc, dim, 0, 1); }

namespace vorel::detail {

namespace {

ImageHandlePtr new_handle(const vorel_image_options_t& options, std::string model_name, int32_t dim) {
    auto h = std::make_unique<vorel_image_embedding>();
    h->take_settings(options);
    h->model_name = std::move(model_name);
    h->dim = dim;
    return h;
}

// Each image's vector is the output row after the batch dimension ([n, dim]
// or [n, dim, 1, 1]); a declared row of another size fails every embed.
void check_image_output(const vorel_image_embedding& h) {
    // Only the declared output 0 is checked here; an undeclared or open shape is left to run_batch
    // on every embed call.
    const DeclaredOutput out = declared_output(h.onnx(), 0);
    if (out.dims.size() < 2) return;  // not declared: checked at every run
    int64_t per_image = 1;
    // Dimension 0 is the batch and is skipped. For example, [-1, 512, 1, 1] gives 512 values per
    // image, which passes only when h.dim is 512.
    for (size_t i = 1; i < out.dims.size(); ++i) {
        if (out.dims[i] < 0) return;  // open: checked at every run
        per_image *= out.dims[i];
    }
    if (per_image != h.dim) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, "Model output '" + out.name + "' " + dims_text(out.dims) + " gives " +
                                                std::to_string(per_image) + " values per image, not the dimension " +
                                                std::to_string(h.dim));
    }
}

}  // namespace

ImageHandlePtr create_image_from_catalogue(const vorel_image_options_t& options) {
    const CatalogueModel model = fetch_catalogue_model(VOREL_MODEL_KIND_IMAGE, options.model, options.cache_dir,
                                                       options.show_progress, options.offline);
    // Unlike the directory path, the dimension comes straight from the catalogue row.
    ImageHandlePtr h = new_handle(options, model.row->model_name, model.row->dim);
    with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
        load_catalogue_model(*h, model, false);
        // The output check needs the session that load_catalogue_model just created, so it must
        // follow the load.
        check_image_output(*h);
    });
    h->fill_description();
    return h;
}

ImageHandlePtr create_image_from_directory(const std::string& model_dir, const vorel_image_options_t& options) {
    const ModelDirectory files = read_model_directory(model_dir, false);
    // The config's hidden_size wins when it is positive. With no config and options.dim of 384 the
    // dimension is 384; with both zero it is 0, and the check below throws.
    const int32_t dim = positive_or(files.hidden_size, options.dim);
    if (dim <= 0) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT,
                    "Cannot determine model dimension: no config.json found and options.dim not set");
    }
    checked_width(dim, "config.json hidden_size or options.dim");
    ImageHandlePtr h = new_handle(options, model_dir, dim);
    // The files were already read into memory by read_model_directory, so this step only builds
    // the session and tokenizer from those bytes.
    with_status(VOREL_ERR_IO, [&] { load_directory_model(*h, files); });
    check_image_output(*h);
    h->fill_description();
    return h;
}

}  // namespace vorel::detail
