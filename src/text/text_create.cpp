// Creating text embedding handles: catalogue, directory and memory paths.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "frame/error.h"
#include "frame/model_files.h"
#include "handle/model_source.h"
#include "text/sentence_transformers.h"
#include "text/text_handle.h"

// Builds the base description from the output width, length and pooling, then derives the v2
// description from it. Each creation path calls this last, after every field is set.
void vorel_text_embedding::fill_descriptions() noexcept {
    fill_base_description(desc, output_dim(), max_length, pooling);
    fill_v2_description(desc_v2, desc);
}

namespace vorel::detail {

namespace {

// Catalogue row whose handle reads the named output "sentence_embedding" instead of the default
// choice.
constexpr int kEmbeddingGemmaRow = VOREL_TEXT_EMBEDDINGGEMMA_300M;
constexpr int kDefaultMaxLength = 512;

// Directory names of models trained for first-token pooling.
bool name_suggests_cls_pooling(const std::string& model_dir) {
    // Case-insensitive substring test on the last path component: "BGE-Small-EN" lowers to
    // "bge-small-en" and matches "bge". Any name that merely contains a family string matches too.
    std::string name = last_path_component(model_dir);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* family : {"bge", "snowflake", "arctic", "gte", "mxbai"}) {
        if (name.find(family) != std::string::npos) return true;
    }
    return false;
}

// The output the pipeline reads must be [batch, width] or [batch, sequence,
// width, ...] with the handle's width: a wrong dimension (config.json's
// hidden_size, options.dim) would otherwise fail only at the first embed,
// after sizing every buffer by it.
void check_text_output(const vorel_text_embedding& h) {
    const OnnxSession& session = h.onnx();
    // Checks the output that select_output picks for preferred_output, which is the output the
    // pipeline will read.
    const DeclaredOutput out = declared_output(session, session.select_output(h.preferred_output));
    const size_t rank = out.dims.size();
    if (rank == 0) return;  // not declared: checked at every run
    if (rank == 1) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, "Model output '" + out.name + "' " + dims_text(out.dims) +
                                                " is not [batch, width] or [batch, sequence, width]");
    }
    // Rank 2 takes dims[1], and any higher rank takes dims[2]. [-1, -1, 768] against a dim of 384
    // throws, while a dynamic width (-1) passes here and is checked at each run.
    const int64_t width = out.dims[rank == 2 ? 1 : 2];
    if (width > 0 && width != h.dim) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, "Model output '" + out.name + "' " + dims_text(out.dims) + " is " +
                                                std::to_string(width) + " wide, not the embedding dimension " +
                                                std::to_string(h.dim));
    }
}

}  // namespace

TextHandlePtr create_text_from_catalogue(const vorel_text_options_t& options) {
    const CatalogueModel model = fetch_catalogue_model(VOREL_MODEL_KIND_TEXT, options.model, options.cache_dir,
                                                       options.show_progress, options.offline);
    const vorel_model_info_t& row = *model.row;

    auto h = std::make_unique<vorel_text_embedding>();
    h->take_settings(options);
    h->model_name = row.model_name;
    h->pooling = row.pooling;
    h->quantization = row.quantization;
    h->dim = row.dim;
    // options.max_length wins when positive; otherwise the row's length is used.
    h->max_length = positive_or(options.max_length, row.max_length);
    h->batch_mode = options.batch_mode;
    if (options.model == kEmbeddingGemmaRow) h->preferred_output = "sentence_embedding";
    take_catalogue_use(*h, options.model);

    // Loading, the output check and cache attachment all report failures under
    // VOREL_ERR_ONNX_RUNTIME.
    with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
        load_catalogue_model(*h, model, true);
        check_text_output(*h);
        h->attach_cache(options.cache_capacity);
    });
    h->fill_descriptions();
    return h;
}

TextHandlePtr create_text_from_memory(const vorel_custom_model_t& model, int reserved0, int num_threads) {
    auto h = std::make_unique<vorel_text_embedding>();
    h->model_name = "custom-model";
    h->pooling = model.pooling;
    h->dim = checked_width(model.dim, "the custom model's dim");
    h->max_length = positive_or(model.max_length, kDefaultMaxLength);
    h->num_threads = num_threads;
    h->reserved0 = reserved0;

    with_status(VOREL_ERR_ONNX_RUNTIME, [&] {
        // Built from a pointer and a size, so the tokenizer text need not end in a null character.
        const std::string tokenizer_json(model.tokenizer_json, model.tokenizer_size);
        h->load_memory(model.model_data, model.model_size, &tokenizer_json);
        check_text_output(*h);
    });
    h->fill_descriptions();
    return h;
}

TextHandlePtr create_text_from_directory(const std::string& model_dir, const vorel_text_options_t& options,
                                         const TextUseOptions& use) {
    const ModelDirectory files = read_model_directory(model_dir, true);
    const SentenceTransformersConfig st = read_sentence_transformers_config(model_dir);

    vorel_custom_model_t model{};
    model.model_data = files.model_bytes.data();
    model.model_size = files.model_bytes.size();
    model.tokenizer_json = files.tokenizer_json.data();
    model.tokenizer_size = files.tokenizer_json.size();
    // config.json's hidden_size wins over options.dim when positive.
    model.dim = positive_or(files.hidden_size, options.dim);
    model.max_length = positive_or(files.max_positions, options.max_length);
    // The length the model was trained at bounds the position table's.
    if (st.max_seq_length > 0 && (model.max_length <= 0 || st.max_seq_length < model.max_length)) {
        model.max_length = st.max_seq_length;
    }
    // The name-based first-token hint applies only when the directory has a config.json.
    model.pooling = choose_directory_pooling(use.pooling, options.mean_pooling, st.pooling,
                                             files.has_config && name_suggests_cls_pooling(model_dir));
    // Checked here, before the memory path runs its own check, so that the error names the
    // directory's sources.
    checked_width(model.dim, "config.json hidden_size or options.dim");

    // The memory path builds and checks the model. The fields set below then overwrite its
    // defaults, and the descriptions are filled again.
    TextHandlePtr h = create_text_from_memory(model, options.reserved0, options.num_threads);
    h->model_name = std::filesystem::path(model_dir).filename().string();
    h->batch_size = positive_or(options.batch_size, kDefaultBatchSize);
    h->batch_mode = options.batch_mode;
    h->shape = files.shape;
    h->attach_cache(options.cache_capacity);
    apply_use(*h, use, {st.query_prompt, st.passage_prompt});
    h->fill_descriptions();
    return h;
}

// Twice the online processor count, capped at 8: 3 processors give 6 and 16 give 8. A sysconf
// failure (-1) is raised to 1, which gives 2.
int recommended_workers() noexcept {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::min<long>(2 * std::max<long>(online, 1), 8));
}

}  // namespace vorel::detail
