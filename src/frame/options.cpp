/*
 * Builds the default option records. Each one starts as an all-zero record, and shared filler
 * functions set the non-zero fields. Because of this, a _v2 or _v3 record carries in its embedded
 * base member exactly the defaults of the record it extends. Only the fields its own version adds
 * are set on top of that.
 */
#include "frame/options.h"

#include <cstring>

namespace vorel::detail {

namespace {
template <typename Record>
Record zeroed() noexcept {
    Record r;
    std::memset(&r, 0, sizeof r);
    return r;
}

// Fields not named here keep the zero that zeroed gave them.
void fill_text_defaults(vorel_text_options_t* o) noexcept {
    o->model = VOREL_TEXT_BGE_SMALL_EN_V1_5;
    o->show_progress = 1;
    o->batch_size = kDefaultBatchSize;
    o->mean_pooling = 1;
    o->backend = VOREL_BACKEND_AUTO;
    o->batch_mode = VOREL_BATCH_BY_LENGTH;
}

void fill_reranker_defaults(vorel_reranker_options_t* o) noexcept {
    o->model = VOREL_RERANKER_JINA_RERANKER_V1_TURBO_EN_Q;
    o->show_progress = 1;
    o->batch_size = kDefaultBatchSize;
    o->backend = VOREL_BACKEND_AUTO;
}
}  // namespace

vorel_text_options_t text_options_default() noexcept {
    auto o = zeroed<vorel_text_options_t>();
    fill_text_defaults(&o);
    return o;
}

vorel_text_options_v2_t text_options_default_v2() noexcept {
    // The fields the v2 record adds after base all stay zero.
    auto o = zeroed<vorel_text_options_v2_t>();
    fill_text_defaults(&o.base);
    return o;
}

vorel_text_options_v3_t text_options_default_v3() noexcept {
    auto o = zeroed<vorel_text_options_v3_t>();
    fill_text_defaults(&o.base.base);
    // The v3 record adds only the pooling and normalize defaults; its other fields stay zero.
    o.pooling = VOREL_POOLING_MODEL;
    o.normalize = 1;
    return o;
}

// Sparse and image defaults are set inline and share no filler with another record.
vorel_sparse_options_t sparse_options_default() noexcept {
    auto o = zeroed<vorel_sparse_options_t>();
    o.model = VOREL_SPARSE_SPLADE_PP_EN_V1;
    o.show_progress = 1;
    o.batch_size = kDefaultBatchSize;
    return o;
}

vorel_image_options_t image_options_default() noexcept {
    auto o = zeroed<vorel_image_options_t>();
    o.model = VOREL_IMAGE_CLIP_VIT_B_32;
    o.show_progress = 1;
    o.batch_size = kDefaultBatchSize;
    return o;
}

vorel_reranker_options_t reranker_options_default() noexcept {
    auto o = zeroed<vorel_reranker_options_t>();
    fill_reranker_defaults(&o);
    return o;
}

vorel_reranker_options_v2_t reranker_options_default_v2() noexcept {
    auto o = zeroed<vorel_reranker_options_v2_t>();
    fill_reranker_defaults(&o.base);
    return o;
}

}  // namespace vorel::detail
