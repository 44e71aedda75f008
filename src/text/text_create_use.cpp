// Creating text handles with the options of how the model is used: pooling,
// output dimensions, normalisation and prompts.
#include <cstdint>
#include <string>

#include "frame/catalogue.h"
#include "frame/error.h"
#include "handle/model_source.h"
#include "text/text_handle.h"

namespace vorel::detail {

CatalogueUse catalogue_use(int row) {
    static const char* const kRetrievalPrompt = "Represent this sentence for searching relevant passages: ";
    CatalogueUse use;
    const auto in = [row](int first, int last) { return row >= first && row <= last; };
    if (in(5, 10) || in(24, 25) || in(34, 43)) {
        use.prompts = {kRetrievalPrompt, ""};
    } else if (in(17, 18)) {
        use.prompts = {"为这个句子生成表示以用于检索相关文章：", ""};
    } else if (in(11, 13) || row == 20) {
        use.prompts = {"search_query: ", "search_document: "};
    } else if (in(21, 23)) {
        use.prompts = {"query: ", "passage: "};
    } else if (row == 33) {
        use.prompts = {"task: search result | query: ", "title: none | text: "};
    }
    use.layer_norm_before_cut = in(12, 13);
    return use;
}

namespace {

void check_pooling(vorel_pooling_t pooling) {
    if (pooling < VOREL_POOLING_MODEL || pooling > VOREL_POOLING_LAST) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid pooling value in text embedding options");
    }
}

}  // namespace

vorel_pooling_t choose_directory_pooling(vorel_pooling_t requested, int32_t mean_pooling,
                                         std::optional<vorel_pooling_t> from_pooling_file, bool name_suggests_cls) {
    if (requested != VOREL_POOLING_MODEL) return requested;
    if (mean_pooling == 0) return VOREL_POOLING_CLS;
    if (from_pooling_file) return *from_pooling_file;
    return name_suggests_cls ? VOREL_POOLING_CLS : VOREL_POOLING_MEAN;
}

TextHandlePtr create_text_from_catalogue_v3(const vorel_text_options_v3_t& options) {
    check_pooling(options.pooling);
    const vorel_text_options_t& base = options.base.base;
    TextHandlePtr h = create_text_from_catalogue(base);
    const CatalogueUse facts = catalogue_use(base.model);
    if (options.pooling != VOREL_POOLING_MODEL) h->pooling = options.pooling;
    h->use.layer_norm_before_cut = facts.layer_norm_before_cut;
    apply_use(*h, use_options_of(options), facts.prompts);
    h->fill_descriptions();
    // As vorel_text_embedding_create_v2: the batch rule sees the new
    // quantization, the descriptions keep the catalogue's.
    h->quantization = options.base.quantization;
    return h;
}

TextHandlePtr create_text_from_path_v3(const std::string& path, const vorel_text_options_v3_t& options) {
    check_pooling(options.pooling);
    const vorel_text_options_t& base = options.base.base;
    if (!has_gguf_suffix(path.c_str(), false, false)) return create_text_from_directory(path, base, use_options_of(options));
    if (options.pooling != VOREL_POOLING_MODEL) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT, "A GGUF model pools as its file says: pooling cannot be chosen");
    }
    TextHandlePtr h = create_text_from_gguf(path.c_str(), &base);
    apply_use(*h, use_options_of(options), {});
    h->fill_descriptions();
    return h;
}

}  // namespace vorel::detail
