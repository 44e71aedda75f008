// Creating text handles with the options of how the model is used: pooling,
// output dimensions, normalisation and prompts.
#include <cstdint>
#include <cstring>
#include <string>

#include "catalogue/model_record.h"
#include "frame/error.h"
#include "frame/model_files.h"
#include "handle/model_source.h"
#include "text/text_handle.h"

namespace vorel::detail {

// Reads the catalogue row's prompts and layer-norm flag; a row the catalogue lacks yields a
// default CatalogueUse.
CatalogueUse catalogue_use(int row) {
    CatalogueUse use;
    const ModelRecord* record = model_record(VOREL_MODEL_KIND_TEXT, row);
    if (record == nullptr) return use;
    // A null prompt becomes an empty string, which embed_as_requested treats as no prompt at all.
    use.prompts.query = record->query_prompt ? record->query_prompt : "";
    use.prompts.passage = record->passage_prompt ? record->passage_prompt : "";
    // nomic-embed-text-v1.5's card normalises the layer before cutting its vectors.
    use.layer_norm_before_cut = std::strcmp(record->name, "nomic-ai/nomic-embed-text-v1.5") == 0;
    return use;
}

namespace {

// Both _v3 creators call this first, so a value outside VOREL_POOLING_MODEL..VOREL_POOLING_LAST
// throws before any model loads.
void check_pooling(vorel_pooling_t pooling) {
    if (pooling < VOREL_POOLING_MODEL || pooling > VOREL_POOLING_LAST) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid pooling value in text embedding options");
    }
}

}  // namespace

// The first rule that applies wins. For example, requested VOREL_POOLING_MODEL, mean_pooling 1, no
// pooling file and name_suggests_cls false gives VOREL_POOLING_MEAN. With mean_pooling 0 the
// result is CLS even when the pooling file names another mode.
vorel_pooling_t choose_directory_pooling(vorel_pooling_t requested, int32_t mean_pooling,
                                         std::optional<vorel_pooling_t> from_pooling_file, bool name_suggests_cls) {
    if (requested != VOREL_POOLING_MODEL) return requested;
    if (mean_pooling == 0) return VOREL_POOLING_CLS;
    if (from_pooling_file) return *from_pooling_file;
    return name_suggests_cls ? VOREL_POOLING_CLS : VOREL_POOLING_MEAN;
}

vorel_status_t check_catalogue_text_options(const vorel_text_options_t& options) noexcept {
    // An unknown row returns without setting a message, unlike the backend check below.
    if (model_record(VOREL_MODEL_KIND_TEXT, options.model) == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // The unsigned cast turns a negative backend into a large value, so one comparison rejects
    // both ends.
    if (static_cast<uint32_t>(options.backend) > VOREL_BACKEND_AUTO) {
        set_last_error("Invalid backend value in text embedding options");
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    return VOREL_OK;
}

// Copies only catalogue facts onto the handle; the caller's choices are applied later by
// apply_use.
void take_catalogue_use(vorel_text_embedding& h, int row) {
    const CatalogueUse facts = catalogue_use(row);
    h.use.query_prompt = facts.prompts.query;
    h.use.passage_prompt = facts.prompts.passage;
    h.use.layer_norm_before_cut = facts.layer_norm_before_cut;
}

TextHandlePtr create_text_from_catalogue_v3(const vorel_text_options_v3_t& options) {
    check_pooling(options.pooling);
    TextHandlePtr h = create_text_from_catalogue(options.base.base);
    // VOREL_POOLING_MODEL keeps the pooling the catalogue creator already set.
    if (options.pooling != VOREL_POOLING_MODEL) h->pooling = options.pooling;
    // The caller's prompts win, and the row's prompts already on the handle are the fallback.
    // apply_use checks dimensions against h->dim, so it must run after loading.
    apply_use(*h, use_options_of(options), {h->use.query_prompt, h->use.passage_prompt});
    // Filled before quantization is overwritten, so the descriptions report the catalogue's
    // quantization.
    h->fill_descriptions();
    // As vorel_text_embedding_create_v2: the batch rule sees the new
    // quantization, the descriptions keep the catalogue's.
    h->quantization = options.base.quantization;
    return h;
}

TextHandlePtr create_text_from_path_v3(const std::string& path, const vorel_text_options_v3_t& options) {
    check_pooling(options.pooling);
    const vorel_text_options_t& base = options.base.base;
    // A file is a GGUF model whatever its name; a directory holds an ONNX model.
    if (!path_is_gguf_file(VOREL_MODEL_KIND_TEXT, path)) {
        // For a directory, the chosen pooling travels inside the use options.
        return create_text_from_directory(path, base, use_options_of(options));
    }
    if (options.pooling != VOREL_POOLING_MODEL) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT, "A GGUF model pools as its file says: pooling cannot be chosen");
    }
    TextHandlePtr h = create_text_from_gguf(path.c_str(), &base);
    // No fallback prompts here, so a GGUF handle has only the caller's prompts.
    apply_use(*h, use_options_of(options), {});
    h->fill_descriptions();
    return h;
}

}  // namespace vorel::detail
