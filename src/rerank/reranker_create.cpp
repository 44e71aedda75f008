// Creating reranker handles: catalogue (ONNX), directory and GGUF paths.
#include <cstring>

#include "catalogue/catalogue.h"
#include "frame/error.h"
#include "frame/model_files.h"
#include "handle/model_source.h"
#include "models/gguf.h"
#include "rerank/reranker_handle.h"
#include "runtime/cpu_budget.h"

void vorel_reranker::fill_descriptions() noexcept {
    // Rerankers have no vector width; pooling is reported only: the score comes from the model's head.
    fill_base_description(desc, 0, max_length, VOREL_POOLING_MEAN);
    fill_v2_description(desc_v2, desc);
}

namespace vorel::detail {

namespace {

constexpr int32_t kDefaultRerankMaxLength = 512;
constexpr int kGgufContext = 512;
constexpr int32_t kGgufReserved0 = 5;

// The settings every ONNX creation takes from the options; the cache exists
// before any model is loaded.
RerankerPtr onnx_handle(const vorel_reranker_options_t& options) {
    auto h = std::make_unique<vorel_reranker>();
    h->take_settings(options);
    h->attach_cache(options.cache_capacity);
    return h;
}

// Scores are read from [batch] or [batch, labels]; a text encoder's
// [batch, sequence, width] opened as a reranker would score with a hidden
// state instead.
void check_reranker_output(const vorel_reranker& h) {
    const DeclaredOutput out = declared_output(h.onnx(), 0);
    if (out.dims.size() <= 2) return;  // rank 0: not declared, checked at every run
    throw Error(VOREL_ERR_ONNX_RUNTIME, "Model output '" + out.name + "' " + dims_text(out.dims) +
                                            " is not reranker scores [batch] or [batch, labels]");
}

}  // namespace

RerankerPtr create_reranker_onnx(const vorel_reranker_options_t& options,
                                 const vorel_quantization_t* explicit_quantization) {
    const CatalogueModel model = fetch_catalogue_model(VOREL_MODEL_KIND_RERANKER, options.model, options.cache_dir,
                                                       options.show_progress, options.offline);
    const vorel_model_info_t& row = *model.row;

    return with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
        RerankerPtr h = onnx_handle(options);
        h->quantization =
            explicit_quantization ? *explicit_quantization : static_cast<vorel_quantization_t>(row.quantization);
        h->max_length = positive_or(options.max_length, row.max_length);
        h->model_name = row.model_name;
        load_catalogue_model(*h, model, true);
        check_reranker_output(*h);
        h->fill_descriptions();
        return h;
    });
}

RerankerPtr create_reranker_from_directory(const std::string& dir, const vorel_reranker_options_t& options) {
    RerankerPtr h = with_status(VOREL_ERR_IO, [&] {
        const ModelDirectory files = read_model_directory(dir, true);
        RerankerPtr loaded = onnx_handle(options);
        loaded->max_length =
            positive_or(files.max_positions, positive_or(options.max_length, kDefaultRerankMaxLength));
        loaded->model_name = dir;
        load_directory_model(*loaded, files);
        return loaded;
    });
    check_reranker_output(*h);  // a model of the wrong kind is the runtime's failure, not a file's
    h->fill_descriptions();
    return h;
}

RerankerPtr create_reranker_from_gguf_file(const std::string& file, const vorel_reranker_options_t& options) {
    return with_status(VOREL_ERR_LLAMA, [&] {
        auto h = std::make_unique<vorel_reranker>();
        h->max_length = positive_or(options.max_length, kDefaultRerankMaxLength);
        h->model_name = last_path_component(file);
        h->take_settings(options);
        h->num_threads = positive_or(options.num_threads, cpu_budget());
        h->reserved0 = kGgufReserved0;
        auto session = std::make_unique<LlamaSession>();
        session->load_from_file(file.c_str(), h->num_threads, kGgufContext, 0, 0, false);
        h->session = std::move(session);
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
