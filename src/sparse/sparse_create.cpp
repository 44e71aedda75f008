// Creating sparse text embedding handles: catalogue and directory paths.
#include "frame/error.h"
#include "handle/model_source.h"
#include "sparse/sparse_handle.h"

void vorel_sparse_text_embedding::fill_description() noexcept {
    fill_base_description(desc, 0, max_length, 1);
    desc.top_k = top_k;
    desc.min_weight = min_weight;
}

namespace vorel::detail {

namespace {

constexpr int32_t kDefaultSparseMaxLength = 512;

// The settings every creation path takes from the options as they are.
SparseHandlePtr new_handle(const vorel_sparse_options_t& options, std::string model_name, int32_t max_length) {
    auto h = std::make_unique<vorel_sparse_text_embedding>();
    h->take_settings(options);
    h->model_name = std::move(model_name);
    h->max_length = max_length;
    h->top_k = options.top_k;
    h->min_weight = options.min_weight;
    return h;
}

// Term weights come from masked-language-model logits [batch, sequence,
// vocabulary]; a model with narrower rows (a text encoder's hidden states)
// would give weights to the wrong terms.
void check_sparse_output(const vorel_sparse_text_embedding& h) {
    const DeclaredOutput out = declared_output(h.onnx(), 0);
    if (out.dims.empty()) return;  // not declared: checked at every run
    const size_t vocabulary = h.tokenizer.id_to_token.size();
    const int64_t width = out.dims.back();
    if (out.dims.size() != 3 || (width > 0 && static_cast<size_t>(width) < vocabulary)) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, "Model output '" + out.name + "' " + dims_text(out.dims) +
                                                " is not logits [batch, sequence, vocabulary] over the " +
                                                std::to_string(vocabulary) + " tokens of tokenizer.json");
    }
}

}  // namespace

SparseHandlePtr create_sparse_from_catalogue(const vorel_sparse_options_t& options) {
    const CatalogueModel model = fetch_catalogue_model(VOREL_MODEL_KIND_SPARSE, options.model, options.cache_dir,
                                                       options.show_progress, options.offline);
    SparseHandlePtr h = new_handle(options, model.row->model_name, positive_or(options.max_length, model.row->max_length));
    with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
        load_catalogue_model(*h, model, true);
        check_sparse_output(*h);
    });
    h->fill_description();
    return h;
}

SparseHandlePtr create_sparse_from_directory(const std::string& model_dir, const vorel_sparse_options_t& options) {
    SparseHandlePtr h = with_status(VOREL_ERR_IO, [&] {
        // "hidden_size" is read but not used: the vocabulary is the output's.
        const ModelDirectory files = read_model_directory(model_dir, true);
        const int32_t max_length =
            positive_or(files.max_positions, positive_or(options.max_length, kDefaultSparseMaxLength));
        SparseHandlePtr loaded = new_handle(options, model_dir, max_length);
        load_directory_model(*loaded, files);
        return loaded;
    });
    check_sparse_output(*h);  // a model of the wrong kind is the runtime's failure, not a file's
    h->fill_description();
    return h;
}

}  // namespace vorel::detail
